/*
 * Backs a tav_allocator with malloc and keeps a record of its traffic, so a test can find leftover
 * blocks and make a chosen request fail. The static callbacks get back to the object through impl,
 * so it must stay at its address while alloc_ is in use. Acquire, realloc and calloc share take,
 * and with it one request counter.
 */
#include "counting_allocator.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace tavtest {

CountingAllocator::CountingAllocator(bool with_realloc, bool with_calloc, size_t fail_at) : fail_at_(fail_at) {
    alloc_.mem_acquire = s_acquire;
    alloc_.mem_release = s_release;
    alloc_.mem_realloc = with_realloc ? s_realloc : nullptr;
    alloc_.mem_calloc = with_calloc ? s_calloc : nullptr;
    alloc_.impl = this;
}

CountingAllocator::~CountingAllocator() {
    for (auto &entry : live_) {
        std::free(entry.first);
    }
}

size_t CountingAllocator::size_of(void *p) const {
    auto it = live_.find(p);
    return it == live_.end() ? 0 : it->second;
}

void *CountingAllocator::take(size_t size) {
    ++acquires_;
    last_size_ = size;
    // The counter has already been raised, so fail_at 1 fails the first request, and 0 turns
    // failure off.
    if (fail_at_ != 0 && acquires_ == fail_at_) {
        return nullptr;
    }
    void *p = std::malloc(size);
    live_[p] = size;
    return p;
}

void *CountingAllocator::s_acquire(tav_allocator *a, size_t size) {
    return static_cast<CountingAllocator *>(a->impl)->take(size);
}

void CountingAllocator::s_release(tav_allocator *a, void *p) {
    auto *self = static_cast<CountingAllocator *>(a->impl);
    auto it = self->live_.find(p);
    if (it == self->live_.end()) {
        ADD_FAILURE() << "release of a block this allocator does not own";
        return;
    }
    self->live_.erase(it);
    ++self->releases_;
    std::free(p);
}

void *CountingAllocator::s_realloc(tav_allocator *a, void *p, size_t old_size, size_t new_size) {
    auto *self = static_cast<CountingAllocator *>(a->impl);
    // Taking the new block before releasing the old one leaves p intact when the request fails.
    void *q = self->take(new_size);
    if (!q) {
        return nullptr;
    }
    if (p) {
        std::memcpy(q, p, old_size < new_size ? old_size : new_size);
        s_release(a, p);
    }
    return q;
}

void *CountingAllocator::s_calloc(tav_allocator *a, size_t n, size_t size) {
    void *p = static_cast<CountingAllocator *>(a->impl)->take(n * size);
    if (p) {
        std::memset(p, 0, n * size);
    }
    return p;
}

} // namespace tavtest

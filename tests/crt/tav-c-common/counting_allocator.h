// Test allocator that counts and checks every acquisition and can refuse the Nth one.
#pragma once

#include <tav/common/allocator.h>

#include <cstddef>
#include <map>

namespace tavtest {

class CountingAllocator {
  public:
    // fail_at: 1-based number of the acquisition that answers null (0: never).
    explicit CountingAllocator(bool with_realloc = true, bool with_calloc = true, size_t fail_at = 0);
    ~CountingAllocator();

    tav_allocator *get() { return &alloc_; }
    size_t acquires() const { return acquires_; }
    size_t releases() const { return releases_; }
    size_t outstanding() const { return live_.size(); }
    size_t last_size() const { return last_size_; }
    size_t size_of(void *p) const;

  private:
    static void *s_acquire(tav_allocator *a, size_t size);
    static void s_release(tav_allocator *a, void *p);
    static void *s_realloc(tav_allocator *a, void *p, size_t old_size, size_t new_size);
    static void *s_calloc(tav_allocator *a, size_t n, size_t size);
    void *take(size_t size);

    tav_allocator alloc_;
    size_t fail_at_;
    size_t acquires_ = 0;
    size_t releases_ = 0;
    size_t last_size_ = 0;
    std::map<void *, size_t> live_;
};

} // namespace tavtest

#include "secret_registry.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <tav/core/utils/memory/never_destroyed.h>

namespace {

using Secret = SecretRegistry::Secret;
using Values = std::vector<Secret>;

struct Registry {
    struct Entry {
        Secret value;
        size_t holders;
    };
    std::mutex mutex;
    // Each registered value, keyed by a view of its own text, with the number of its holders.
    // Guarded by the mutex.
    std::map<std::string_view, Entry> entries;
    // The values of `entries`, built anew at each change and never changed in place: a scrub copies
    // the pointer under the mutex and reads the list without it. Guarded by the mutex.
    std::shared_ptr<const Values> values;
    // Whether `values` holds any: read without the mutex, so that a scrub with nothing registered
    // takes no lock.
    std::atomic<bool> any{false};

    // Under the mutex, after a change of `entries`.
    void Publish() {
        auto list = std::make_shared<Values>();
        list->reserve(entries.size());
        for (const auto& entry : entries) list->push_back(entry.second.value);
        any.store(!list->empty(), std::memory_order_release);
        values = std::move(list);
    }
};

// Reached by every record and log line, from any thread, up to the process's end (driver.h, "Process
// exit"); built before the fork handlers are registered (Driver::Driver).
Registry& TheRegistry() {
    static Tav::Utils::NeverDestroyed<Registry> registry;
    return *registry;
}

}  // namespace

bool SecretRegistry::IsLongEnough(std::string_view value) {
    size_t characters = 0;
    for (const char c : value) {
        // Every byte but a UTF-8 continuation byte begins a character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++characters >= kMinimumCharacters) return true;
    }
    return false;
}

bool SecretRegistry::Scrub(std::string_view text, std::string& out) {
    Registry& registry = TheRegistry();
    if (text.size() < kMinimumCharacters || !registry.any.load(std::memory_order_acquire)) return false;
    std::shared_ptr<const Values> values;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        values = registry.values;
    }
    if (!values) return false;
    // Every place of every value, as [begin, end) ranges; overlapping ones found too.
    std::vector<std::pair<size_t, size_t>> found;
    for (const Secret& value : *values) {
        for (size_t at = text.find(*value); at != std::string_view::npos; at = text.find(*value, at + 1)) {
            found.emplace_back(at, at + value->size());
        }
    }
    if (found.empty()) return false;
    std::sort(found.begin(), found.end());
    std::string scrubbed;
    scrubbed.reserve(text.size());
    size_t written = 0;
    for (size_t i = 0; i < found.size();) {
        const size_t begin = found[i].first;
        size_t end = found[i].second;
        // Ranges that overlap or touch make one run of stars.
        for (++i; i < found.size() && found[i].first <= end; ++i) end = std::max(end, found[i].second);
        scrubbed.append(text.substr(written, begin - written));
        scrubbed.append(kStars);
        written = end;
    }
    scrubbed.append(text.substr(written));
    out = std::move(scrubbed);
    return true;
}

std::string SecretRegistry::Scrubbed(std::string text) {
    std::string out;
    if (Scrub(text, out)) return out;
    return text;
}

void SecretRegistry::Start() {
    TheRegistry();
}

void SecretRegistry::LockForFork() {
    TheRegistry().mutex.lock();
}

bool SecretRegistry::TryLockForFork() {
    return TheRegistry().mutex.try_lock();
}

void SecretRegistry::UnlockAfterFork() {
    TheRegistry().mutex.unlock();
}

Secret SecretRegistry::Acquire(const std::string& value) {
    Registry& registry = TheRegistry();
    std::shared_ptr<const Values> old;  // let go after the mutex
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.entries.find(value);
    if (found != registry.entries.end()) {
        ++found->second.holders;
        return found->second.value;
    }
    Secret secret = std::make_shared<const std::string>(value);
    registry.entries.emplace(std::string_view(*secret), Registry::Entry{secret, 1});
    old = registry.values;
    try {
        registry.Publish();
    } catch (...) {
        registry.entries.erase(*secret);
        throw;
    }
    return secret;
}

void SecretRegistry::Release(const Secret& value) noexcept {
    Registry& registry = TheRegistry();
    std::shared_ptr<const Values> old;  // let go after the mutex
    Secret last;                        // the same
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.entries.find(*value);
    if (found == registry.entries.end() || --found->second.holders > 0) return;
    last = found->second.value;
    registry.entries.erase(found);
    old = registry.values;
    try {
        registry.Publish();
    } catch (...) {
        // No room for the new list: the old one, which still holds the value, stays. A value scrubbed
        // for longer than it was registered is the safe side.
    }
}

SecretHold::~SecretHold() {
    Clear();
}

void SecretHold::Keep(const std::string& value) {
    if (!SecretRegistry::IsLongEnough(value)) return;
    std::vector<SecretRegistry::Secret> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto held = std::find_if(values_.begin(), values_.end(),
                                       [&value](const SecretRegistry::Secret& secret) { return *secret == value; });
        if (held != values_.end()) {
            // The latest again: it leaves the bound last.
            std::rotate(held, held + 1, values_.end());
            return;
        }
        values_.push_back(SecretRegistry::Acquire(value));
        if (capacity_ > 0 && values_.size() > capacity_) {
            const auto excess = static_cast<std::ptrdiff_t>(values_.size() - capacity_);
            dropped.assign(values_.begin(), values_.begin() + excess);
            values_.erase(values_.begin(), values_.begin() + excess);
        }
    }
    for (const SecretRegistry::Secret& old : dropped) SecretRegistry::Release(old);
}

void SecretHold::HoldOnly(const std::vector<std::string>& values) {
    std::vector<SecretRegistry::Secret> kept;
    std::vector<SecretRegistry::Secret> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& value : values) {
            if (!SecretRegistry::IsLongEnough(value) ||
                std::any_of(kept.begin(), kept.end(),
                            [&value](const SecretRegistry::Secret& secret) { return *secret == value; })) {
                continue;
            }
            kept.push_back(SecretRegistry::Acquire(value));
        }
        old.swap(values_);
        values_ = std::move(kept);
    }
    for (const SecretRegistry::Secret& value : old) SecretRegistry::Release(value);
}

void SecretHold::Clear() noexcept {
    std::vector<SecretRegistry::Secret> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(values_);
    }
    for (const SecretRegistry::Secret& value : old) SecretRegistry::Release(value);
}

#include "secret_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/string_utils.h>

#include "text_utils.h"

namespace {

using Secret = SecretRegistry::Secret;
using Values = std::vector<Secret>;

// `value` in Latin-1 (one byte for each character), as a reply's header may carry it; empty when a
// character lies beyond U+00FF or a byte is not UTF-8 (read as U+FFFD).
std::string Latin1(const std::string& value) {
    std::string latin1;
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto* const end = p + value.size();
    while (p < end) {
        char32_t c = *p;
        p += c < 0x80 ? 1 : DecodeUtf8Sequence(p, end, c);
        if (c > 0xFF) return std::string();
        latin1 += static_cast<char>(c);
    }
    return latin1;
}

// The forms `value` takes where they differ from it: a reply received as it came (the SDK's log of a
// body, a role service's refusal that repeats its request) or a header shows a secret so. JSON with
// its escapes; the same with every character beyond ASCII as its UTF-16 escapes (a backslash, "u" and
// four lower-case hex digits each), as an encoder that writes ASCII only does; and with '/' escaped
// too. XML with its five entities, the apostrophe as "&apos;" or "&#39;". Form-encoded as the SDK's
// encoder writes a form body or a query (Tav::Utils::StringUtils::URLEncode, with which the sign-ins'
// requests to identity providers and the role calls' form bodies are made: every byte but the ASCII
// letters and digits and "-._~" as "%" and two upper-case hex digits), a blank as "%20" or as the "+"
// of a form. Latin-1 (Latin1).
std::vector<std::string> EncodedForms(const std::string& value) {
    std::string json = JsonEscape(value);
    std::string ascii;
    const auto* p = reinterpret_cast<const unsigned char*>(json.data());
    const auto* const end = p + json.size();
    while (p < end) {
        char32_t point = *p;
        const size_t size = point < 0x80 ? 1 : DecodeUtf8Sequence(p, end, point);
        // (U+FFFD of fewer than three bytes: bytes that are not UTF-8)
        if (point < 0x80 || (point == 0xFFFD && size < 3)) {
            // ASCII, or bytes that are not UTF-8: as they are.
            ascii.append(reinterpret_cast<const char*>(p), size);
            p += size;
            continue;
        }
        // UTF-16 code units.
        const auto unit = [&ascii](uint32_t u) {
            static const char kHex[] = "0123456789abcdef";
            ascii += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) ascii += kHex[(u >> shift) & 0xF];
        };
        if (point >= 0x10000) {
            unit(0xD800 + ((point - 0x10000) >> 10));
            unit(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            unit(point);
        }
        p += size;
    }
    std::string slashes;
    for (const char c : json) slashes += c == '/' ? std::string("\\/") : std::string(1, c);
    std::string xml;
    std::string xml39;
    for (const char c : value) {
        const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : nullptr;
        if (entity != nullptr) {
            xml += entity;
            xml39 += entity;
        } else if (c == '\'') {
            xml += "&apos;";
            xml39 += "&#39;";
        } else {
            xml += c;
            xml39 += c;
        }
    }
    // "%20" stands in the encoded text for a blank only: a '%' of the value is "%25".
    std::string form = Tav::Utils::StringUtils::URLEncode(value.c_str());
    std::string formPlus = form;
    for (size_t at = 0; (at = formPlus.find("%20", at)) != std::string::npos;) formPlus.replace(at, 3, 1, '+');
    std::string latin1 = Latin1(value);
    std::vector<std::string> forms;
    for (std::string* encoded : {&json, &ascii, &slashes, &xml, &xml39, &form, &formPlus, &latin1}) {
        if (!encoded->empty() && *encoded != value && std::find(forms.begin(), forms.end(), *encoded) == forms.end()) {
            forms.push_back(std::move(*encoded));
        }
    }
    return forms;
}

struct Registry {
    struct Entry {
        Secret value;
        std::vector<Secret> forms;  // EncodedForms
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
        for (const auto& entry : entries) {
            list->push_back(entry.second.value);
            list->insert(list->end(), entry.second.forms.begin(), entry.second.forms.end());
        }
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
    std::vector<Secret> forms;
    for (std::string& form : EncodedForms(value)) forms.push_back(std::make_shared<const std::string>(std::move(form)));
    registry.entries.emplace(std::string_view(*secret), Registry::Entry{secret, std::move(forms), 1});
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

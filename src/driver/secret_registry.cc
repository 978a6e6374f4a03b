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
// A place in a text: [begin, end).
using Place = std::pair<size_t, size_t>;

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

// `value` as a peer that reads its UTF-8 bytes as Latin-1 (one character for each byte) writes it
// back in UTF-8, as a Python HTTP server reads a header; empty for a value of ASCII only, where it is
// the value itself.
std::string ReadAsLatin1(const std::string& value) {
    std::string read;
    bool beyondAscii = false;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        beyondAscii |= byte >= 0x80;
        AppendUtf8(read, byte);
    }
    return beyondAscii ? read : std::string();
}

// The forms `value` takes where they differ from it, searched for as the value is, in a text and in
// its JSON decoding (JsonDecoded): XML with its five entities, the apostrophe as "&apos;" or "&#39;",
// as a reply's XML body shows it. Form-encoded as the SDK's encoder writes a form body or a query
// (Tav::Utils::StringUtils::URLEncode, with which the sign-ins' requests to identity providers and
// the role calls' form bodies are made: every byte but the ASCII letters and digits and "-._~" as "%"
// and two upper-case hex digits), a blank as "%20" or as the "+" of a form, as a refusal that repeats
// the form it was sent shows it. Latin-1 (Latin1), as a reply's header may carry it. Read as Latin-1
// (ReadAsLatin1), as a peer that read the value's header so repeats it. JSON's escapes are no form
// here: every text is searched once more through their decoding, whatever spelling the peer chose.
std::vector<std::string> EncodedForms(const std::string& value) {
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
    std::string readAsLatin1 = ReadAsLatin1(value);
    std::vector<std::string> forms;
    for (std::string* encoded : {&xml, &xml39, &form, &formPlus, &latin1, &readAsLatin1}) {
        if (!encoded->empty() && *encoded != value && std::find(forms.begin(), forms.end(), *encoded) == forms.end()) {
            forms.push_back(std::move(*encoded));
        }
    }
    return forms;
}

// A text with its JSON escapes decoded once (ReadJsonEscape, text_utils.h): "\"", "\\", "\/", "\b",
// "\f", "\n", "\r", "\t", and "\u" with four hex digits of either case, a surrogate pair as the one
// character it makes, each written in UTF-8; anything else (a lone surrogate, a backslash before another character) stays as
// it is. Each decoded byte knows the bytes of the text it came from, so that a value found in the
// decoding is starred in the text, escapes and all. A peer's JSON spells a character in any of these
// ways, and encoders differ (lower- or upper-case digits, '/' escaped or not, "<", ">" and "&" as
// escapes for HTML's sake, every character beyond ASCII as one): one decoding matches them all.
class JsonDecoded {
public:
    explicit JsonDecoded(std::string_view text) : cut_(text.size()) {
        decoded_.reserve(text.size());
        size_t at = 0;
        for (size_t slash; (slash = text.find('\\', at)) != std::string_view::npos;) {
            decoded_.append(text.data() + at, slash - at);
            at = slash;
            const size_t size = Escape(text, slash);
            if (size == 0) {
                // A lone surrogate or a backslash that begins no escape: as it is.
                decoded_ += '\\';
                ++at;
            } else if (size == std::string_view::npos) {
                // The text ends inside an escape: kept as it is, its start noted.
                cut_ = slash;
                cutDecoded_ = decoded_.size();
                decoded_.append(text.data() + slash, text.size() - slash);
                return;
            } else {
                at += size;
            }
        }
        decoded_.append(text.data() + at, text.size() - at);
        cutDecoded_ = decoded_.size();
    }

    // Whether any escape was decoded.
    bool Differs() const { return !escapes_.empty(); }
    const std::string& Text() const { return decoded_; }
    // Where an escape that the text's end cuts begins (a backslash last, "\u" and fewer than four
    // hex digits, a first surrogate that its second could follow), or the text's size; and the size
    // of the decoding before it.
    size_t CutEscape() const { return cut_; }
    size_t DecodedBeforeCut() const { return cutDecoded_; }

    // The place in the text of the decoded bytes `place`.
    Place Source(Place place) const { return {Start(place.first), End(place.second - 1)}; }
    // Where in the text the unit that holds decoded byte `at` begins.
    size_t Start(size_t at) const {
        const EscapeAt* e = Before(at);
        if (e == nullptr) return at;
        return at < e->decoded + e->decodedSize ? e->original
                                                : e->original + e->originalSize + (at - e->decoded - e->decodedSize);
    }

private:
    struct EscapeAt {
        size_t decoded;
        size_t original;
        size_t decodedSize;
        size_t originalSize;
    };

    // Decodes the escape at text[at] (a backslash), appending it: its size in the text; 0 when it is
    // none; npos when the text ends inside it.
    size_t Escape(std::string_view text, size_t at) {
        char32_t point = 0;
        const size_t size = ReadJsonEscape(text.data() + at, text.data() + text.size(), point);
        if (size == kJsonEscapeCut) return std::string_view::npos;
        if (size == 0) return 0;
        const size_t before = decoded_.size();
        AppendUtf8(decoded_, point);
        escapes_.push_back({before, at, decoded_.size() - before, size});
        return size;
    }
    // The last escape that begins at or before decoded byte `at`, or null.
    const EscapeAt* Before(size_t at) const {
        const auto after = std::upper_bound(escapes_.begin(), escapes_.end(), at,
                                            [](size_t position, const EscapeAt& e) { return position < e.decoded; });
        return after == escapes_.begin() ? nullptr : &*(after - 1);
    }
    // Where in the text the unit that holds decoded byte `at` ends.
    size_t End(size_t at) const {
        const EscapeAt* e = Before(at);
        if (e == nullptr) return at + 1;
        return at < e->decoded + e->decodedSize
                   ? e->original + e->originalSize
                   : e->original + e->originalSize + (at - e->decoded - e->decodedSize) + 1;
    }

    std::string decoded_;
    std::vector<EscapeAt> escapes_;  // in the order of the text
    size_t cut_;
    size_t cutDecoded_ = 0;
};

// Every place of every value in `text`, and in its JSON decoding (as the places in `text` that the
// decoded bytes came from); overlapping ones found too.
std::vector<Place> Places(std::string_view text, const Values& values) {
    std::vector<Place> found;
    const auto search = [&values, &found](std::string_view in, const JsonDecoded* decoded) {
        for (const Secret& value : values) {
            for (size_t at = in.find(*value); at != std::string_view::npos; at = in.find(*value, at + 1)) {
                const Place place{at, at + value->size()};
                found.push_back(decoded != nullptr ? decoded->Source(place) : place);
            }
        }
    };
    search(text, nullptr);
    if (text.find('\\') != std::string_view::npos) {
        const JsonDecoded decoded(text);
        if (decoded.Differs()) search(decoded.Text(), &decoded);
    }
    return found;
}

// The runs of joined places: places that overlap or touch make one.
std::vector<Place> Runs(std::vector<Place> places) {
    std::sort(places.begin(), places.end());
    std::vector<Place> runs;
    for (const Place& place : places) {
        if (!runs.empty() && place.first <= runs.back().second) {
            runs.back().second = std::max(runs.back().second, place.second);
        } else {
            runs.push_back(place);
        }
    }
    return runs;
}

// The longest end of `text` that is the start of `value` and shorter than it (KMP's matcher over the
// text's last bytes).
size_t LongestEndThatBegins(std::string_view text, std::string_view value) {
    if (value.size() < 2) return 0;
    text.remove_prefix(text.size() - std::min(text.size(), value.size() - 1));
    std::vector<size_t> border(value.size(), 0);  // of each start of the value, its longest proper border
    for (size_t i = 1, k = 0; i < value.size(); ++i) {
        while (k > 0 && value[i] != value[k]) k = border[k - 1];
        if (value[i] == value[k]) ++k;
        border[i] = k;
    }
    size_t matched = 0;  // fewer than the value's size: the text is shorter
    for (const char c : text) {
        while (matched > 0 && c != value[matched]) matched = border[matched - 1];
        if (c == value[matched]) ++matched;
    }
    return matched;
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

// The current list, or null when nothing is registered (one atomic read then).
std::shared_ptr<const Values> CurrentValues() {
    Registry& registry = TheRegistry();
    if (!registry.any.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.values;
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
    if (text.size() < kMinimumCharacters) return false;
    const std::shared_ptr<const Values> values = CurrentValues();
    if (!values) return false;
    const std::vector<Place> runs = Runs(Places(text, *values));
    if (runs.empty()) return false;
    std::string scrubbed;
    scrubbed.reserve(text.size());
    size_t written = 0;
    for (const Place& run : runs) {
        scrubbed.append(text.substr(written, run.first - written));
        scrubbed.append(kStars);
        written = run.second;
    }
    scrubbed.append(text.substr(written));
    out = std::move(scrubbed);
    return true;
}

size_t SecretRegistry::KeptBeforeCut(std::string_view text) {
    const std::shared_ptr<const Values> values = CurrentValues();
    if (!values) return text.size();
    size_t kept = text.size();
    // A value (or form) that the end may cut, as the text has it...
    for (const Secret& value : *values) kept = std::min(kept, text.size() - LongestEndThatBegins(text, *value));
    // ... and as its JSON decoding has it, up to an escape that the end cuts, which may be any
    // character of one.
    if (text.find('\\') != std::string_view::npos) {
        const JsonDecoded decoded(text);
        kept = std::min(kept, decoded.CutEscape());
        const std::string_view before(decoded.Text().data(), decoded.DecodedBeforeCut());
        for (const Secret& value : *values) {
            const size_t end = LongestEndThatBegins(before, *value);
            if (end > 0) kept = std::min(kept, decoded.Start(before.size() - end));
        }
    }
    // Never inside a value found whole.
    for (const Place& run : Runs(Places(text, *values))) {
        if (run.first < kept && kept < run.second) kept = run.first;
    }
    return kept;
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

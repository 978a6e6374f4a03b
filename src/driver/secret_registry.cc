#include "secret_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

#include <tav/core/utils/ascii.h>
#include <tav/core/utils/memory/never_destroyed.h>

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
// each of its decodings (Decoded): Latin-1 (Latin1), as a reply's header may carry it; read as
// Latin-1 (ReadAsLatin1), as a peer that read the value's header so repeats it. The escapes of JSON,
// XML and percent-encoding are no forms here: a text is searched once more through one decoding of
// each, whatever spelling the peer chose.
std::vector<std::string> EncodedForms(const std::string& value) {
    std::vector<std::string> forms;
    for (std::string encoded : {Latin1(value), ReadAsLatin1(value)}) {
        if (!encoded.empty() && encoded != value && std::find(forms.begin(), forms.end(), encoded) == forms.end()) {
            forms.push_back(std::move(encoded));
        }
    }
    return forms;
}

// The escapes a text is decoded of, each kind once and apart from the others.
enum class Escapes {
    // JSON's: ReadJsonEscape (text_utils.h).
    kJson,
    // XML's character references, decimal ("&#114;") and hex ("&#x72;", "&#X72;", digits of either
    // case), and its five entities ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;").
    kXml,
    // Percent-encoding: "%" and two hex digits of either case, "+" a blank, as a form encodes.
    kPercent,
    // The same with "+" itself, as a path's or a URI's encoder keeps it ("SK+Kq%3D"): a text may
    // hold either, so it is read both ways.
    kPercentKeepingPlus,
};
constexpr Escapes kEveryEscape[] = {Escapes::kJson, Escapes::kXml, Escapes::kPercent, Escapes::kPercentKeepingPlus};

// Where the first character at or after `at` that may begin an escape of `kind` stands, or npos.
size_t NextStart(std::string_view text, size_t at, Escapes kind) {
    switch (kind) {
        case Escapes::kJson: return text.find('\\', at);
        case Escapes::kXml: return text.find('&', at);
        case Escapes::kPercent: return text.find_first_of("%+", at);
        // A text without a '%' reads as itself.
        case Escapes::kPercentKeepingPlus: return text.find('%', at);
    }
    return std::string_view::npos;
}

// The value of hex digit `c`, or -1.
int HexValue(char c) {
    return Tav::Utils::Ascii::HexValue(static_cast<unsigned char>(c));
}

// Decodes the XML reference or entity at text[at] (an ampersand) into `out`: its size in the text;
// 0 when it is none (nothing appended); npos when the text ends inside one that may go on.
size_t XmlReference(std::string_view text, size_t at, std::string& out) {
    const std::string_view rest = text.substr(at + 1);
    if (rest.empty()) return std::string_view::npos;
    if (rest[0] == '#') {
        const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
        const size_t first = hex ? 2 : 1;
        size_t k = first;
        uint32_t point = 0;
        for (; k < rest.size(); ++k) {
            const int digit = hex ? HexValue(rest[k]) : IsAsciiDigit(rest[k]) ? rest[k] - '0' : -1;
            if (digit < 0) break;
            point = point * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
            // Leading zeros are allowed; a value beyond Unicode is no character.
            if (point > 0x10FFFF) return 0;
        }
        if (k == rest.size()) return std::string_view::npos;
        if (k == first || rest[k] != ';' || point == 0 || (point >= 0xD800 && point <= 0xDFFF)) return 0;
        AppendUtf8(out, point);
        return k + 2;
    }
    static constexpr std::string_view kNames[] = {"amp;", "lt;", "gt;", "quot;", "apos;"};
    static constexpr char kMeanings[] = {'&', '<', '>', '"', '\''};
    for (size_t i = 0; i < std::size(kNames); ++i) {
        const std::string_view name = kNames[i];
        if (rest.substr(0, name.size()) == name) {
            out += kMeanings[i];
            return name.size() + 1;
        }
        if (rest.size() < name.size() && name.substr(0, rest.size()) == rest) return std::string_view::npos;
    }
    return 0;
}

// Decodes the percent escape at text[at], or the "+" there when `plusIsBlank`, into `out`, as
// XmlReference does.
size_t PercentEscape(std::string_view text, size_t at, bool plusIsBlank, std::string& out) {
    if (text[at] == '+') {
        if (!plusIsBlank) return 0;
        out += ' ';
        return 1;
    }
    const size_t rest = text.size() - at - 1;
    if (rest < 2) return rest == 0 || HexValue(text[at + 1]) >= 0 ? std::string_view::npos : 0;
    const int high = HexValue(text[at + 1]);
    const int low = HexValue(text[at + 2]);
    if (high < 0 || low < 0) return 0;
    out += static_cast<char>(high * 16 + low);
    return 3;
}

// Decodes JSON's escape at text[at] (a backslash) into `out`, as XmlReference does.
size_t JsonEscape(std::string_view text, size_t at, std::string& out) {
    char32_t point = 0;
    const size_t size = ReadJsonEscape(text.data() + at, text.data() + text.size(), point);
    if (size == kJsonEscapeCut) return std::string_view::npos;
    if (size > 0) AppendUtf8(out, point);
    return size;
}

// A text with the escapes of one kind decoded once, each written in UTF-8 (a percent escape as its
// byte); anything else (a lone surrogate, a backslash, an ampersand or a percent sign that begins no
// escape) stays as it is. Each decoded byte knows the bytes of the text it came from, so that a value
// found in the decoding is starred in the text, escapes and all. A peer spells a character in any of
// these ways, and encoders differ (JSON's lower- or upper-case digits, '/' escaped or not, "<", ">"
// and "&" as escapes for HTML's sake; an XML writer whose output is ASCII writing references for
// every character beyond ASCII, and for any other at will; a percent-encoder that keeps '/', as
// Python's does, or encodes every byte but letters and digits): one decoding matches them all (for
// percent-encoding, one of each reading of '+', a form's blank or a path's own '+').
class Decoded {
public:
    Decoded(std::string_view text, Escapes kind) : cut_(text.size()) {
        decoded_.reserve(text.size());
        size_t at = 0;
        for (size_t start; (start = NextStart(text, at, kind)) != std::string_view::npos;) {
            decoded_.append(text.data() + at, start - at);
            const size_t before = decoded_.size();
            const size_t size = kind == Escapes::kJson ? JsonEscape(text, start, decoded_)
                                : kind == Escapes::kXml
                                    ? XmlReference(text, start, decoded_)
                                    : PercentEscape(text, start, kind == Escapes::kPercent, decoded_);
            if (size == 0) {
                // It begins no escape: as it is.
                decoded_ += text[start];
                at = start + 1;
            } else if (size == std::string_view::npos) {
                // The text ends inside an escape: kept as it is, its start noted.
                cut_ = start;
                cutDecoded_ = decoded_.size();
                decoded_.append(text.data() + start, text.size() - start);
                return;
            } else {
                escapes_.push_back({before, start, decoded_.size() - before, size});
                at = start + size;
            }
        }
        decoded_.append(text.data() + at, text.size() - at);
        cutDecoded_ = decoded_.size();
    }

    // Whether any escape was decoded.
    bool Differs() const { return !escapes_.empty(); }
    const std::string& Text() const { return decoded_; }
    // Where an escape that the text's end cuts begins (JSON: a backslash last, "\u" and fewer than
    // four hex digits, a first surrogate that its second could follow; XML: "&", "&#" and digits, the
    // start of an entity's name; percent: "%" and at most one hex digit), or the text's size; and the
    // size of the decoding before it.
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

// Every place of every value in `text`, and in each of its decodings (as the places in `text` that
// the decoded bytes came from); overlapping ones found too. A text is decoded of a kind only when it
// holds a character that may begin one of its escapes.
std::vector<Place> Places(std::string_view text, const Values& values) {
    std::vector<Place> found;
    const auto search = [&values, &found](std::string_view in, const Decoded* decoded) {
        for (const Secret& value : values) {
            for (size_t at = in.find(*value); at != std::string_view::npos; at = in.find(*value, at + 1)) {
                const Place place{at, at + value->size()};
                found.push_back(decoded != nullptr ? decoded->Source(place) : place);
            }
        }
    };
    search(text, nullptr);
    for (const Escapes kind : kEveryEscape) {
        if (NextStart(text, 0, kind) == std::string_view::npos) continue;
        const Decoded decoded(text, kind);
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
    // ... and as each decoding has it, up to an escape that the end cuts, which may be any character
    // of one.
    for (const Escapes kind : kEveryEscape) {
        if (NextStart(text, 0, kind) == std::string_view::npos) continue;
        const Decoded decoded(text, kind);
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

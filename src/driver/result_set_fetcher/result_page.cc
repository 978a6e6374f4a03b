#include "result_set_fetcher/result_page.h"

#include <climits>
#include <cstring>

#include <tav/quarry/model/datum.h>
#include <tav/quarry/model/row.h>

#include "result_set_fetcher/json_text_stops.h"
#include "text_utils.h"

namespace {

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes of the escape at `p` (a backslash, before `end`), one the model's reader reads as it
// does; 0 for any other. Out of line, so that the scan of a string stays small enough to be inlined.
[[gnu::noinline]] std::size_t EscapeSize(const char* p, const char* end) {
    char32_t point = 0;
    const std::size_t size = ReadJsonEscape(p, end, point);
    return size == kJsonEscapeCut ? 0 : size;
}

// The deepest nesting a skipped value may have.
constexpr int kMaxDepth = 64;
// The longest number the model's reader takes whole.
constexpr std::ptrdiff_t kMaxNumberLength = 63;

// A cursor over a page body. Every step that fails leaves the body declined;
// the position is then of no further use.
class Scanner {
public:
    explicit Scanner(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

    const char* Position() const { return p_; }

    void SkipSpace() {
        while (p_ < end_ && IsJsonSpace(*p_)) ++p_;
    }
    // The next non-space character is `c`: step over it.
    bool Take(char c) {
        SkipSpace();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool Peek(char c) {
        SkipSpace();
        return p_ != end_ && *p_ == c;
    }
    // The next non-space characters are `word`: step over them.
    bool TakeWord(std::string_view word) {
        SkipSpace();
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }
    bool AtEnd() {
        SkipSpace();
        return p_ == end_;
    }

    // After an opening quote: the string's characters up to the closing
    // quote, which is stepped over; `escaped` tells whether they hold an
    // escape. False for a NUL, an escape the model's reader refuses or
    // reads otherwise, or a missing closing quote.
    bool String(std::string_view& raw, bool& escaped) {
        const char* const start = p_;
        escaped = false;
        for (;;) {
            FindStringStop();
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '"') break;
            if (c == '\0') return false;
            // A backslash.
            escaped = true;
            const std::size_t size = EscapeSize(p_, end_);
            if (size == 0) return false;
            p_ += size;
        }
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return raw.size() <= UINT32_MAX;
    }

    // A member name without escapes and the colon after it.
    bool Key(std::string_view& key) {
        bool escaped = false;
        return Take('"') && String(key, escaped) && !escaped && Take(':');
    }

    // A JSON integer of at most 18 digits.
    bool Integer(int64_t& value) {
        SkipSpace();
        const bool negative = p_ < end_ && *p_ == '-';
        if (negative) ++p_;
        const char* const digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        const std::ptrdiff_t count = p_ - digits;
        if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        int64_t v = 0;
        for (const char* d = digits; d < p_; ++d) v = v * 10 + (*d - '0');
        value = negative ? -v : v;
        return true;
    }

    // Steps over one JSON value, checking that it is well formed.
    bool SkipValue(int depth) {
        if (depth > kMaxDepth) return false;
        SkipSpace();
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                ++p_;
                std::string_view raw;
                bool escaped = false;
                return String(raw, escaped);
            }
            case '{':
                ++p_;
                if (Take('}')) return true;
                for (;;) {
                    std::string_view raw;
                    bool escaped = false;
                    if (!Take('"') || !String(raw, escaped) || !Take(':') || !SkipValue(depth + 1)) return false;
                    if (Take(',')) continue;
                    return Take('}');
                }
            case '[':
                ++p_;
                if (Take(']')) return true;
                for (;;) {
                    if (!SkipValue(depth + 1)) return false;
                    if (Take(',')) continue;
                    return Take(']');
                }
            case 't': return TakeWord("true");
            case 'f': return TakeWord("false");
            case 'n': return TakeWord("null");
            default: return Number();
        }
    }

private:
    // Moves to the first quote, backslash or NUL, or to the end.
    void FindStringStop() { p_ = FindTextStop<TextStopSet::kQuoteBackslashNul>(p_, end_); }

    // A number of the JSON grammar, short enough for the model's reader.
    bool Number() {
        const char* const start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        const char* digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        if (p_ == digits || (p_ - digits > 1 && *digits == '0')) return false;
        if (p_ < end_ && *p_ == '.') {
            digits = ++p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == digits) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            digits = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == digits) return false;
        }
        return p_ - start <= kMaxNumberLength;
    }

    const char* p_;
    const char* const end_;
};

}  // namespace

void DecodeJsonText(std::string_view raw, std::string& out) {
    const char* p = raw.data();
    const char* const end = p + raw.size();
    while (p < end) {
        const char* const stop = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (stop == nullptr) {
            out.append(p, static_cast<std::size_t>(end - p));
            return;
        }
        out.append(p, static_cast<std::size_t>(stop - p));
        // Read accepts whole escapes only, which set `point`; the model's reader keeps a text up to
        // its first NUL.
        char32_t point = 0;
        const std::size_t size = ReadJsonEscape(stop, end, point);
        if (point == 0) return;
        AppendUtf8(out, point);
        p = stop + size;
    }
}

void ResultPage::Clear() {
    values_.clear();
    rowStarts_.clear();
    hasUpdateCount_ = false;
    updateCount_ = 0;
    hasNextToken_ = false;
    nextToken_.clear();
    hasResultSet_ = false;
    metadata_ = std::string_view();
}

namespace {

// The rows array: objects {"Data":[values]} (or "data").
bool ReadRows(Scanner& s, std::vector<PageValue>& values, std::vector<uint32_t>& rowStarts) {
    if (!s.Take('[')) return false;
    rowStarts.push_back(0);
    if (s.Take(']')) return true;
    for (;;) {
        if (!s.Take('{') || !(s.TakeWord("\"Data\"") || s.TakeWord("\"data\"")) || !s.Take(':') || !s.Take('[')) {
            return false;
        }
        if (!s.Take(']')) {
            for (;;) {
                PageValue value;
                std::string_view raw;
                bool escaped = false;
                if (s.TakeWord("{\"VarCharValue\":\"")) {
                    // The compact form the service writes.
                    if (!s.String(raw, escaped) || !s.Take('}')) return false;
                    value.text = raw.data();
                    value.length = static_cast<uint32_t>(raw.size());
                    value.kind = escaped ? PageValue::kEscaped : PageValue::kPlain;
                } else if (!s.Take('{')) {
                    return false;
                } else if (!s.Take('}')) {
                    if (!(s.TakeWord("\"VarCharValue\"") || s.TakeWord("\"varCharValue\"")) || !s.Take(':') ||
                        !s.Take('"') || !s.String(raw, escaped) || !s.Take('}')) {
                        return false;
                    }
                    value.text = raw.data();
                    value.length = static_cast<uint32_t>(raw.size());
                    value.kind = escaped ? PageValue::kEscaped : PageValue::kPlain;
                }
                values.push_back(value);
                if (s.Take(',')) continue;
                if (s.Take(']')) break;
                return false;
            }
        }
        if (!s.Take('}') || values.size() > UINT32_MAX) return false;
        rowStarts.push_back(static_cast<uint32_t>(values.size()));
        if (s.Take(',')) continue;
        return s.Take(']');
    }
}

// The result set: its rows and the text of its metadata.
bool ReadResultSet(Scanner& s, std::vector<PageValue>& values, std::vector<uint32_t>& rowStarts,
                   std::string_view& metadata) {
    if (!s.Take('{')) return false;
    if (s.Take('}')) return true;
    bool haveRows = false;
    bool haveMetadata = false;
    for (;;) {
        std::string_view key;
        if (!s.Key(key)) return false;
        if (key == "Rows") {
            if (haveRows || !ReadRows(s, values, rowStarts)) return false;
            haveRows = true;
        } else if (key == "ResultSetMetadata") {
            if (haveMetadata || !s.Peek('{')) return false;
            const char* const start = s.Position();
            if (!s.SkipValue(0)) return false;
            metadata = std::string_view(start, static_cast<std::size_t>(s.Position() - start));
            haveMetadata = true;
        } else if (!s.SkipValue(0)) {
            return false;
        }
        if (s.Take(',')) continue;
        return s.Take('}');
    }
}

}  // namespace

bool ResultPage::Read(std::string_view body) {
    Clear();
    Scanner s(body);
    bool ok = s.Take('{');
    if (ok && !s.Take('}')) {
        for (;;) {
            std::string_view key;
            if (!s.Key(key)) {
                ok = false;
                break;
            }
            if (key == "UpdateCount") {
                ok = !hasUpdateCount_ && s.Integer(updateCount_);
                hasUpdateCount_ = true;
            } else if (key == "NextToken") {
                std::string_view raw;
                bool escaped = false;
                ok = !hasNextToken_ && s.Take('"') && s.String(raw, escaped);
                if (ok) {
                    if (escaped) {
                        DecodeJsonText(raw, nextToken_);
                    } else {
                        nextToken_.assign(raw);
                    }
                }
                hasNextToken_ = true;
            } else if (key == "ResultSet") {
                ok = !hasResultSet_ && ReadResultSet(s, values_, rowStarts_, metadata_);
                hasResultSet_ = true;
            } else {
                ok = s.SkipValue(0);
            }
            if (!ok || s.Take(',')) {
                if (ok) continue;
                break;
            }
            ok = s.Take('}');
            break;
        }
    }
    if (ok && s.AtEnd()) return true;
    Clear();
    return false;
}

void ResultPage::TakeRows(const std::vector<Tav::Quarry::Model::Row>& rows) {
    Clear();
    rowStarts_.push_back(0);
    for (const auto& row : rows) {
        for (const auto& datum : row.GetData()) {
            PageValue value;
            if (datum.VarCharValueHasBeenSet()) {
                value.text = datum.GetVarCharValue().data();
                value.length = static_cast<uint32_t>(datum.GetVarCharValue().size());
                value.kind = PageValue::kPlain;
            }
            values_.push_back(value);
        }
        rowStarts_.push_back(static_cast<uint32_t>(values_.size()));
    }
}

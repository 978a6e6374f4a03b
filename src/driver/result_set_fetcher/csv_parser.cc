/*
 * Reads one CSV record at a time with a state machine that can stop at the last byte given and
 * resume there. Start sets the cell limit and clears the state, then Scan moves field by field
 * until a line feed outside quotes or the end of the data, and Finish publishes the lengths and
 * the field count. Places are kept as offsets from the record's first byte, so the caller may move
 * the bytes between calls. A record that breaks the dialect goes through Fail and is still read to
 * its line end, so the caller learns its full extent.
 */
#include "result_set_fetcher/csv_parser.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "logger.h"

namespace {

constexpr const char* kBadField = "Failed to parse line:";
constexpr const char* kTooManyFields = "Wrong # of columns in line:";

// The first double quote in [from, end), or nullptr. Values are mostly short:
// their first bytes are compared sixteen at a time in line, a long rest is
// left to memchr.
inline const char* FindQuote(const char* from, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    // At most 64 bytes are compared here. Requiring 16 remaining bytes keeps each unaligned load
    // inside the range.
    for (int i = 0; i < 4 && end - from >= 16; ++i, from += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote));
        // Bit i of the mask stands for byte i, so the lowest set bit is the first quote.
        if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    return static_cast<const char*>(std::memchr(from, '"', static_cast<size_t>(end - from)));
}

}  // namespace

// The vectors only grow, so entries of an earlier record stay behind. They do no harm: count_
// hides fields that were not reached, and present is reset as each field begins.
void CsvRecordScanner::Start(size_t cells) {
    if (fields_.size() < cells) {
        fields_.resize(cells);
        texts_.resize(cells);
    }
    cells_ = cells;
    field_ = 0;
    count_ = 0;
    position_ = 0;
    reason_ = nullptr;
    if (cells == 0) {
        // Only an empty line fits no cells.
        state_ = State::kNoCells;
        return;
    }
    fields_[0].present = false;
    state_ = State::kFieldStart;
}

// The position is left alone: the scan goes on from the offending byte and looks for the line feed
// from there.
void CsvRecordScanner::Fail(const char* reason) {
    reason_ = reason;
    state_ = State::kSeekLineEnd;
}

CsvRecordScanner::Result CsvRecordScanner::Finish(Result result, const char* data, size_t length, size_t consumed) {
    length_ = length;
    consumed_ = consumed;
    // field_ is the index of the last field reached. With three cells, a line holding "a","b" ends
    // with field_ 1 and count_ 2, so Present(2) is false.
    count_ = result == Result::kRecord && cells_ != 0 ? field_ + 1 : 0;
    // No cells: every line is one field too many, the empty one included.
    if (cells_ == 0) LOG_TRACE(kTooManyFields, std::string_view(data, length));
    if (result == Result::kMalformed && cells_ != 0) LOG_TRACE(reason_, std::string_view(data, length));
    return result;
}

CsvRecordScanner::Result CsvRecordScanner::Scan(const char* data, size_t size, bool final) {
    size_t pos = position_;
    const char* const end = data + size;
    while (pos < size) {
        switch (state_) {
            case State::kFieldStart: {
                const char ch = data[pos];
                if (ch == '"') {
                    Field& field = fields_[field_];
                    field.present = true;
                    field.escaped = false;
                    field.begin = pos + 1;
                    // The usual value: its closing quote, then a comma or
                    // the line feed, read at once.
                    const char* quote = FindQuote(data + pos + 1, end);
                    // No closing quote yet: the next call resumes in kInQuotes at the first new
                    // byte, and begin is already recorded.
                    if (quote == nullptr) {
                        state_ = State::kInQuotes;
                        pos = size;
                        break;
                    }
                    // For "ab", at offset 0: begin is 1, the quote is at 3, so length is 2 and pos
                    // becomes 4, the comma.
                    field.length = static_cast<size_t>(quote - data) - field.begin;
                    pos = static_cast<size_t>(quote - data) + 1;
                    // Set before the end check, because a quote that is the last byte given may be
                    // the first half of a doubled one. Only the next byte decides, and kQuoteSeen
                    // reads it, as it does for bytes not handled just below.
                    state_ = State::kQuoteSeen;
                    if (pos == size) break;
                    if (data[pos] == ',') {
                        // Checked before field_ advances, so fields_ is never indexed past the
                        // cells.
                        if (field_ + 1 >= cells_) {
                            Fail(kTooManyFields);
                            break;
                        }
                        fields_[++field_].present = false;
                        state_ = State::kFieldStart;
                        ++pos;
                    } else if (data[pos] == '\n') {
                        return Finish(Result::kRecord, data, pos, pos + 1);
                    }
                } else if (ch == ',') {
                    if (field_ + 1 >= cells_) {
                        Fail(kTooManyFields);
                        break;
                    }
                    fields_[++field_].present = false;
                    ++pos;
                } else if (ch == '\n') {
                    // Reached on an empty line or after a trailing comma; the current field stays
                    // NULL.
                    return Finish(Result::kRecord, data, pos, pos + 1);
                } else {
                    Fail(kBadField);
                }
                break;
            }
            case State::kInQuotes: {
                // The run up to the next double quote belongs to the value as
                // it is, line feeds included.
                Field& field = fields_[field_];
                const char* quote = FindQuote(data + pos, end);
                const size_t stop = quote == nullptr ? size : static_cast<size_t>(quote - data);
                // Only a value that already had a doubled quote needs copying; any other lies in
                // one piece in the data.
                if (field.escaped) texts_[field_].append(data + pos, stop - pos);
                if (quote == nullptr) {
                    pos = size;
                    break;
                }
                if (!field.escaped) field.length = stop - field.begin;
                state_ = State::kQuoteSeen;
                pos = stop + 1;
                break;
            }
            case State::kQuoteSeen: {
                const char ch = data[pos];
                if (ch == ',') {
                    if (field_ + 1 >= cells_) {
                        Fail(kTooManyFields);
                        break;
                    }
                    fields_[++field_].present = false;
                    state_ = State::kFieldStart;
                } else if (ch == '"') {
                    // A doubled quote: one quote of the value. Its text is
                    // built from here on.
                    Field& field = fields_[field_];
                    std::string& text = texts_[field_];
                    // Only the first doubled quote copies the text before it. For "a""b", length
                    // is 1 at that point, so the text starts as a, gains one quote, and kInQuotes
                    // then appends b.
                    if (!field.escaped) {
                        text.assign(data + field.begin, field.length);
                        field.escaped = true;
                    }
                    text.push_back('"');
                    state_ = State::kInQuotes;
                } else if (ch == '\n') {
                    return Finish(Result::kRecord, data, pos, pos + 1);
                }
                ++pos;
                break;
            }
            case State::kSeekLineEnd: {
                // The record ends with its physical line.
                const void* feed = std::memchr(data + pos, '\n', size - pos);
                if (feed == nullptr) {
                    pos = size;
                    break;
                }
                const size_t at = static_cast<size_t>(static_cast<const char*>(feed) - data);
                return Finish(Result::kMalformed, data, at, at + 1);
            }
            case State::kNoCells:
                if (data[pos] == '\n') return Finish(Result::kRecord, data, pos, pos + 1);
                Fail(kTooManyFields);
                break;
        }
    }
    // The loop leaves only with every byte used, so a later call starts at the first byte it adds.
    position_ = pos;
    if (!final) return Result::kNeedMore;
    switch (state_) {
        case State::kInQuotes: {
            // The data ends inside a quoted value; the line feed that ends
            // the file ends its last line.
            reason_ = kBadField;
            // With an opening quote, ab and a line feed, size is 4: the length is 3, but all 4
            // bytes are consumed.
            const size_t length = size != 0 && data[size - 1] == '\n' ? size - 1 : size;
            return Finish(Result::kMalformed, data, length, size);
        }
        case State::kSeekLineEnd: return Finish(Result::kMalformed, data, size, size);
        // Data ending after a closing quote or at the start of a field is a complete record whose
        // line feed is absent.
        default: return Finish(Result::kRecord, data, size, size);
    }
}

// Only an open quoted value makes the scan ask for more, since the text ends in a line feed that
// finishes any other state. The cells are written only after success.
bool ParseCsvLine(std::istream& stream, std::string& line, std::vector<QuarryColumn>& cells) {
    CsvRecordScanner scanner;
    scanner.Start(cells.size());
    // The physical lines with the line feed that ended each.
    std::string text = line;
    text.push_back('\n');
    CsvRecordScanner::Result result;
    while ((result = scanner.Scan(text.data(), text.size(), false)) == CsvRecordScanner::Result::kNeedMore) {
        std::string next;
        if (!std::getline(stream, next)) {
            // No bytes were added, so this call just settles the open state as malformed.
            result = scanner.Scan(text.data(), text.size(), true);
            break;
        }
        line.push_back('\n');
        line += next;
        text += next;
        text.push_back('\n');
    }
    if (result != CsvRecordScanner::Result::kRecord) return false;
    for (size_t i = 0; i < cells.size(); ++i) {
        QuarryColumn& cell = cells[i];
        cell.present = scanner.Present(i);
        if (cell.present) {
            const std::string_view value = scanner.Text(text.data(), i);
            cell.text.assign(value.data(), value.size());
        } else {
            cell.text.clear();
        }
    }
    return true;
}

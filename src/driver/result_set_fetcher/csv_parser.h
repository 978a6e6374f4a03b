// The CSV records of a query's result file (walk B3 in docs/internals/walks.md describes the
// road; update it when the road changes). The dialect: fields separated by commas, every
// non-NULL value in double quotes with inner double quotes doubled, NULL written as an empty
// unquoted field, records ended by a line feed. A quoted value may hold line feeds: the record
// then runs over several physical lines. After a closing quote, characters other than a comma, a
// quote or the line feed are skipped.
//
// CsvRecordScanner finds one record where its bytes lie and reads its fields without copying
// them (a value with doubled quotes is the exception: its text is built in the scanner). It can
// stop at the end of the bytes it was given and go on when more follow, so a record may be
// gathered piece by piece. ParseCsvLine reads a record from a line and the stream it came from.
//
// A record outside the dialect (a field that is neither quoted nor empty, more fields than
// cells, a quoted value that the data never closes) is malformed: the caller falls back to the
// tab-delimited form, over the record's whole physical lines. A record with fewer fields than
// cells leaves the cells after its last field NULL, so no value of an earlier record is ever kept.
//
// Never throws except std::bad_alloc; a malformed record is logged at TRACE.
//
// Thread safety: none needed; a scanner is used by one reader.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_CSV_PARSER_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_CSV_PARSER_H

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

// One cell of a result line: its text, and whether it is present (false: SQL NULL).
struct QuarryColumn {
    std::string text;
    bool present = false;
};

class CsvRecordScanner {
public:
    enum class Result {
        kRecord,     // a record of the dialect
        kMalformed,  // a record outside it: read it as tab-delimited text
        kNeedMore,   // the bytes end inside the record: call again with more
    };

    // Begins a record of `cells` fields.
    void Start(size_t cells);

    // Scans the record that starts at data[0]. `size` bytes are there; a call
    // after kNeedMore passes the same bytes (they may have moved) followed by
    // more. `final`: no byte follows data[size - 1] (the end of the file).
    Result Scan(const char* data, size_t size, bool final);

    // After kRecord or kMalformed: the record's text is data[0, Length()),
    // its physical lines without the line feed that ends the last one, and
    // Consumed() bytes belong to it, that line feed included.
    size_t Length() const { return length_; }
    size_t Consumed() const { return consumed_; }

    // After kRecord, field `index` (< cells): whether it is present (false:
    // NULL), and its text, a view into `data` (the record's bytes as passed
    // to Scan) or, for a value with doubled quotes, into the scanner (valid
    // until the next Start).
    bool Present(size_t index) const { return index < count_ && fields_[index].present; }
    bool InPlace(size_t index) const { return !fields_[index].escaped; }
    std::string_view Text(const char* data, size_t index) const {
        const Field& field = fields_[index];
        if (field.escaped) return std::string_view(texts_[index]);
        return std::string_view(data + field.begin, field.length);
    }

private:
    enum class State { kFieldStart, kInQuotes, kQuoteSeen, kSeekLineEnd, kNoCells };
    struct Field {
        size_t begin = 0;  // the value's first byte after the opening quote
        size_t length = 0;
        bool present = false;
        bool escaped = false;  // the text is texts_[index]
    };

    Result Finish(Result result, const char* data, size_t length, size_t consumed);
    void Fail(const char* reason);

    std::vector<Field> fields_;
    std::vector<std::string> texts_;
    size_t cells_ = 0;
    size_t field_ = 0;  // the field being read
    size_t count_ = 0;  // after a record: the fields it has
    size_t position_ = 0;
    size_t length_ = 0;
    size_t consumed_ = 0;
    State state_ = State::kFieldStart;
    const char* reason_ = nullptr;  // why a malformed record is
};

// True when `line` (continued from `stream` while a quoted field is open) is a well-formed record;
// `cells` then holds its fields. False otherwise (cells unspecified). Either way `line` ends up
// holding the record's physical lines joined by line feeds.
bool ParseCsvLine(std::istream& stream, std::string& line, std::vector<QuarryColumn>& cells);

#endif  // QUARRY_DRIVER_RESULT_SET_FETCHER_CSV_PARSER_H

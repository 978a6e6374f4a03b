// ResultPage: the rows of one GetQueryResults page, read where the page's
// body was received. Walk B1 in docs/internals/walks.md describes this
// road; update it when the road changes.
//
// Read() takes a body of the form the service writes,
//   {"UpdateCount":n,"ResultSet":{"ResultSetMetadata":{...},
//    "Rows":[{"Data":[{"VarCharValue":"..."},{},...]},...]},"NextToken":"..."}
// (members in any order, each at most once, white space between tokens,
// other members of the page or of the result set skipped when they are valid
// JSON), in one pass and without building a document: every value becomes a
// view of its string's characters in the body. Any other body is declined
// (false, the page left empty) and the caller parses it in full through the
// service model, so the rows never differ from what the model reads:
//   - a row is an object whose only member is "Data" or "data", an array;
//   - a value is {} (NULL) or an object whose only member is "VarCharValue"
//     or "varCharValue", a string;
//   - strings hold no NUL; their escapes are the JSON ones, a \u escape with
//     four hexadecimal digits and, for a high surrogate, its low surrogate;
//   - UpdateCount is a JSON integer of at most 18 digits, NextToken a string,
//     ResultSetMetadata an object (its text is handed back for the model).
// A value whose string holds an escape is decoded when it is used
// (DecodeJsonText), as the model's reader decodes it: a \u0000 ends the text.
//
// TakeRows() fills the page from rows the model read instead (the values
// then point into those rows).
//
// Thread safety: none; one page per fetcher.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_PAGE_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_PAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Tav {
namespace Quarry {
namespace Model {
class Row;
}  // namespace Model
}  // namespace Quarry
}  // namespace Tav

// One value of a page row.
struct PageValue {
    enum Kind : uint8_t {
        kNull,     // no VarCharValue
        kPlain,    // `text` is the value
        kEscaped,  // `text` is a JSON string's characters with escapes: decode it
    };
    const char* text = nullptr;
    uint32_t length = 0;
    Kind kind = kNull;

    std::string_view View() const { return std::string_view(text, length); }
};

// Appends to `out` the text of a JSON string's characters as Read accepted
// them, escapes decoded; the text ends at a decoded NUL.
void DecodeJsonText(std::string_view raw, std::string& out);

class ResultPage {
public:
    // Reads `body` (see above). The views point into `body`, which must stay
    // unchanged while they are used. False: the page is empty.
    bool Read(std::string_view body);
    // Fills the page from rows the service model read; the views point into
    // `rows`.
    void TakeRows(const std::vector<Tav::Quarry::Model::Row>& rows);
    void Clear();

    std::size_t RowCount() const { return rowStarts_.empty() ? 0 : rowStarts_.size() - 1; }
    // The values of row `r` (< RowCount()) and their number.
    const PageValue* RowValues(std::size_t r, std::size_t* count) const {
        *count = rowStarts_[r + 1] - rowStarts_[r];
        return values_.data() + rowStarts_[r];
    }

    // What Read found besides the rows.
    bool HasUpdateCount() const { return hasUpdateCount_; }
    int64_t UpdateCount() const { return updateCount_; }
    bool HasNextToken() const { return hasNextToken_; }
    const std::string& NextToken() const { return nextToken_; }
    bool HasResultSet() const { return hasResultSet_; }
    // The JSON text of ResultSetMetadata; empty when the page has none.
    std::string_view MetadataText() const { return metadata_; }

private:
    std::vector<PageValue> values_;
    std::vector<uint32_t> rowStarts_;  // row r: values_[rowStarts_[r]] .. values_[rowStarts_[r + 1]]
    bool hasUpdateCount_ = false;
    int64_t updateCount_ = 0;
    bool hasNextToken_ = false;
    std::string nextToken_;
    bool hasResultSet_ = false;
    std::string_view metadata_;
};

#endif

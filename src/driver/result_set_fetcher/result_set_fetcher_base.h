// ResultSetFetcherBase: how a statement reads the rows of its current
// result, whatever their source (service pages, streamed rows, the result
// file in the object store, or rows built in memory). Walk F in
// docs/internals/walks.md describes how the statement reads a row through
// it; update it when that changes.
//
// A fetcher is created for one result and owned by the statement. While it
// is constructed it describes the result's columns in the statement's IRD
// (or records the update count of a statement without rows). The statement
// then calls FetchNextRow once per row and reads the current row's cells,
// one ColumnW per result column.
//
// Slots (what an implementation must do):
//   IsResultSetExist     true while the fetcher holds a result set (also
//                        after its last row); false for an update count.
//   FinalizeFetching     called just before the statement drops the fetcher.
//   MoveToNextLine       steps to the next row of the loaded block; false
//                        when the block is used up, and false again on
//                        every later call until the next block is loaded
//                        (whatever the block holds after its end).
//   GetNextResultBlock   loads the next block (service errors are thrown).
//   ProccessCurrentLine  fills the current-row cells from the current row.
//                        A row it cannot read as a row (the wrong number of
//                        values, a value no form reads) is refused before a
//                        cell is touched, by every reader the same way: it
//                        is given to RefuseCurrentRow and the reader stays
//                        ready to read the row after it. No value is ever
//                        dropped: a row of one tab-separated text is split
//                        by SplitTabDelimitedRow, which refuses one of more
//                        fields than cells on every road. Nothing else ends
//                        a row: once it has touched a cell only running out
//                        of memory (std::bad_alloc) may stop it.
//   IsNextBlockPending   true while more blocks can be loaded.
//   GetCurrentRow        the current row's cells.
//   GetCurrentCell       cell `index` of the current row (std::out_of_range
//                        past the last); by default from GetCurrentRow.
//   GetCurrentText       optional: true with the text of cell `index` of the
//                        current row when that cell is a set text cell whose
//                        text the fetcher still holds outside the cell (the
//                        view stays valid until the next fetch); the text is
//                        then the cell's value exactly as GetCurrentRow
//                        would show it. False otherwise (the default).
//
// ConvertCurrentCell is how the statement reads a cell of the current row
// into the application's buffer, whatever the fetcher.
//
// Thread safety: a fetcher is used under its statement's mutex only.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_SET_FETCHER_BASE_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_SET_FETCHER_BASE_H

#include <sql.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversion/converter.h"

class Statement;
struct QueryColumnInfo;

namespace Tav {
namespace Quarry {
namespace Model {
class ResultSetMetadata;
}  // namespace Model
}  // namespace Quarry
}  // namespace Tav

// The columns of a service result as the IRD takes them.
std::vector<QueryColumnInfo> ColumnsFromMetadata(const Tav::Quarry::Model::ResultSetMetadata& metadata);

// One cell's field of a row that arrived as one tab-separated text.
struct TabField {
    std::string_view text;  // a view into the row's text
    bool present = false;   // false: the row ends before this cell (NULL)
};

// What a tab-separated row of fewer fields than cells gives: its last cells
// NULL (kNullCells), or nothing, the row refused (kRefuse). A row of more
// fields than cells is refused whatever the reader, so that no value is
// ever dropped.
enum class ShortTabRow { kNullCells, kRefuse };

// What the rest of a tab-separated row after its last tab gives when it is
// empty (the row ends with a tab, or is empty): no field (kNoField, the
// service's rows on pages and streamed rows: "a<tab>" is the one field "a",
// and the empty text has no field), or an empty last field (kEmptyField, the
// result file's tab-separated lines: "a<tab>" is "a" and "", and the empty
// line is one empty field). Every tab ends the field before it either way,
// so an empty field between two tabs or before the first is kept.
enum class TrailingTab { kNoField, kEmptyField };

// Why a row is refused (RefuseCurrentRow), in the same words on every reader
// that refuses a row for that reason:
// a service row (pages, streamed rows) of one tab-separated text holding
// more fields than there are columns;
inline constexpr char kTabRowTooLongMessage[] = "More values than columns in a tab-separated row.";
// a service row of neither as many values as columns nor one;
inline constexpr char kSingleColumnExpectedMessage[] = "Single column is expected.";
// a streamed row whose one value, to be split, is NULL;
inline constexpr char kSplitValueMissingMessage[] = "Couldn't find the expected key name.";
// a streamed row whose one value, to be split, is empty (once cut at a NUL);
inline constexpr char kSplitValueEmptyMessage[] = "Failed to parse current line.";
// a tab-separated line of the result file of more or fewer fields than
// columns.
inline constexpr char kUnexpectedColumnCountMessage[] = "Unexpected number of columns.";

// The one reading of a row that arrived as one tab-separated text, for every
// reader: each tab ends the field collected since the tab before it (or
// since the start), and the rest after the last tab is one more field unless
// it is empty and `trailingTab` is TrailingTab::kNoField. One field per cell
// of `fields` (sized to the cells by the caller; no allocation). True with
// field i present for each field of the line and absent past its last;
// false when the row is to be refused (RefuseCurrentRow): more fields than
// cells, or fewer with ShortTabRow::kRefuse (`fields` then means nothing).
// The texts are views into `line`; a NUL in it is an ordinary character (a
// reader whose texts end at a NUL cuts the line there first).
bool SplitTabDelimitedRow(std::string_view line, std::vector<TabField>& fields, ShortTabRow shortRow,
                          TrailingTab trailingTab);

// The JSON text {"data":[{"varCharValue":"<field>"},...]} of a row that
// arrived as one tab-separated text: its fields as SplitTabDelimitedRow reads
// a service row (TrailingTab::kNoField: "a<tab>" gives the one value "a",
// the empty text a row of no values), each escaped as a JSON string. Kept as
// the interface the result readers' design names; the readers themselves
// split such a row with SplitTabDelimitedRow and build no JSON for it.
std::string TransformTabDelimitedResponse(std::string_view line);

// Fills `cells` from `fields` (as many): a present field as a non-NULL text,
// an absent one as NULL.
void AssignTabDelimitedRow(std::vector<ColumnW>& cells, const std::vector<TabField>& fields);

class ResultSetFetcherBase {
public:
    ResultSetFetcherBase() = default;
    virtual ~ResultSetFetcherBase();
    ResultSetFetcherBase(const ResultSetFetcherBase&) = delete;
    ResultSetFetcherBase& operator=(const ResultSetFetcherBase&) = delete;

    virtual bool IsResultSetExist() = 0;
    virtual void FinalizeFetching();
    virtual bool MoveToNextLine() = 0;
    virtual void GetNextResultBlock() = 0;
    virtual void ProccessCurrentLine() = 0;
    virtual bool IsNextBlockPending() = 0;
    virtual std::vector<ColumnW>& GetCurrentRow() = 0;
    virtual const ColumnW& GetCurrentCell(std::size_t index);
    virtual bool GetCurrentText(std::size_t index, std::string_view& text);

    // Converts cell `index` of the current row into the buffer `context`
    // describes: a text the fetcher still holds (GetCurrentText) goes
    // straight into a character buffer (SQL_C_CHAR, SQL_C_WCHAR) without a
    // copy in its cell, anything else through the cell
    // (TransformDataToUserBuffer). Returns what the conversion returns and
    // throws what it throws; `isSet`, when given, tells whether the cell
    // holds a value (false: NULL).
    SQLRETURN ConvertCurrentCell(std::size_t index, ConversionContext& context, bool* isSet = nullptr) {
        std::string_view text;
        if ((context.target_type == SQL_C_CHAR || context.target_type == SQL_C_WCHAR) && GetCurrentText(index, text)) {
            if (isSet != nullptr) *isSet = true;
            return TextToUserBuffer(text, context);
        }
        const ColumnW& cell = GetCurrentCell(index);
        if (isSet != nullptr) *isSet = cell.is_set;
        return TransformDataToUserBuffer(cell, context);
    }

    // Moves to the next row, loading further blocks as needed: SQL_SUCCESS
    // with the current row filled, or SQL_NO_DATA after the last row; or
    // SQL_ERROR for a row the reader refused (RowRefusal tells why): the
    // reader is past it, and it is the current row, which holds nothing to
    // read. A failure to move (a block lost) is thrown and leaves the cells
    // as they were (the statement decides whether they may still be read:
    // LoseCurrentRow); running out of memory while the row is filled is
    // thrown and leaves no row to read.
    SQLRETURN FetchNextRow();

    // Whether the current row's cells may be read: false after a refused
    // row, a row left half filled or LoseCurrentRow, until a row is filled
    // whole (or the rows end: then the reader has no current row of its
    // own, and the statement decides what SQLGetData reads).
    bool IsCurrentRowReadable() const { return currentRowReadable_; }
    // The cursor is on no row that can be read (a fetch failed before it
    // delivered one, or the last row of a row set was refused and the rows
    // then ended): the cells, whatever they still hold, are not read.
    void LoseCurrentRow() { currentRowReadable_ = false; }
    // Why the current row was refused (after FetchNextRow answered
    // SQL_ERROR); empty once a row is filled whole.
    const std::exception_ptr& RowRefusal() const { return rowRefusal_; }

    // The update count the service reported for a statement without a
    // result set; 0 otherwise.
    int64_t GetRowCount() const { return rowCount_; }

protected:
    // Describes the result's columns in the statement's IRD and gives each
    // cell of `row` the kind of its column's SQL type. The caller holds the
    // statement's mutex; a type the driver does not know is thrown.
    static void InitializeMetadata(Statement& statement, const std::vector<QueryColumnInfo>& columns,
                                   std::vector<ColumnW>& row);

    // For ProccessCurrentLine: the current row cannot be read as a row, for
    // the reason `message`, which the statement records for it as an HY000
    // error (SQL_ERROR); no cell was touched, and the next FetchNextRow reads
    // the row after it. The one way every reader refuses a row.
    void RefuseCurrentRow(const std::string& message);

    int64_t rowCount_ = 0;

private:
    // The first row filled whole after one that could not be read: it may be
    // read, and the reason of a refusal before it is forgotten.
    void ReadableAgain();

    std::exception_ptr rowRefusal_;
    bool rowRefused_ = false;
    bool currentRowReadable_ = true;
};

#endif

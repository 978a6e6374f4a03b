// StreamResultSetBlock: the rows of a query read from the service's
// streamed result batches (GetQueryResultsStream). Walk B2 in
// docs/internals/walks.md describes this road; update it when the road
// changes.
//
// A batch body is text lines: a metadata line (the column descriptions, read
// from the first batch only), on the first batch of a result with column
// names a header line (skipped), one JSON data line per row
// ({"data":[{"varCharValue":"..."},...]}) and an ending line whose text, when
// not empty, is the token of the next batch. The constructor loads the
// first batch and describes the columns or records the update count.
//
// Every batch is received into the same storage, so a long result keeps one
// block of memory, and is read there (StreamedRows): each row once, by the
// compact scan when it is written exactly as the service writes it, else by
// the general reading, a JSON parse in place. The cell texts are kept in
// per-column buffers that are allocated once per result. A text cell keeps
// its text in the received batch: the text is copied into the cell only when
// the cells themselves are asked for (GetCurrentRow, GetCurrentCell) or
// before the batch's storage is reused, and is otherwise handed out as a
// view (GetCurrentText), so a bound or SQLGetData read copies it once,
// straight into the application's buffer.
//
// The first line of a batch that is no row ends the batch: its text, whole
// and as received, is the next batch's token when it is not empty, and an
// empty one ends the result; no line after it is read.
//
// A row of one tab-separated text for a result of several columns is split
// into its fields (SplitTabDelimitedRow, TrailingTab::kNoField: a tab at the
// end of the text ends its last field), the text first cut at an escaped NUL
// as a cell's text is: missing fields leave their cells NULL, and a row of
// more fields than columns is refused (kTabRowTooLongMessage). A row of any
// other wrong number of values (kSingleColumnExpectedMessage), or of one
// value that is NULL (kSplitValueMissingMessage) or empty
// (kSplitValueEmptyMessage), is refused too. A refused row
// (RefuseCurrentRow) fails in its place, and the rows after it are read on.
//
// A failed batch request is reported by the fetch that made it and by every
// later fetch, never as SQL_NO_DATA.
//
// Thread safety: used under the statement's mutex only.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_STREAM_RESULT_SET_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_STREAM_RESULT_SET_H

#include <rapidjson/document.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db_client.h"
#include "odbc_handles/descriptor_handle.h"
#include "result_set_fetcher/deferred_texts.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class Statement;
struct QueryContext;

// The columns of a streamed metadata line; none when it does not parse.
std::vector<QueryColumnInfo> ReadStreamedColumns(const std::string& line);

// One value of a streamed data line: an item {"varCharValue":"<text>"} is a
// text (a view into the line), any other item is NULL.
struct StreamedValue {
    std::string_view text;
    bool isText = false;
};

// The compact scan: a row exactly as the service writes it at `begin`,
// {"data":[ then items {"varCharValue":"<text>"} or {} separated by commas,
// then ]} and the line break (or `end`), whose texts hold no escape and no
// control character. Returns where the row's line ends (its line break or
// `end`) with the values, null for any other row (the values then mean
// nothing). The row is read in stretches of 64 characters, the first from
// its first item, each next one where the one before ends (or where a text
// starts past it); it is also declined, and left to the general reading,
// when a stretch it needs runs past `end` or fewer than 17 characters
// follow an item's start. Reads nothing at or past `end`.
const char* ScanCompactRow(const char* begin, const char* end, std::vector<StreamedValue>& values);

// The lines of a received batch, read where they lie. A row is read by one
// of two tiers: the compact scan (ScanCompactRow), or else the general
// reading, a JSON parse of the line in place, which takes any row:
// an object whose "data" member is an array; each item an object whose
// "varCharValue" member is a string is a text, any other item is NULL.
// The compact scan's values are always those the general reading gives.
class StreamedRows {
public:
    enum class Tier { kNone, kCompact, kGeneral };

    // Reads `body` from its first line on. The general reading and NextLine
    // write a NUL over the line break of the line they read, and the general
    // reading decodes a row's texts in place (a line that is no row keeps
    // its bytes); nothing else changes. `body` must stay while its lines and
    // values are used.
    void Start(std::string& body);
    // The next line, whole, up to its line break (then a NUL) or the end of
    // the body; empty at the end.
    std::string_view NextLine();
    // Reads the next line as a row: true with Values(); false when the line
    // is no row (Line() then holds it as received, e.g. the next batch's
    // token, empty at the end of the body).
    bool NextRow(std::string* lineCopy = nullptr);

    std::string_view Line() const { return line_; }
    const std::vector<StreamedValue>& Values() const { return values_; }
    // The tier that read the last row; kNone after a line that is no row.
    // Texts of the general reading may hold a NUL (an escaped one).
    Tier LastTier() const { return tier_; }
    // How many rows the compact scan has read since Start.
    std::size_t CompactRows() const { return compactRows_; }

private:
    bool ReadGeneral();

    char* body_ = nullptr;
    std::size_t size_ = 0;
    std::size_t offset_ = 0;  // where the next line starts
    std::string_view line_;
    std::vector<StreamedValue> values_;
    Tier tier_ = Tier::kNone;
    std::size_t compactRows_ = 0;
    rapidjson::Document document_;
    std::string received_;  // the bytes of the line the general reading parses
};

class StreamResultSetBlock : public DeferredTextFetcher {
public:
    StreamResultSetBlock(QuarryClient& client, QueryContext& context, Statement& statement);
    // Gives the receiving block back to the statement.
    ~StreamResultSetBlock() override;

    static std::unique_ptr<ResultSetFetcherBase> createStreamFetcher(QuarryClient& client, QueryContext& context,
                                                                     Statement& statement);

    bool IsResultSetExist() override { return resultSetExists_; }
    bool MoveToNextLine() override;
    void GetNextResultBlock() override;
    void ProccessCurrentLine() override;
    bool IsNextBlockPending() override;

private:
    void ThrowIfFailed() const;

    QuarryClient& client_;
    QueryContext& context_;
    Statement& statement_;
    std::string bodyStorage_;  // the received batch, reused from batch to batch
    QueryResultsStreamOutcome batch_;
    StreamedRows rows_;
    bool haveRow_ = false;     // the current line is a row
    bool batchEnded_ = false;  // a line that is no row ended the batch
    std::string lineForLogs_;  // a copy of the current row's line, kept when tracing
    std::vector<std::string> valueTexts_;
    std::vector<TabField> tabFields_;  // per column: a split row's fields
    bool resultSetExists_ = false;
    std::exception_ptr failure_;
};

#endif

// StreamResultSetBlock: the rows of a query read from the service's
// streamed result batches (GetQueryResultsStream).
//
// A batch body is text lines: a metadata line (the column descriptions, read
// from the first batch only), on the first batch of a result with column
// names a header line (skipped), one JSON data line per row
// ({"data":[{"varCharValue":"..."},...]}) and an ending line whose text, when
// not empty, is the token of the next batch. The constructor loads the
// first batch and describes the columns or records the update count.
//
// Every batch is received into the same storage, so a long result keeps one
// block of memory. Each data line is read once: a line of the service's
// plain form is scanned where it was received, without a document; any other
// line is parsed in place into a document whose memory is reused from row to
// row. The cell texts are kept in per-column buffers that are allocated once
// per result. A text cell of a row read where it was received keeps its text
// in the received batch: the text is copied into the cell only when the
// cells themselves are asked for (GetCurrentRow) or before the batch's
// storage is reused, and is otherwise handed out as a view
// (GetCurrentText), so a bound or SQLGetData read copies it once, straight
// into the application's buffer.
//
// A failed batch request is reported by the fetch that made it and by every
// later fetch, never as SQL_NO_DATA.
//
// Thread safety: used under the statement's mutex only.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_STREAM_RESULT_SET_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_STREAM_RESULT_SET_H

#include <rapidjson/document.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db_client.h"
#include "odbc_handles/descriptor_handle.h"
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

// Reads a data line of the form the service writes,
// {"data":[{"varCharValue":"..."},{},...]} (white space allowed between the
// tokens), whose texts hold no escape and no control character, without
// building a document: one value per item, in order. Returns false for any
// other line (values unspecified); the caller then parses it in full, so the
// result never differs from a full parse.
bool ScanPlainDataLine(std::string_view line, std::vector<StreamedValue>& values);

// The same scan over the rest of a batch from `begin`: the row is the line
// that starts there (up to the first line break or `end`). Returns where
// that line ends (its line break or `end`) with the values when
// ScanPlainDataLine would take the line, null otherwise (the values then
// mean nothing). Reads nothing at or past `end`.
const char* ScanPlainDataRow(const char* begin, const char* end, std::vector<StreamedValue>& values);

class StreamResultSetBlock : public ResultSetFetcherBase {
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
    std::vector<ColumnW>& GetCurrentRow() override;
    const ColumnW& GetCurrentCell(size_t index) override;
    bool GetCurrentText(size_t index, std::string_view& text) override;

private:
    void ReadLine();
    // `scanned`: the line is known not to be of the plain form.
    bool ParseDataLine(std::string_view line, bool scanned = false);
    void ThrowIfFailed() const;
    void ProcessValues();
    // Copies every deferred text into its cell.
    void CopyDeferredTexts();

    QuarryClient& client_;
    QueryContext& context_;
    Statement& statement_;
    std::string currentLine_;  // the line read from a stream (or a copy for the logs)
    std::string_view line_;    // the current line: in bodyStorage_ or currentLine_
    bool inPlace_ = false;     // the batch's body is bodyStorage_ itself
    size_t readOffset_ = 0;    // where the next line starts in bodyStorage_
    std::string parseBuffer_;
    std::string bodyStorage_;  // the received batch, reused from batch to batch
    QueryResultsStreamOutcome batch_;
    std::istream* body_ = nullptr;
    rapidjson::Document document_;
    // The current row's values, from the scan or from the document;
    // `valuesFromDocument_` marks the latter (a text may then hold a NUL).
    std::vector<StreamedValue> values_;
    bool haveValues_ = false;
    bool valuesFromDocument_ = false;
    std::vector<std::string> valueTexts_;
    std::vector<ColumnW> cells_;
    // Per column: the text of a set text cell not yet copied into the cell
    // (`isText` marks one), a view into bodyStorage_.
    std::vector<StreamedValue> deferred_;
    bool anyDeferred_ = false;
    bool resultSetExists_ = false;
    std::exception_ptr failure_;
};

#endif

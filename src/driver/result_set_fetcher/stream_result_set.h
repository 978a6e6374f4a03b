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
// block of memory. Each data line is parsed once, in place, into a document whose memory is
// reused from row to row; the cell texts are kept in per-column buffers
// that are allocated once per result.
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

class StreamResultSetBlock : public ResultSetFetcherBase {
public:
    StreamResultSetBlock(QuarryClient& client, QueryContext& context, Statement& statement);

    static std::unique_ptr<ResultSetFetcherBase> createStreamFetcher(QuarryClient& client, QueryContext& context,
                                                                     Statement& statement);

    bool IsResultSetExist() override { return resultSetExists_; }
    bool MoveToNextLine() override;
    void GetNextResultBlock() override;
    void ProccessCurrentLine() override;
    bool IsNextBlockPending() override;
    std::vector<ColumnW>& GetCurrentRow() override { return cells_; }

private:
    void ReadLine();
    bool ParseDataLine(std::string_view line);
    void ThrowIfFailed() const;

    QuarryClient& client_;
    QueryContext& context_;
    std::string currentLine_;   // the line read from a stream (or a copy for the logs)
    std::string_view line_;     // the current line: in bodyStorage_ or currentLine_
    bool inPlace_ = false;      // the batch's body is bodyStorage_ itself
    size_t readOffset_ = 0;     // where the next line starts in bodyStorage_
    std::string parseBuffer_;
    std::string bodyStorage_;  // the received batch, reused from batch to batch
    QueryResultsStreamOutcome batch_;
    std::istream* body_ = nullptr;
    rapidjson::Document document_;
    const rapidjson::Value* values_ = nullptr;
    std::vector<std::string> valueTexts_;
    std::vector<ColumnW> cells_;
    bool resultSetExists_ = false;
    std::exception_ptr failure_;
};

#endif

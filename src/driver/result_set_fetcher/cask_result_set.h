// CaskFetcher: the rows of a finished query read straight from the CSV result
// file that the service wrote to the query's output location in the object
// store (ResultFetcher "Cask", and the first choice of "auto"). Walk B3 in
// docs/internals/walks.md describes this road; update it when the road
// changes.
//
// Construction asks the service for one result row only (the column
// metadata and any update count). A statement with an update count stops
// there: no object-store request is made. Otherwise, unless the context is
// the prepare-time metadata-only copy, a CaskInputStream measures the file
// (HeadObject) and loads its first block, and for SELECT, EXPLAIN and EXECUTE
// the header row of column names is skipped.
//
// The output location must read "cask://" bucket "/" key: the bucket runs up
// to the first "/" after the scheme, the key is the rest with its prefix path
// kept (cask://b/x/y/r.csv: bucket b, key x/y/r.csv). An empty location
// throws SqlException "Couldn't fetch the result from empty location"; any
// other shape (another scheme, no key, empty bucket) "Couldn't parse Cask
// location"; both "HY000".
//
// Each row is one CSV record (CaskRecordReader); a record outside that
// dialect is split at tabs instead (SplitTabDelimitedRow,
// TrailingTab::kEmptyField: a tab at the end of the line is followed by an
// empty last field), where a wrong number of cells, more or fewer, refuses
// the row (RefuseCurrentRow) with kUnexpectedColumnCountMessage ("HY000"):
// that row fails in its place, and the rows after it are read on.
// A failed block read is thrown by the fetch that met it and by every later
// fetch, never reported as the end of the data.
//
// Records are read where they lie in the loaded block; only a record that
// runs over the end of a block is copied. A text cell keeps its text where the record holds it:
// the text is copied into the cell only when the cells themselves are asked
// for (GetCurrentRow, GetCurrentCell) or before the storage it lies in is
// reused, and is otherwise handed out as a view (GetCurrentText), so a bound
// or SQLGetData read copies it once, straight into the application's buffer.
//
// The block size comes from CaskResultBlockSize (default 67108864), limited
// to 10485760 .. 2146435072.
//
// Thread safety: used under the statement's mutex only; the input stream may
// read a block on four threads of its own, joined before the block is used.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_RESULT_SET_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_RESULT_SET_H

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "cask_client.h"
#include "connection_settings.h"
#include "result_set_fetcher/cask_record_reader.h"
#include "result_set_fetcher/cask_stream.h"
#include "result_set_fetcher/deferred_texts.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class QuarryClient;
class Statement;
struct QueryContext;

// "cask://" bucket "/" key into its bucket (up to the first "/" after the
// scheme) and key (the rest); false for any other shape: another scheme, an
// empty bucket or an empty key.
bool SplitCaskLocation(const std::string& location, std::string& bucket, std::string& key);

// The bytes of the metadata object beside a result file (the context's
// metadataKey in its bucket; at most the first 10000001 bytes), read with
// one ranged GetObject. Failures are thrown as CaskClient throws them.
std::string FetchCaskMetadataObject(CaskClient& client, const CaskContext& resultContext);

class CaskFetcher : public DeferredTextFetcher {
public:
    static constexpr int64_t kMinBlockSize = 10485760;
    static constexpr int64_t kMaxBlockSize = 2146435072;

    CaskFetcher(QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& provider,
                ConnectionSettings& settings, QueryContext& context, Statement& statement);
    ~CaskFetcher() override;

    bool IsResultSetExist() override { return resultSetExists_; }
    void FinalizeFetching() override;
    bool MoveToNextLine() override;
    void GetNextResultBlock() override {}
    void ProccessCurrentLine() override;
    bool IsNextBlockPending() override { return false; }

    // Splits the output location into bucket and key and fixes the block size.
    void InitiazeCaskFetcherContext(const QueryContext& context, const ConnectionSettings& settings);
    void StartTiming() { start_ = std::chrono::steady_clock::now(); }
    void EndTiming() { end_ = std::chrono::steady_clock::now(); }
    void LogPerformanceMetrics();
    // The bytes of the result's metadata object (at most its first
    // 10000001), read with the fetcher's own object-store client.
    std::string RetrieveCaskMetadataInformation();

private:
    void ThrowIfFailed() const;
    // Fills cell `index` from a present field's text.
    void AssignField(size_t index, std::string_view text, bool inBlock);

    QuarryClient& client_;
    QueryContext& context_;
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider_;
    CaskContext caskContext_;
    ConnectionSettings settings_;
    std::unique_ptr<CaskInputStream> stream_;
    std::unique_ptr<CaskRecordReader> reader_;
    std::vector<TabField> fields_;  // per cell: a record's fields split at tabs
    std::string scratch_;           // a text the in-place cell read could not take
    std::unique_ptr<CaskClient> ownClient_;
    uint64_t rowsProcessed_ = 0;
    bool resultSetExists_ = false;
    std::exception_ptr failure_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point end_;
};

// The fetcher's builder, for the automatic choice of the result source.
std::unique_ptr<ResultSetFetcherBase> CreateCaskFetcher(QuarryClient& client,
                                                        std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& provider,
                                                        ConnectionSettings& settings, QueryContext& context,
                                                        Statement& statement);

#endif

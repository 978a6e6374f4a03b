/*
 * Delivers the rows of a result file as typed cells. The constructor works in a fixed order:
 * location and block size, one page from the service for the columns, then the stream and the
 * record reader over it. After that a row takes two calls: MoveToNextLine reads a record and
 * ProccessCurrentLine spreads it over cells_. String cells are only noted in texts_ as views, so
 * they must be copied out before the bytes under them are reused; the reader's callback does so
 * before a block load, and MoveToNextLine for texts outside the block.
 */
#include "result_set_fetcher/cask_result_set.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <tav/core/utils/stream/response_stream.h>

#include "db_client.h"
#include "logger.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/statement_handle.h"
#include "query/query_context.h"
#include "query/statement_kind.h"
#include "sql_exception.h"

namespace {

constexpr const char* kScheme = "cask://";
constexpr size_t kSchemeLength = 7;

}  // namespace

bool SplitCaskLocation(const std::string& location, std::string& bucket, std::string& key) {
    // A location shorter than the scheme simply compares unequal, so no length check is needed
    // first.
    if (location.compare(0, kSchemeLength, kScheme) != 0) return false;
    // The bucket ends at the first "/" after the scheme; the key keeps every
    // further segment.
    const size_t slash = location.find('/', kSchemeLength);
    if (slash == std::string::npos || slash == kSchemeLength || slash + 1 == location.size()) return false;
    bucket = location.substr(kSchemeLength, slash - kSchemeLength);
    key = location.substr(slash + 1);
    return true;
}

// The client and the query context are kept by reference and must outlive the fetcher; the
// settings and the provider pointer are copied.
CaskFetcher::CaskFetcher(QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& provider,
                         ConnectionSettings& settings, QueryContext& context, Statement& statement)
    : client_(client), context_(context), provider_(provider), settings_(settings) {
    LOG_INFO("Initializing result fetcher: Cask fetcher for Query ID: " + context_.queryExecutionId);
    StartTiming();
    // Runs before the first request, so a location that cannot be used fails without a call to the
    // service.
    InitiazeCaskFetcherContext(context_, settings_);
    ConvertStringToQueryType(context_.statementType);

    const QueryResultsOutcome page = client_.FetchResultBlock(context_, 1);
    if (ResultHasUpdateCount(context_.statementType)) {
        rowCount_ = page.GetResult().GetUpdateCount();
        statement.GetDescriptor(kIrdKind)->SetPopulated(true);
        // No reader is built on this path, so MoveToNextLine returns false at once.
        resultSetExists_ = false;
        LOG_INFO("Query executed successfully and got " + std::to_string(rowCount_) + " rows");
        LOG_INFO("Cask result fetcher initialization completed successfully for Query ID: " +
                 context_.queryExecutionId);
        return;
    }
    InitializeMetadata(statement, ColumnsFromMetadata(page.GetResult().GetResultSet().GetResultSetMetadata()), cells_);
    resultSetExists_ = true;
    // Both run parallel to cells_, index for index, so they are sized once the cells are known and
    // before a record is read.
    fields_.resize(cells_.size());
    texts_.Resize(cells_.size());
    // For a metadata-only context reader_ stays null: the result set exists, but fetching gives no
    // rows.
    if (!context_.metadataOnly) {
        LOG_DEBUG("Setting up Cask streaming connection for large result set");
        // The stream measures the file and loads its first block while it is being constructed. A
        // missing file or refused access is therefore thrown out of this constructor, early enough
        // for AutoFetcher to switch to streaming on a refusal.
        stream_ = std::make_unique<CaskInputStream>(caskContext_, settings_, provider_);
        // The next block replaces the bytes that deferred texts lie in.
        reader_ = std::make_unique<CaskRecordReader>(*stream_, [this]() { texts_.Keep(cells_); });
        LOG_DEBUG("Cask streaming connection established successfully for Query ID: " + context_.queryExecutionId);
        if (ResultHasColumnNames(context_.statementType)) {
            LOG_DEBUG("Skipping column header row from Cask fetcher stream");
            reader_->SkipLine();
        }
    }
    LOG_INFO("Cask result fetcher initialization completed successfully for Query ID: " + context_.queryExecutionId);
}

CaskFetcher::~CaskFetcher() {
    ownClient_.reset();
    // The reader holds a reference to the stream, so it goes first.
    reader_.reset();
    stream_.reset();
}

void CaskFetcher::InitiazeCaskFetcherContext(const QueryContext& context, const ConnectionSettings& settings) {
    const std::string& location = context.outputLocation;
    if (location.empty()) {
        LOG_ERROR("Empty Cask result location provided - cannot fetch results for Query ID: " +
                  context.queryExecutionId);
        THROW_SQL_EXCEPTION("Couldn't fetch the result from empty location", "HY000", SQL_ERROR);
    }
    if (!SplitCaskLocation(location, caskContext_.bucket, caskContext_.key)) {
        LOG_ERROR("Couldn't parse Cask location");
        THROW_SQL_EXCEPTION("Couldn't parse Cask location", "HY000", SQL_ERROR);
    }
    caskContext_.metadataKey = caskContext_.key + ".metadata";
    caskContext_.offset = 0;
    LOG_TRACE("Cask location: cask://" + caskContext_.bucket + "/" + caskContext_.key +
              ", Metadata file: " + caskContext_.metadataKey);
    // Text that does not start with a number makes std::stoll throw a standard exception, not an
    // SqlException.
    const int64_t requested = std::stoll(settings.GetParameter("CaskResultBlockSize"));
    // A request of 1000 becomes 10485760, and one of 3000000000 becomes 2146435072.
    const int64_t blockSize = std::max(kMinBlockSize, std::min(kMaxBlockSize, requested));
    caskContext_.blockSize = static_cast<uint64_t>(blockSize);
    LOG_INFO("Cask fetcher initialized - Block size: " + std::to_string(caskContext_.blockSize) + " bytes");
}

void CaskFetcher::ThrowIfFailed() const {
    if (failure_) std::rethrow_exception(failure_);
}

// False means the end of the data or that there is no reader; a failed read leaves as an
// exception, so callers can tell the two apart.
bool CaskFetcher::MoveToNextLine() {
    ThrowIfFailed();
    if (!reader_) return false;
    // The record read next may reuse the storage of texts outside the block.
    if (texts_.AnyOutsideBlock()) texts_.Keep(cells_, true);
    try {
        if (!reader_->Next(cells_.size())) {
            LOG_DEBUG("Reached end of Cask data stream - Total rows processed: " + std::to_string(rowsProcessed_));
            return false;
        }
    } catch (...) {
        // A lost block: the position in the file is gone, so every later
        // fetch reports the same failure.
        failure_ = std::current_exception();
        throw;
    }
    // Counts records read, including those that ProccessCurrentLine then refuses.
    ++rowsProcessed_;
    return true;
}

void CaskFetcher::AssignField(size_t index, std::string_view text, bool inBlock) {
    ColumnW& cell = cells_[index];
    // The alternative the value holds decides the path: strings are deferred, while other kinds
    // are handled at once and do not need the text after this call.
    if (cell.value.index() == kStringKind) {
        // The text stays where the record holds it until it is asked for.
        cell.is_set = true;
        texts_.Defer(index, text, inBlock);
        return;
    }
    AssignServiceText(cell, text, scratch_);
}

void CaskFetcher::ProccessCurrentLine() {
    // False for a record gathered in the reader's spill string, which a later record may
    // overwrite; its texts are then kept at the next MoveToNextLine instead of at the next block
    // load.
    const bool inBlock = reader_->InBlock();
    DeferredTexts::Entry* const deferred = texts_.Entries();
    // A record of the dialect is read from the scanner itself; any other is
    // split at tabs (a tab that ends the line ends an empty last field), and
    // one of the wrong number of cells is refused: it takes its place among
    // the rows, and the rows after it are read on.
    if (reader_->IsMalformed()) {
        // With three columns, "a", tab, "b", tab fills all three, the last one empty, while "a",
        // tab, "b" has only two and is refused.
        if (!SplitTabDelimitedRow(reader_->Text(), fields_, ShortTabRow::kRefuse, TrailingTab::kEmptyField)) {
            LOG_TRACE("Unexpected number of columns in a tab-separated record, expected: ", cells_.size());
            RefuseCurrentRow(kUnexpectedColumnCountMessage);
            return;
        }
        for (size_t i = 0; i < cells_.size(); ++i) {
            // Both marks are cleared before the field is looked at, so an absent field leaves the
            // cell unset instead of showing the text of the row before.
            deferred[i].set = false;
            cells_[i].is_set = false;
            if (fields_[i].present) AssignField(i, fields_[i].text, inBlock);
        }
        return;
    }
    const CsvRecordScanner& scanner = reader_->Scanner();
    const char* record = reader_->Text().data();
    for (size_t i = 0; i < cells_.size(); ++i) {
        deferred[i].set = false;
        cells_[i].is_set = false;
        // A text counts as lying in the block only if the record does and the scanner gives the
        // field in place; any other is copied out before the next record is read.
        if (scanner.Present(i)) AssignField(i, scanner.Text(record, i), inBlock && scanner.InPlace(i));
    }
}

void CaskFetcher::FinalizeFetching() {
    // Must come before the log call, which computes the elapsed time from end_.
    EndTiming();
    LogPerformanceMetrics();
}

void CaskFetcher::LogPerformanceMetrics() {
    // Integer division drops the fraction: 2999999 ns is logged as 2 ms.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end_ - start_).count() / 1000000;
    LOG_INFO("Cask streaming completed - Total rows processed: " + std::to_string(rowsProcessed_) +
             ", Total time: " + std::to_string(elapsed) + " ms");
}

std::string FetchCaskMetadataObject(CaskClient& client, const CaskContext& resultContext) {
    CaskContext context;
    context.bucket = resultContext.bucket;
    // The block request reads the object named by key, so the metadata key takes that place in a
    // separate context, and the result file's own context stays unchanged.
    context.key = resultContext.metadataKey;
    context.metadataKey = resultContext.metadataKey;
    context.offset = 0;
    // The requested range includes its last byte, so offset 0 with this size covers bytes 0 to
    // 10000000; that is where the limit of 10000001 comes from.
    context.blockSize = 10000000;
    Tav::Cask::Model::GetObjectOutcome outcome =
        client.FetchCaskResultBlock(context, Tav::Utils::Stream::DefaultResponseStreamFactoryMethod);
    LOG_INFO("Retrieved metadata from Cask location: cask://" + context.bucket + "/" + context.metadataKey);
    std::ostringstream content;
    // An empty body inserts nothing and sets the fail bit of content, but str() still returns an
    // empty string.
    content << outcome.GetResult().GetBody().rdbuf();
    return content.str();
}

std::string CaskFetcher::RetrieveCaskMetadataInformation() {
    // Built on first use and then kept. It is separate from the stream's client, because a
    // metadata-only fetcher has no stream.
    if (!ownClient_) ownClient_ = std::make_unique<CaskClient>(settings_, provider_);
    return FetchCaskMetadataObject(*ownClient_, caskContext_);
}

// Has the signature of CaskFetcherFactory, so its address can serve as the default builder for the
// automatic choice.
std::unique_ptr<ResultSetFetcherBase> CreateCaskFetcher(QuarryClient& client,
                                                        std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& provider,
                                                        ConnectionSettings& settings, QueryContext& context,
                                                        Statement& statement) {
    return std::make_unique<CaskFetcher>(client, provider, settings, context, statement);
}

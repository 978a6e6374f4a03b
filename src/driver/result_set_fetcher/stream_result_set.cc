#include "result_set_fetcher/stream_result_set.h"

#include <chrono>
#include <cstring>
#include <istream>
#include <iterator>
#include <stdexcept>

#include "logger.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/statement_handle.h"
#include "query/query_context.h"
#include "query/query_text.h"
#include "result_set_fetcher/json_text_stops.h"
#include "result_set_fetcher/result_body_buffer.h"

namespace {

// ProccessCurrentLine with no current row: the fetch calls it only after
// MoveToNextLine found one, so this is no refusal of a row but a misuse.
constexpr char kNoCurrentRowMessage[] = "No current row to process.";

// A member by its capitalised name, or by its lower camel case name when the
// capitalised one is absent.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    if (it != object.MemberEnd()) return &it->value;
    std::string lower(name);
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    it = object.FindMember(lower.c_str());
    return it != object.MemberEnd() ? &it->value : nullptr;
}

std::string TextMember(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = Member(object, name);
    return value != nullptr && value->IsString() ? std::string(value->GetString(), value->GetStringLength())
                                                 : std::string();
}

int32_t IntMember(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = Member(object, name);
    return value != nullptr && value->IsInt() ? value->GetInt() : 0;
}

#ifdef __SSE2__
constexpr TextStopSet kStops = TextStopSet::kQuoteBackslashControl;
constexpr char kCompactText[] = "{\"varCharValue\":\"";
constexpr size_t kCompactTextLength = sizeof(kCompactText) - 1;
#endif

}  // namespace

// The row's texts are found with a bit mask of the quotes, backslashes and
// control characters of 64 characters at a time, so that finding where one
// item ends does not wait on reading the characters of the item before.
const char* ScanCompactRow(const char* p, const char* const end, std::vector<StreamedValue>& values) {
#ifdef __SSE2__
    values.clear();
    static constexpr char kOpening[] = "{\"data\":[";
    if (end - p < 64 || std::memcmp(p, kOpening, 9) != 0) return nullptr;
    p += 9;
    // The stops of the 64 characters from `base`, a bit each.
    const char* base = p;
    std::uint64_t stops = 0;
    const auto load = [&base, &stops, end](const char* at) {
        if (end - at < 64) return false;
        base = at;
        stops = static_cast<std::uint64_t>(TextStops16<kStops>(at)) |
                static_cast<std::uint64_t>(TextStops16<kStops>(at + 16)) << 16 |
                static_cast<std::uint64_t>(TextStops16<kStops>(at + 32)) << 32 |
                static_cast<std::uint64_t>(TextStops16<kStops>(at + 48)) << 48;
        return true;
    };
    if (!load(p)) return nullptr;
    const __m128i compactText = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompactText));
    if (*p != ']') {
        for (;;) {
            // Room for an item's opening: sixteen characters and the text's
            // quote (an empty item and what follows it take fewer).
            if (end - p < 17) return nullptr;
            StreamedValue& value = values.emplace_back();
            if (p[0] == '{' && p[1] == '}') {
                p += 2;
            } else {
                // The item's opening: sixteen characters and the text's quote.
                const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(head, compactText)) != 0xFFFF || p[16] != '"') return nullptr;
                const char* const text = p + kCompactTextLength;
                // The first stop from the text on, the quote that ends it.
                const char* q = text;
                for (;;) {
                    const auto offset = static_cast<size_t>(q - base);
                    if (offset < 64) {
                        const std::uint64_t ahead = stops >> offset;
                        if (ahead != 0) {
                            q += __builtin_ctzll(ahead);
                            break;
                        }
                        q = base + 64;
                    }
                    if (!load(q)) return nullptr;
                }
                // The quote, the item's brace and what follows them.
                if (end - q < 3 || q[0] != '"' || q[1] != '}') return nullptr;
                value.text = std::string_view(text, static_cast<size_t>(q - text));
                value.isText = true;
                p = q + 2;
            }
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == ']') break;
            return nullptr;
        }
    }
    // "]}" and the end of the line.
    if (end - p < 2 || p[0] != ']' || p[1] != '}') return nullptr;
    p += 2;
    return p == end || *p == '\n' ? p : nullptr;
#else
    static_cast<void>(p);
    static_cast<void>(end);
    static_cast<void>(values);
    return nullptr;
#endif
}

std::vector<QueryColumnInfo> ReadStreamedColumns(const std::string& line) {
    std::vector<QueryColumnInfo> columns;
    rapidjson::Document document;
    document.Parse(line.c_str(), line.size());
    if (document.HasParseError() || !document.IsObject()) return columns;
    const rapidjson::Value* list = Member(document, "ColumnInfo");
    if (list == nullptr || !list->IsArray()) return columns;
    for (const rapidjson::Value& item : list->GetArray()) {
        if (!item.IsObject()) continue;
        QueryColumnInfo column;
        column.catalogName = TextMember(item, "CatalogName");
        column.schemaName = TextMember(item, "SchemaName");
        column.tableName = TextMember(item, "TableName");
        column.name = TextMember(item, "Name");
        column.label = TextMember(item, "Label");
        column.type = TextMember(item, "Type");
        column.precision = IntMember(item, "Precision");
        column.scale = IntMember(item, "Scale");
        const rapidjson::Value* caseSensitive = Member(item, "CaseSensitive");
        column.caseSensitive = caseSensitive != nullptr && caseSensitive->IsBool() && caseSensitive->GetBool();
        columns.push_back(std::move(column));
    }
    return columns;
}

bool StreamedRows::ReadGeneral() {
    tier_ = Tier::kNone;
    // Only an object can be a row: any other line (a token, a header) is
    // left as it is.
    const size_t first = line_.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line_[first] != '{') return false;
    // The parse decodes the line's texts where they lie. A line that turns
    // out to be no row (the next batch's token) gets its bytes back, so that
    // it reads as it was received; the copy is of a line the compact scan
    // did not take, never of one it did.
    char* const text = const_cast<char*>(line_.data());
    received_.assign(text, line_.size());
    const auto noRow = [this, text]() {
        std::memcpy(text, received_.data(), received_.size());
        return false;
    };
    // The document's memory (its first block) is reused for every line. The
    // line ends at a NUL: its line break's, or the one after the body.
    document_.SetNull();
    document_.GetAllocator().Clear();
    document_.ParseInsitu(text);
    if (document_.HasParseError() || !document_.IsObject()) return noRow();
    const auto data = document_.FindMember("data");
    if (data == document_.MemberEnd() || !data->value.IsArray()) return noRow();
    values_.clear();
    for (const rapidjson::Value& item : data->value.GetArray()) {
        StreamedValue& value = values_.emplace_back();
        if (!item.IsObject()) continue;
        const auto member = item.FindMember("varCharValue");
        if (member != item.MemberEnd() && member->value.IsString()) {
            value.text = std::string_view(member->value.GetString(), member->value.GetStringLength());
            value.isText = true;
        }
    }
    tier_ = Tier::kGeneral;
    return true;
}

void StreamedRows::Start(std::string& body) {
    body_ = body.data();
    size_ = body.size();
    offset_ = 0;
    line_ = std::string_view();
    tier_ = Tier::kNone;
    compactRows_ = 0;
}

std::string_view StreamedRows::NextLine() {
    tier_ = Tier::kNone;
    if (offset_ >= size_) {
        line_ = std::string_view();
        return line_;
    }
    char* const start = body_ + offset_;
    const size_t rest = size_ - offset_;
    char* const lineBreak = static_cast<char*>(std::memchr(start, '\n', rest));
    const size_t length = lineBreak != nullptr ? static_cast<size_t>(lineBreak - start) : rest;
    if (lineBreak != nullptr) *lineBreak = '\0';
    line_ = std::string_view(start, length);
    offset_ += length + (lineBreak != nullptr ? 1 : 0);
    return line_;
}

bool StreamedRows::NextRow(std::string* lineCopy) {
    if (offset_ < size_) {
        // A row as the service writes it is found and read in one pass over
        // the batch, which also finds where its line ends.
        const char* const start = body_ + offset_;
        const char* const bodyEnd = body_ + size_;
        if (const char* const end = ScanCompactRow(start, bodyEnd, values_)) {
            const size_t length = static_cast<size_t>(end - start);
            line_ = std::string_view(start, length);
            offset_ += length + (end != bodyEnd ? 1 : 0);
            tier_ = Tier::kCompact;
            ++compactRows_;
            if (lineCopy != nullptr) lineCopy->assign(line_);
            return true;
        }
    }
    NextLine();
    // The general reading decodes the line in place.
    if (lineCopy != nullptr) lineCopy->assign(line_);
    return ReadGeneral();
}

StreamResultSetBlock::StreamResultSetBlock(QuarryClient& client, QueryContext& context, Statement& statement)
    : client_(client), context_(context), statement_(statement), bodyStorage_(statement.TakeResultBodyStorage()) {
    LOG_INFO("Initializing Result fetcher : GetQueryResultsStream for Query ID:" + context_.queryExecutionId);
    GetNextResultBlock();
    LOG_TRACE("Statement type:", context_.statementType);
    if (ResultHasUpdateCount(context_.statementType)) {
        rowCount_ = batch_.GetResult().GetUpdateCount();
        statement.GetDescriptor(kIrdKind)->SetPopulated(true);
        resultSetExists_ = false;
        LOG_INFO("Query executed successfully and got " + std::to_string(rowCount_) + " rows");
    } else {
        InitializeMetadata(statement, ReadStreamedColumns(std::string(rows_.Line())), cells_);
        resultSetExists_ = true;
        LOG_INFO("Query executed successfully - " + std::to_string(cells_.size()) + " columns returned");
    }
    if (ResultHasColumnNames(context_.statementType)) {
        rows_.NextLine();
        LOG_DEBUG("Skipping column header row from GetQueryResultsStream");
    }
    valueTexts_.resize(cells_.size());
    tabFields_.resize(cells_.size());
    texts_.Resize(cells_.size());
    LOG_INFO("GetQueryResultsStream fetcher initialization completed successfully for Query ID:" +
             context_.queryExecutionId);
}

StreamResultSetBlock::~StreamResultSetBlock() {
    // The body stream reads from the block: it goes first.
    batch_ = QueryResultsStreamOutcome();
    statement_.ReturnResultBodyStorage(std::move(bodyStorage_));
}

std::unique_ptr<ResultSetFetcherBase> StreamResultSetBlock::createStreamFetcher(QuarryClient& client,
                                                                                QueryContext& context,
                                                                                Statement& statement) {
    return std::make_unique<StreamResultSetBlock>(client, context, statement);
}

void StreamResultSetBlock::ThrowIfFailed() const {
    if (failure_) std::rethrow_exception(failure_);
}

void StreamResultSetBlock::GetNextResultBlock() {
    ThrowIfFailed();
    LOG_DEBUG("Requesting streaming batch of query results from Corvane Quarry service for Query ID:" +
              context_.queryExecutionId);
    const auto start = std::chrono::steady_clock::now();
    // The deferred texts live in the storage the next batch is received into.
    texts_.Keep(cells_);
    haveRow_ = false;
    try {
        // The previous batch's body goes before the next one is received
        // into the same storage.
        batch_ = QueryResultsStreamOutcome();
        batch_ = client_.FetchResultBlockStream(context_, &bodyStorage_);
        LOG_DEBUG("Successfully received streaming result batch from Quarry service");
    } catch (const std::exception& e) {
        LOG_WARN(std::string("Failed to retrieve streaming results from Quarry service : ") + e.what());
        failure_ = std::current_exception();
        throw;
    }
    std::iostream& body = batch_.GetResult().GetBody();
    if (!body.good()) {
        LOG_ERROR(
            "Stream error - batch too large, reduce RowsToFetchPerBlock parameter to transfer less than 2GB in one "
            "batch.");
        failure_ = std::make_exception_ptr(std::runtime_error(
            "Unable to load the result. Please decrease RowsToFetchPerBlock parameter to transfer less than 2GB in "
            "one batch."));
        std::rethrow_exception(failure_);
    }
    // A body received anywhere else is taken into the storage, to be read
    // the same way.
    if (!ReceivedInto(body, bodyStorage_)) {
        bodyStorage_.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
    }
    rows_.Start(bodyStorage_);
    batchEnded_ = false;
    rows_.NextLine();  // the metadata line
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("Streaming batch fetched successfully in " + std::to_string(elapsed) +
             " ms from Quarry service for Query ID:" + context_.queryExecutionId);
}

bool StreamResultSetBlock::MoveToNextLine() {
    ThrowIfFailed();
    // The batch ends at its first line that is no row: nothing after that
    // line is read, whatever it holds.
    if (batchEnded_) return false;
    haveRow_ = rows_.NextRow(DriverLogger().IsLevelEnabled(LogLevel::TRACE) ? &lineForLogs_ : nullptr);
    batchEnded_ = !haveRow_;
    return haveRow_;
}

bool StreamResultSetBlock::IsNextBlockPending() {
    ThrowIfFailed();
    if (!rows_.Line().empty()) context_.nextPageToken = std::string(rows_.Line());
    return !context_.nextPageToken.empty();
}

void StreamResultSetBlock::ProccessCurrentLine() {
    if (!haveRow_) throw std::runtime_error(kNoCurrentRowMessage);
    const std::vector<StreamedValue>& row = rows_.Values();
    if (row.size() != cells_.size()) {
        LOG_TRACE("Unexpected number of columns, expected:", cells_.size(), ", received:", row.size());
        // A row no form reads is refused whole, before a cell is touched: it
        // takes its place and the next fetch reads the row after it.
        if (row.size() != 1) {
            LOG_TRACE("Single column is expected:", lineForLogs_);
            RefuseCurrentRow(kSingleColumnExpectedMessage);
            return;
        }
        const StreamedValue& only = row[0];
        if (!only.isText) {
            LOG_TRACE("Expected key not found in line:", lineForLogs_);
            RefuseCurrentRow(kSplitValueMissingMessage);
            return;
        }
        // The text ends at an escaped NUL, as a cell's does (below), before
        // it is split.
        std::string_view text = only.text;
        if (rows_.LastTier() == StreamedRows::Tier::kGeneral) text = text.substr(0, strnlen(text.data(), text.size()));
        if (text.empty()) {
            LOG_TRACE("Failed to parse current line:", lineForLogs_);
            RefuseCurrentRow(kSplitValueEmptyMessage);
            return;
        }
        if (!SplitTabDelimitedRow(text, tabFields_, ShortTabRow::kNullCells, TrailingTab::kNoField)) {
            LOG_TRACE("More tab-separated values than columns:", lineForLogs_);
            RefuseCurrentRow(kTabRowTooLongMessage);
            return;
        }
        texts_.DropAll();
        AssignTabDelimitedRow(cells_, tabFields_);
        return;
    }
    // Locals, which the stores into the cells cannot change.
    const size_t count = row.size();
    const StreamedValue* const values = row.data();
    ColumnW* const cells = cells_.data();
    DeferredTexts::Entry* const deferred = texts_.Entries();
    // A parsed text may hold an escaped NUL: the cell's text ends there.
    const bool mayHoldNul = rows_.LastTier() == StreamedRows::Tier::kGeneral;
    bool anyDeferred = false;
    for (size_t i = 0; i < count; ++i) {
        ColumnW& cell = cells[i];
        const StreamedValue& value = values[i];
        deferred[i].set = false;
        if (!value.isText) {
            cell.is_set = false;
            continue;
        }
        const char* s = value.text.data();
        const size_t length = mayHoldNul ? strnlen(s, value.text.size()) : value.text.size();
        if (cell.value.index() == kStringKind) {
            // The text stays in the received batch until it is asked for.
            cell.is_set = true;
            deferred[i].text = std::string_view(s, length);
            deferred[i].set = true;
            anyDeferred = true;
            continue;
        }
        AssignServiceText(cell, std::string_view(s, length), valueTexts_[i]);
    }
    texts_.Noted(anyDeferred);
}

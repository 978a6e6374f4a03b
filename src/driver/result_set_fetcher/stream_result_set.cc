#include "result_set_fetcher/stream_result_set.h"

#include <chrono>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <istream>
#include <stdexcept>

#include "logger.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/statement_handle.h"
#include "query/query_context.h"
#include "query/query_text.h"
#include "result_set_fetcher/json_text_stops.h"
#include "result_set_fetcher/result_body_buffer.h"

namespace {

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

// The white space of JSON. A body is read line by line, so where a row is
// scanned in its batch the line break is no space but the end of the row.
template <bool kInBody>
bool IsRowSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || (!kInBody && c == '\n');
}

constexpr TextStopSet kStops = TextStopSet::kQuoteBackslashControl;

// After an opening quote at `p`: the text up to the closing quote, and `p`
// past that quote. False for a text with an escape or a control character,
// or without a closing quote before `end`.
bool TakePlainText(const char*& p, const char* const end, std::string_view& text) {
    const char* const start = p;
    // The first quote, backslash or control character ends the text.
    const char* q = FindTextStop<kStops>(p, end);
    while (q < end) {
        const auto c = static_cast<unsigned char>(*q);
        if (c == '"') {
            text = std::string_view(start, static_cast<size_t>(q - start));
            p = q + 1;
            return true;
        }
        if (c == '\\' || c < 0x20) return false;
        ++q;
    }
    return false;
}

constexpr char kCompactText[] = "{\"varCharValue\":\"";
constexpr size_t kCompactTextLength = sizeof(kCompactText) - 1;

// The item the service writes for a text, {"varCharValue":"<text>"}, at `p`,
// read sixteen characters at a time: past the item, with its text in
// `value`; null (nothing read) when the item is of another form or too near
// `end` for this reading. The item's general reading then decides.
inline __attribute__((always_inline)) const char* TakeCompactTextItem(const char* p, const char* const end,
                                                                      StreamedValue& value) {
#ifdef __SSE2__
    if (end - p < static_cast<std::ptrdiff_t>(kCompactTextLength) + 16) return nullptr;
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i expected = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompactText));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(head, expected)) != 0xFFFF || p[16] != '"') return nullptr;
    const char* const text = p + kCompactTextLength;
    const char* q = text;
    for (;;) {
        const unsigned stops = TextStops16<kStops>(q);
        if (stops != 0) {
            q += __builtin_ctz(stops);
            break;
        }
        q += 16;
        if (end - q < 16) return nullptr;
    }
    // The text ends at a quote that the item's brace follows at once.
    if (*q != '"' || end - q < 2 || q[1] != '}') return nullptr;
    value.text = std::string_view(text, static_cast<size_t>(q - text));
    value.isText = true;
    return q + 2;
#else
    static_cast<void>(p);
    static_cast<void>(end);
    static_cast<void>(value);
    return nullptr;
#endif
}

// A row exactly as the service writes it: {"data":[ then items
// {"varCharValue":"<text>"} or {} separated by commas, then ]} and the line
// break (or `end`), nothing else. Its texts are found with a bit mask of
// the quotes, backslashes and control characters of 64 characters at a
// time, so that finding where one item ends does not wait on reading the
// characters of the item before. Returns where the row's line ends with
// the values, or null for any other row (the values then mean nothing), which the
// general reading then reads; the result is always what the general
// reading gives. Null as well when fewer than 64 characters follow a point
// the row needs read.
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
            // Room for an item's opening, an empty item and what follows it.
            if (end - p < 32) return nullptr;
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

// The scan of ScanPlainDataLine over [p, end). In a body (`kInBody`) the row
// ends at the first line break, which is not read; the result is then where
// the row ends (the line break or `end`), else `end` itself. Null when the
// row is not of the plain form (the values then mean nothing).
template <bool kInBody>
const char* ScanPlainRow(const char* p, const char* const end, std::vector<StreamedValue>& values) {
    values.clear();
    const auto skipSpace = [&p, end] {
        while (p < end && IsRowSpace<kInBody>(*p)) ++p;
    };
    // The next non-space character is `c`: step over it.
    const auto take = [&p, end, &skipSpace](char c) {
        skipSpace();
        if (p == end || *p != c) return false;
        ++p;
        return true;
    };
    // The next characters are `word` (no space skipped): step over them.
    const auto takeWord = [&p, end](const char* word, size_t length) {
        if (static_cast<size_t>(end - p) < length || std::memcmp(p, word, length) != 0) return false;
        p += length;
        return true;
    };
    // The compact opening the service writes, then any other spacing.
    if (!takeWord("{\"data\":[", 9)) {
        if (!take('{')) return nullptr;
        skipSpace();
        if (!takeWord("\"data\"", 6) || !take(':') || !take('[')) return nullptr;
    }
    skipSpace();
    if (p != end && *p == ']') {
        ++p;
    } else {
        for (;;) {
            // Filled in place: a value built aside and copied in costs a
            // stalled reload per item.
            StreamedValue& value = values.emplace_back();
            // The compact forms the service writes, then any other spacing.
            if (const char* const next = TakeCompactTextItem(p, end, value)) {
                p = next;
            } else if (takeWord(kCompactText, kCompactTextLength)) {
                if (!TakePlainText(p, end, value.text)) return nullptr;
                value.isText = true;
                if (p != end && *p == '}') {
                    ++p;
                } else if (!take('}')) {
                    return nullptr;
                }
            } else if (!takeWord("{}", 2)) {
                if (!take('{')) return nullptr;
                skipSpace();
                if (p != end && *p == '}') {
                    ++p;
                } else {
                    if (!takeWord("\"varCharValue\"", 14) || !take(':') || !take('"') ||
                        !TakePlainText(p, end, value.text) || !take('}')) {
                        return nullptr;
                    }
                    value.isText = true;
                }
            }
            if (p != end && *p == ',') {
                ++p;
                continue;
            }
            if (take(',')) continue;
            if (take(']')) break;
            return nullptr;
        }
    }
    if (!take('}')) return nullptr;
    skipSpace();
    if (p == end) return p;
    return kInBody && *p == '\n' ? p : nullptr;
}

}  // namespace

bool ScanPlainDataLine(std::string_view line, std::vector<StreamedValue>& values) {
    return ScanPlainRow<false>(line.data(), line.data() + line.size(), values) != nullptr;
}

const char* ScanPlainDataRow(const char* begin, const char* end, std::vector<StreamedValue>& values) {
    if (const char* const lineEnd = ScanCompactRow(begin, end, values)) return lineEnd;
    return ScanPlainRow<true>(begin, end, values);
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
        InitializeMetadata(statement, ReadStreamedColumns(std::string(line_)), cells_);
        resultSetExists_ = true;
        LOG_INFO("Query executed successfully - " + std::to_string(cells_.size()) + " columns returned");
    }
    if (ResultHasColumnNames(context_.statementType)) {
        ReadLine();
        LOG_DEBUG("Skipping column header row from GetQueryResultsStream");
    }
    valueTexts_.resize(cells_.size());
    deferred_.resize(cells_.size());
    LOG_INFO("GetQueryResultsStream fetcher initialization completed successfully for Query ID:" +
             context_.queryExecutionId);
}

StreamResultSetBlock::~StreamResultSetBlock() {
    // The body stream reads from the block: it goes first.
    batch_ = QueryResultsStreamOutcome();
    body_ = nullptr;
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

void StreamResultSetBlock::ReadLine() {
    if (inPlace_) {
        // The line is read where it was received; its line break becomes the
        // NUL that ends it for the in-place parse.
        if (readOffset_ >= bodyStorage_.size()) {
            line_ = std::string_view();
            return;
        }
        char* start = bodyStorage_.data() + readOffset_;
        const size_t rest = bodyStorage_.size() - readOffset_;
        char* end = static_cast<char*>(std::memchr(start, '\n', rest));
        const size_t length = end != nullptr ? static_cast<size_t>(end - start) : rest;
        if (end != nullptr) *end = '\0';
        line_ = std::string_view(start, length);
        readOffset_ += length + (end != nullptr ? 1 : 0);
        return;
    }
    if (body_ == nullptr || !std::getline(*body_, currentLine_)) currentLine_.clear();
    line_ = currentLine_;
}

void StreamResultSetBlock::GetNextResultBlock() {
    ThrowIfFailed();
    LOG_DEBUG("Requesting streaming batch of query results from Corvane Quarry service for Query ID:" +
              context_.queryExecutionId);
    const auto start = std::chrono::steady_clock::now();
    // The deferred texts live in the storage the next batch is received into.
    CopyDeferredTexts();
    try {
        body_ = nullptr;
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
    body_ = &batch_.GetResult().GetBody();
    inPlace_ = ReceivedInto(*body_, bodyStorage_);
    readOffset_ = 0;
    if (!body_->good()) {
        LOG_ERROR(
            "Stream error - batch too large, reduce RowsToFetchPerBlock parameter to transfer less than 2GB in one "
            "batch.");
        failure_ = std::make_exception_ptr(std::runtime_error(
            "Unable to load the result. Please decrease RowsToFetchPerBlock parameter to transfer less than 2GB in "
            "one batch."));
        std::rethrow_exception(failure_);
    }
    ReadLine();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("Streaming batch fetched successfully in " + std::to_string(elapsed) +
             " ms from Quarry service for Query ID:" + context_.queryExecutionId);
}

bool StreamResultSetBlock::ParseDataLine(std::string_view line, bool scanned) {
    haveValues_ = false;
    valuesFromDocument_ = false;
    // Only an object can be a row: any other line (a token, a header) is
    // left as it is.
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] != '{') return false;
    if (inPlace_ && DriverLogger().IsLevelEnabled(LogLevel::TRACE)) {
        // A full parse writes into the line, so a copy is kept for the logs.
        currentLine_.assign(line);
    }
    // The service's plain form is read where it lies.
    if (!scanned && ScanPlainDataLine(line, values_)) {
        haveValues_ = true;
        return true;
    }
    // The document's memory (its first block) is reused for every line.
    document_.SetNull();
    document_.GetAllocator().Clear();
    char* text;
    if (inPlace_) {
        text = const_cast<char*>(line.data());
    } else {
        parseBuffer_.assign(line);
        text = parseBuffer_.data();
    }
    document_.ParseInsitu(text);
    if (document_.HasParseError() || !document_.IsObject()) return false;
    auto it = document_.FindMember("data");
    if (it == document_.MemberEnd() || !it->value.IsArray()) return false;
    values_.clear();
    for (const rapidjson::Value& item : it->value.GetArray()) {
        StreamedValue value;
        if (item.IsObject()) {
            const auto member = item.FindMember("varCharValue");
            if (member != item.MemberEnd() && member->value.IsString()) {
                value.text = std::string_view(member->value.GetString(), member->value.GetStringLength());
                value.isText = true;
            }
        }
        values_.push_back(value);
    }
    haveValues_ = true;
    valuesFromDocument_ = true;
    return true;
}

bool StreamResultSetBlock::MoveToNextLine() {
    ThrowIfFailed();
    if (!inPlace_ || readOffset_ >= bodyStorage_.size()) {
        ReadLine();
        return ParseDataLine(line_);
    }
    // A row of the plain form is found and read in one pass over the batch,
    // which also finds where its line ends; any other line is read as
    // ReadLine and ParseDataLine read it.
    char* const start = bodyStorage_.data() + readOffset_;
    const char* const bodyEnd = bodyStorage_.data() + bodyStorage_.size();
    const char* const end = ScanPlainDataRow(start, bodyEnd, values_);
    if (end == nullptr) {
        ReadLine();
        return ParseDataLine(line_, true);
    }
    const size_t length = static_cast<size_t>(end - start);
    line_ = std::string_view(start, length);
    readOffset_ += length;
    if (end != bodyEnd) {
        start[length] = '\0';
        ++readOffset_;
    }
    haveValues_ = true;
    valuesFromDocument_ = false;
    if (DriverLogger().IsLevelEnabled(LogLevel::TRACE)) currentLine_.assign(line_);
    return true;
}

bool StreamResultSetBlock::IsNextBlockPending() {
    ThrowIfFailed();
    if (!line_.empty()) context_.nextPageToken = std::string(line_);
    return !context_.nextPageToken.empty();
}

void StreamResultSetBlock::ProccessCurrentLine() {
    if (!haveValues_) throw std::runtime_error("Failed to parse current line.");
    if (values_.size() != cells_.size()) {
        LOG_TRACE("Unexpected number of columns, expected:", cells_.size(), ", received:", values_.size());
        if (values_.size() != 1) {
            LOG_TRACE("Single column is expected:", currentLine_);
            throw std::runtime_error("Single column is expected.");
        }
        const StreamedValue& only = values_[0];
        if (!only.isText) {
            LOG_TRACE("Expected key not found in line:", currentLine_);
            throw std::runtime_error("Couldn't find the expected key name.");
        }
        if (only.text.empty()) {
            LOG_TRACE("Failed to parse current line:", currentLine_);
            throw std::runtime_error("Failed to parse current line.");
        }
        if (anyDeferred_) {
            for (StreamedValue& deferred : deferred_) deferred.isText = false;
            anyDeferred_ = false;
        }
        AssignTabDelimitedRow(cells_, only.text);
        return;
    }
    // Locals, which the stores into the cells cannot change.
    const size_t count = values_.size();
    const StreamedValue* const values = values_.data();
    ColumnW* const cells = cells_.data();
    StreamedValue* const deferred = deferred_.data();
    const bool fromDocument = valuesFromDocument_;
    const bool inPlace = inPlace_;
    for (size_t i = 0; i < count; ++i) {
        ColumnW& cell = cells[i];
        const StreamedValue& value = values[i];
        deferred[i].isText = false;
        if (!value.isText) {
            cell.is_set = false;
            continue;
        }
        const char* s = value.text.data();
        // A parsed text may hold an escaped NUL: the cell's text ends there.
        const size_t length = fromDocument ? strnlen(s, value.text.size()) : value.text.size();
        if (cell.value.index() == kStringKind) {
            cell.is_set = true;
            if (inPlace) {
                // The text stays in the received batch until it is asked for.
                deferred[i].text = std::string_view(s, length);
                deferred[i].isText = true;
                anyDeferred_ = true;
            } else {
                std::get<kStringKind>(cell.value).value.assign(s, length);
            }
            continue;
        }
        AssignServiceText(cell, std::string_view(s, length), valueTexts_[i]);
    }
}

void StreamResultSetBlock::CopyDeferredTexts() {
    if (!anyDeferred_) return;
    for (size_t i = 0; i < deferred_.size(); ++i) {
        StreamedValue& deferred = deferred_[i];
        if (!deferred.isText) continue;
        std::get<kStringKind>(cells_[i].value).value.assign(deferred.text.data(), deferred.text.size());
        deferred.isText = false;
    }
    anyDeferred_ = false;
}

std::vector<ColumnW>& StreamResultSetBlock::GetCurrentRow() {
    CopyDeferredTexts();
    return cells_;
}

const ColumnW& StreamResultSetBlock::GetCurrentCell(size_t index) {
    if (index < deferred_.size() && deferred_[index].isText) {
        StreamedValue& deferred = deferred_[index];
        std::get<kStringKind>(cells_[index].value).value.assign(deferred.text.data(), deferred.text.size());
        deferred.isText = false;
    }
    return cells_.at(index);
}

bool StreamResultSetBlock::GetCurrentText(size_t index, std::string_view& text) {
    if (index >= deferred_.size() || !deferred_[index].isText) return false;
    text = deferred_[index].text;
    return true;
}

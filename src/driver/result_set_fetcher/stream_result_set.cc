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

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A cursor over a line for ScanPlainDataLine.
class LineCursor {
public:
    explicit LineCursor(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

    void SkipSpace() {
        while (p_ < end_ && IsJsonSpace(*p_)) ++p_;
    }
    // The next non-space character is `c`: step over it.
    bool Take(char c) {
        SkipSpace();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // The next characters are `word` (no space skipped): step over them.
    bool TakeWord(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }
    bool Peek(char c) const { return p_ != end_ && *p_ == c; }
    // After an opening quote: the text up to the closing quote, which is
    // stepped over. False for a text with an escape or a control
    // character, or without a closing quote.
    bool TakePlainText(std::string_view& text) {
        const char* const start = p_;
#ifdef __SSE2__
        // Sixteen characters at a time while sixteen remain: the first
        // quote, backslash or control character ends the fast stretch.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control = _mm_set1_epi8(0x1F);
        while (end_ - p_ >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const __m128i stop =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(chunk, control), control));
            const int mask = _mm_movemask_epi8(stop);
            if (mask != 0) {
                p_ += __builtin_ctz(static_cast<unsigned>(mask));
                break;
            }
            p_ += 16;
        }
#endif
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                text = std::string_view(start, static_cast<size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
            ++p_;
        }
        return false;
    }
    bool AtEnd() const {
        return p_ == end_;
    }

private:
    const char* p_;
    const char* const end_;
};

}  // namespace

bool ScanPlainDataLine(std::string_view line, std::vector<StreamedValue>& values) {
    values.clear();
    LineCursor cursor(line);
    if (!cursor.Take('{')) return false;
    cursor.SkipSpace();
    if (!cursor.TakeWord("\"data\"") || !cursor.Take(':') || !cursor.Take('[')) return false;
    cursor.SkipSpace();
    if (cursor.Peek(']')) {
        cursor.Take(']');
    } else {
        for (;;) {
            // The compact form the service writes, then any other spacing.
            if (cursor.TakeWord("{\"varCharValue\":\"")) {
                StreamedValue value;
                if (!cursor.TakePlainText(value.text) || !cursor.Take('}')) return false;
                value.isText = true;
                values.push_back(value);
            } else if (cursor.TakeWord("{}")) {
                values.emplace_back();
            } else {
                if (!cursor.Take('{')) return false;
                cursor.SkipSpace();
                if (cursor.Peek('}')) {
                    cursor.Take('}');
                    values.emplace_back();
                } else {
                    StreamedValue value;
                    if (!cursor.TakeWord("\"varCharValue\"") || !cursor.Take(':') || !cursor.Take('"') ||
                        !cursor.TakePlainText(value.text) || !cursor.Take('}')) {
                        return false;
                    }
                    value.isText = true;
                    values.push_back(value);
                }
            }
            if (cursor.Take(',')) continue;
            if (cursor.Take(']')) break;
            return false;
        }
    }
    if (!cursor.Take('}')) return false;
    cursor.SkipSpace();
    return cursor.AtEnd();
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
    inPlace_ = dynamic_cast<ResultBodyBuffer*>(body_->rdbuf()) != nullptr;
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

bool StreamResultSetBlock::ParseDataLine(std::string_view line) {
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
    if (ScanPlainDataLine(line, values_)) {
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
    ReadLine();
    return ParseDataLine(line_);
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
    for (size_t i = 0; i < values_.size(); ++i) {
        ColumnW& cell = cells_[i];
        const StreamedValue& value = values_[i];
        StreamedValue& deferred = deferred_[i];
        deferred.isText = false;
        cell.is_set = false;
        if (!value.isText) continue;
        const char* s = value.text.data();
        // A parsed text may hold an escaped NUL: the cell's text ends there.
        const size_t length = valuesFromDocument_ ? strnlen(s, value.text.size()) : value.text.size();
        if (cell.value.index() == kStringKind) {
            cell.is_set = true;
            if (inPlace_) {
                // The text stays in the received batch until it is asked for.
                deferred.text = std::string_view(s, length);
                deferred.isText = true;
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

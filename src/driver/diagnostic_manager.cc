#include "diagnostic_manager.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <tav/core/utils/array.h>
#include <tav/core/utils/base64/base64.h>

#include "driver_constants.h"
#include "logger.h"
#include "secret_registry.h"
#include "sql_exception.h"
#include "string_converter.h"

namespace {

// Constant, and trivially destructible: a call still running while the process exits reads them
// (driver.h, "Process exit").
constexpr char ISO_CLASS_ORIGIN[] = "ISO 9075";
constexpr char ODBC_SUBCLASS_ORIGIN[] = "ODBC 3.0";
// The SQLSTATEs that ODBC itself defines (subclass origin "ODBC 3.0").
constexpr std::string_view ODBC_SPECIFIC_STATES[] = {
    "01S00", "01S01", "01S02", "01S06", "01S07", "07S01", "08S01", "21S01", "21S02", "25S01", "25S02",
    "25S03", "42S01", "42S02", "42S11", "42S12", "42S21", "42S22", "HY095", "HY097", "HY098", "HY099",
    "HY100", "HY101", "HY105", "HY107", "HY109", "HY110", "HY111", "HYT00", "HYT01", "IM001", "IM002",
    "IM003", "IM004", "IM005", "IM006", "IM007", "IM008", "IM010", "IM011", "IM012"};

bool IsOdbcSpecificState(const std::string& state) {
    return std::find(std::begin(ODBC_SPECIFIC_STATES), std::end(ODBC_SPECIFIC_STATES), state) !=
           std::end(ODBC_SPECIFIC_STATES);
}

// Name of the data source the records belong to (SQL_DIAG_CONNECTION_NAME,
// SQL_DIAG_SERVER_NAME).
constexpr std::string_view kDiagServerName = SQL_INFO_DB_NAME;

template <typename T>
void Answer(GetDiagFieldRequest& request, T value) {
    request.value = std::move(value);
}

// ODBC's rank of a record, from its class: errors first, then the no-data class 02, then the
// warnings of class 01.
int Rank(const std::string& state) {
    if (state[0] == '0' && state[1] == '1') return 2;
    if (state[0] == '0' && state[1] == '2') return 1;
    return 0;
}

// Whether `a` comes before `b`: by rank, then by row number (SQL_ROW_NUMBER_UNKNOWN, then
// SQL_NO_ROW_NUMBER, then the rows from the first), then by column number (unknown, none, then the
// columns from the first). Records that tie keep the order they came in. The rank goes first, across
// rows too, so that the first record is the gravest of the call: a program that reports only the
// first tells its user that a number did not fit, not that another row's text was cut.
bool Precedes(const StatusRecord& a, const StatusRecord& b) {
    const int rankA = Rank(a.sqlState);
    const int rankB = Rank(b.sqlState);
    if (rankA != rankB) return rankA < rankB;
    if (a.rowNumber != b.rowNumber) return a.rowNumber < b.rowNumber;
    return a.columnNumber < b.columnNumber;
}

}  // namespace

void DiagnosticManager::InsertDiagnosticRecord(const std::string& sqlState, const std::string& message,
                                               SQLLEN rowNumber, int32_t columnNumber) {
    StatusRecord record;
    record.rowNumber = rowNumber;
    record.columnNumber = columnNumber;
    // Messages often quote a peer's bytes, which may repeat a secret the
    // request carried: each registered secret is starred (secret_registry.h),
    // outside the area's mutex. The record keeps well-formed UTF-8 so that the
    // narrow and the wide roads give the same readable text.
    std::string scrubbed;
    const auto clean = [&scrubbed](const std::string& text) -> const std::string& {
        return SecretRegistry::Scrub(text, scrubbed) ? scrubbed : text;
    };
    if (sqlState.size() == 5) {
        record.message = ReplaceInvalidUtf8(clean(message));
        record.sqlState = sqlState;
    } else {
        record.message = ReplaceInvalidUtf8(clean(sqlState.empty() ? message : sqlState + ": " + message));
        record.sqlState = "HY000";
    }
    record.classOrigin = ISO_CLASS_ORIGIN;
    record.subclassOrigin = IsOdbcSpecificState(record.sqlState) ? ODBC_SUBCLASS_ORIGIN : ISO_CLASS_ORIGIN;
    std::lock_guard<std::mutex> lock(diagMutex_);
    // Records mostly come in their order (a fetch's by row, and by column within it): the place is
    // found from the end, at once for those.
    auto place = records_.end();
    while (place != records_.begin() && Precedes(record, *(place - 1))) --place;
    records_.insert(place, std::move(record));
    numberOfRecords_ = static_cast<int32_t>(records_.size());
    dirty_.store(true, std::memory_order_release);
}

// The failure line carries the message as far as the application can read it.
static_assert(Logger::kMaxValueBytes == string_converter_detail::KeptCharacters<SQLSMALLINT>(1),
              "the log cuts a value where SQLGetDiagRec cuts a message");

namespace {

// Writes the line of a recorded failure (see RecordFailure).
void LogFailure(const char* where, const char* message, SQLRETURN rc) noexcept {
    Logger& logger = DriverLogger();
    const LogLevel level = rc == SQL_SUCCESS_WITH_INFO ? LogLevel::WARN : LogLevel::ERROR;
    if (!logger.IsLevelEnabled(level)) return;
    try {
        // "DriverExecDirect<char>" as gcc names a function template's instance,
        // "DriverExecDirect" as clang does: the same in every build.
        const std::string_view name(where ? where : "");
        const std::string function(name.substr(0, name.find('<')));
        LogGuarded(level, __FILE__, __LINE__, function.c_str(), "Exception: ", message);
    } catch (...) {
    }
}

}  // namespace

SQLRETURN DiagnosticManager::RecordFailure(const std::exception_ptr& failure, SQLLEN rowNumber, int32_t columnNumber,
                                           bool record, const char* where) noexcept {
    const auto report = [&](const char* state, const char* message, SQLRETURN rc) noexcept {
        LogFailure(where, message, rc);
        if (record) {
            try {
                InsertDiagnosticRecord(state, message, rowNumber, columnNumber);
            } catch (...) {
            }
        }
        return rc;
    };
    // The exception's texts are read while it is being handled.
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const SqlException& e) {
        return report(e.getSqlState().c_str(), e.what(), e.getReturnCode());
    } catch (const std::exception& e) {
        return report("HY000", e.what(), SQL_ERROR);
    } catch (...) {
    }
    return report("HY000", "Unknown exception is thrown.", SQL_ERROR);
}

void DiagnosticManager::ClearFilledArea() {
    std::lock_guard<std::mutex> lock(diagMutex_);
    dynamicFunction_.clear();
    numberOfRecords_ = 0;
    dynamicFunctionCode_ = 0;
    rowCount_ = 0;
    cursorRowCount_ = 0;
    records_.clear();
    dirty_.store(false, std::memory_order_release);
}

SQLRETURN DiagnosticManager::GetDiagnosticInfo(GetDiagFieldRequest& request) {
    LOG_TRACE();
    switch (request.diagIdentifier) {
        case SQL_DIAG_RETURNCODE:
        case SQL_DIAG_NUMBER:
        case SQL_DIAG_ROW_COUNT:
        case SQL_DIAG_DYNAMIC_FUNCTION:
        case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
        case SQL_DIAG_CURSOR_ROW_COUNT: return GetHeaderDiagnosticInfo(request);
        default: return GetRecordDiagnosticInfo(request);
    }
}

SQLRETURN DiagnosticManager::GetHeaderDiagnosticInfo(GetDiagFieldRequest& request) {
    LOG_TRACE();
    const bool statement = request.handleType == SQL_HANDLE_STMT;
    std::lock_guard<std::mutex> lock(diagMutex_);
    switch (request.diagIdentifier) {
        case SQL_DIAG_RETURNCODE:
            Answer(request, static_cast<short>(returnCode_.load(std::memory_order_relaxed)));
            return SQL_SUCCESS;
        case SQL_DIAG_NUMBER: Answer(request, static_cast<int>(numberOfRecords_)); return SQL_SUCCESS;
        case SQL_DIAG_ROW_COUNT:
            if (!statement) return SQL_ERROR;
            Answer(request, static_cast<long>(rowCount_));
            return SQL_SUCCESS;
        case SQL_DIAG_DYNAMIC_FUNCTION:
            if (!statement) return SQL_ERROR;
            Answer(request, dynamicFunction_);
            return SQL_SUCCESS;
        case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
            if (!statement) return SQL_ERROR;
            Answer(request, static_cast<int>(dynamicFunctionCode_));
            return SQL_SUCCESS;
        case SQL_DIAG_CURSOR_ROW_COUNT:
            if (!statement) return SQL_ERROR;
            Answer(request, static_cast<long>(cursorRowCount_));
            return SQL_SUCCESS;
        default: LOG_TRACE("Unknown identifier:", static_cast<int16_t>(request.diagIdentifier)); return SQL_ERROR;
    }
}

SQLRETURN DiagnosticManager::GetRecordDiagnosticInfo(GetDiagFieldRequest& request) {
    LOG_TRACE();
    std::lock_guard<std::mutex> lock(diagMutex_);
    if (numberOfRecords_ < request.recordNumber) return SQL_NO_DATA;
    if (request.recordNumber < 1) return SQL_ERROR;
    if (static_cast<size_t>(request.recordNumber - 1) >= records_.size()) {
        throw std::runtime_error("Diagnostic record size is incorrect.");
    }
    const StatusRecord& record = records_[static_cast<size_t>(request.recordNumber - 1)];
    switch (request.diagIdentifier) {
        case SQL_DIAG_SQLSTATE: Answer(request, record.sqlState); break;
        case SQL_DIAG_NATIVE: Answer(request, static_cast<int>(record.nativeError)); break;
        case SQL_DIAG_MESSAGE_TEXT: Answer(request, record.message); break;
        case SQL_DIAG_CLASS_ORIGIN: Answer(request, record.classOrigin); break;
        case SQL_DIAG_SUBCLASS_ORIGIN: Answer(request, record.subclassOrigin); break;
        case SQL_DIAG_CONNECTION_NAME:
        case SQL_DIAG_SERVER_NAME: Answer(request, std::string(kDiagServerName)); break;
        case SQL_DIAG_ROW_NUMBER: Answer(request, static_cast<long>(record.rowNumber)); break;
        case SQL_DIAG_COLUMN_NUMBER: Answer(request, static_cast<int>(record.columnNumber)); break;
        default: LOG_TRACE("Unknown identifier:", static_cast<int16_t>(request.diagIdentifier)); return SQL_ERROR;
    }
    return SQL_SUCCESS;
}

int32_t DiagnosticManager::GetNumberOfRecords() const {
    std::lock_guard<std::mutex> lock(diagMutex_);
    return numberOfRecords_;
}

int64_t DiagnosticManager::GetRowCount() const {
    std::lock_guard<std::mutex> lock(diagMutex_);
    return rowCount_;
}

int64_t DiagnosticManager::GetCursorRowCount() const {
    std::lock_guard<std::mutex> lock(diagMutex_);
    return cursorRowCount_;
}

void DiagnosticManager::SetRowCounts(int64_t rowCount, int64_t cursorRowCount) {
    std::lock_guard<std::mutex> lock(diagMutex_);
    rowCount_ = rowCount;
    cursorRowCount_ = cursorRowCount;
    dirty_.store(true, std::memory_order_release);
}

bool DiagnosticManager::GetStatusRecord(int recordNumber, StatusRecord& out) const {
    std::lock_guard<std::mutex> lock(diagMutex_);
    if (recordNumber < 1 || static_cast<size_t>(recordNumber) > records_.size()) return false;
    out = records_[static_cast<size_t>(recordNumber - 1)];
    return true;
}

std::vector<StatusRecord> DiagnosticManager::GetStatusRecords() const {
    std::lock_guard<std::mutex> lock(diagMutex_);
    return records_;
}

std::string Base64Encode(const std::string& bytes) {
    const Tav::Utils::ByteBuffer buffer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return Tav::Utils::Base64::Base64().Encode(buffer);
}

std::string Base64Decode(const std::string& text) {
    if (text.size() < 2) return std::string();
    const Tav::Utils::ByteBuffer decoded = Tav::Utils::Base64::Base64().Decode(text);
    return std::string(reinterpret_cast<const char*>(decoded.GetUnderlyingData()), decoded.GetLength());
}

// The diagnostic area of one ODBC handle and the records in it.
//
// Every handle object (OdbcHandle) is its own DiagnosticManager. The dispatch
// wrapper clears the area at the start of a call, adds a record for an
// exception that escapes the operation (RecordFailure, as a fetch does for a
// bound cell or a reader that fails) and stores the call's return code;
// SQLGetDiagRec / SQLGetDiagField read it back without changing it.
//
// Thread safety: the area has its own mutex, so a call on another thread
// (SQLCancel clearing it) never races with one that appends. Every public
// member that reads or writes records takes it; records are handed out as
// copies. The return code is an atomic of its own, and an area that holds
// nothing to clear (the usual case on the fetch path) is cleared without the
// mutex.
#ifndef QUARRY_DRIVER_DIAGNOSTIC_MANAGER_H
#define QUARRY_DRIVER_DIAGNOSTIC_MANAGER_H

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

struct StatusRecord {
    std::string message;
    std::string sqlState;
    std::string classOrigin;
    std::string subclassOrigin;
    int32_t nativeError = 0;
    int32_t columnNumber = SQL_COLUMN_NUMBER_UNKNOWN;
    SQLLEN rowNumber = SQL_ROW_NUMBER_UNKNOWN;
};

// One SQLGetDiagField question and its answer.
struct GetDiagFieldRequest {
    using Value = std::variant<short, int, unsigned int, unsigned long, long, void*, std::string>;

    SQLSMALLINT recordNumber = 0;
    SQLSMALLINT diagIdentifier = 0;
    SQLSMALLINT handleType = 0;
    Value value{static_cast<short>(0)};
};

class DiagnosticManager {
public:
    DiagnosticManager() = default;
    DiagnosticManager(const DiagnosticManager&) = delete;
    DiagnosticManager& operator=(const DiagnosticManager&) = delete;
    ~DiagnosticManager() = default;

    // Adds one record: class origin "ISO 9075", subclass origin "ODBC 3.0"
    // for ODBC's own SQLSTATEs else "ISO 9075", native error 0, row and
    // column -2. The records stay in ODBC's rank: errors before the
    // no-data class 02 before warnings (class 01), then by row number (row
    // unknown first, then no row, then the rows from the first), then by
    // column number; records that tie keep the order they came in, and one
    // that comes in order goes to the end at once. A SQLSTATE that is not
    // five characters becomes "HY000" and its text goes in front of the message, so that every record carries a
    // standard five-character code. Every secret of the process's registry
    // in the message is replaced with "****" (secret_registry.h), then
    // ill-formed UTF-8 is kept as U+FFFD (ReplaceInvalidUtf8).
    void InsertDiagnosticRecord(const std::string& sqlState, const std::string& message) {
        InsertDiagnosticRecord(sqlState, message, SQL_ROW_NUMBER_UNKNOWN, SQL_COLUMN_NUMBER_UNKNOWN);
    }
    // The same for a record about one row of a row set and one of its
    // columns (SQL_DIAG_ROW_NUMBER, SQL_DIAG_COLUMN_NUMBER).
    void InsertDiagnosticRecord(const std::string& sqlState, const std::string& message, SQLLEN rowNumber,
                                int32_t columnNumber);

    // The one way an exception that ends an operation, or the reading of one
    // cell, is reported: a SqlException gives its SQLSTATE, message and
    // return code; any other standard exception "HY000", its text and
    // SQL_ERROR; anything else "HY000", "Unknown exception is thrown." and
    // SQL_ERROR. Writes one line "Exception: <message>" to the driver log,
    // at WARN for a warning (return code SQL_SUCCESS_WITH_INFO: 01S02, 01004,
    // 01S07) and at ERROR otherwise, whose function field is `where`: the
    // place that recorded the failure (the caller's function unless given;
    // the dispatch wrapper gives the ODBC function's), any template
    // arguments left out. The message is cut where SQLGetDiagRec cuts it
    // (Logger::kMaxValueBytes) and escaped as every value of the log. Then
    // appends the record (row and column as given) unless `record` is false
    // (a call that must leave the area as it found it). Returns the return
    // code. Never throws: a record that cannot be stored is lost.
    SQLRETURN RecordFailure(const std::exception_ptr& failure, SQLLEN rowNumber = SQL_ROW_NUMBER_UNKNOWN,
                            int32_t columnNumber = SQL_COLUMN_NUMBER_UNKNOWN, bool record = true,
                            const char* where = __builtin_FUNCTION()) noexcept;

    // Empties the area: no records, every header field 0 or empty. An area
    // that holds nothing to empty (the usual case on the fetch path) costs
    // two plain accesses, without a call.
    void ClearDiagnosticRecords() {
        returnCode_.store(SQL_SUCCESS, std::memory_order_relaxed);
        // A record appended on another thread meanwhile counts as appended
        // after this clear.
        if (dirty_.load(std::memory_order_acquire)) ClearFilledArea();
    }

    // Answer one SQLGetDiagField field into request.value. Return
    // SQL_SUCCESS, SQL_NO_DATA or SQL_ERROR; never change the area. Throw
    // std::runtime_error "Diagnostic record size is incorrect." only when the
    // record count and the record list disagree.
    SQLRETURN GetDiagnosticInfo(GetDiagFieldRequest& request);
    SQLRETURN GetHeaderDiagnosticInfo(GetDiagFieldRequest& request);
    SQLRETURN GetRecordDiagnosticInfo(GetDiagFieldRequest& request);

    // Header fields.
    SQLRETURN GetReturnCode() const { return returnCode_.load(std::memory_order_relaxed); }
    void SetReturnCode(SQLRETURN rc) { returnCode_.store(rc, std::memory_order_relaxed); }
    int32_t GetNumberOfRecords() const;
    int64_t GetRowCount() const;
    int64_t GetCursorRowCount() const;
    // Written by a statement's result fetcher when it is created.
    void SetRowCounts(int64_t rowCount, int64_t cursorRowCount);

    // Copy of record `recordNumber` (1-based); false when there is none.
    bool GetStatusRecord(int recordNumber, StatusRecord& out) const;
    // Copy of all records, in ODBC's rank (InsertDiagnosticRecord).
    std::vector<StatusRecord> GetStatusRecords() const;

private:
    void ClearFilledArea();

    mutable std::mutex diagMutex_;
    // True while the area holds records, row counts or a dynamic function
    // that ClearDiagnosticRecords must empty; written under diagMutex_.
    std::atomic<bool> dirty_{false};
    std::atomic<SQLRETURN> returnCode_{SQL_SUCCESS};
    std::string dynamicFunction_;
    int32_t numberOfRecords_ = 0;
    int32_t dynamicFunctionCode_ = 0;
    int64_t rowCount_ = 0;
    int64_t cursorRowCount_ = 0;
    std::vector<StatusRecord> records_;
};

// Standard Base64 with "=" padding (the SDK's coder).
std::string Base64Encode(const std::string& bytes);
// Decodes Base64 text; a text shorter than two characters gives "".
std::string Base64Decode(const std::string& text);

#endif

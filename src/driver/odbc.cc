// The ANSI ODBC entry points. Each writes its entry line to the driver log
// and hands its arguments to one dispatch function (odbc_api), which lets no
// exception out.
#include <sql.h>
#include <sqlext.h>

#include "logger.h"
#include "odbc_api.h"

// Exposes the driver to the ODBC driver manager as plain C functions and forwards calls to the api
// layer, whose return code goes back unchanged. Text arguments select the SQLCHAR form of a
// dispatch template, older ODBC 2 calls are translated to their handle-based successors, and a few
// calls are answered on the spot with a fixed code. No state is kept here; everything hangs on the
// handles passed in. The macro keeps these symbols visible when the library is built with hidden
// visibility, and C linkage keeps their names unmangled, so they can be looked up by name.
#define QUARRY_EXPORT __attribute__((visibility("default")))

extern "C" {

// Not declared by every driver manager's headers.
SQLRETURN SQL_API SQLCancelHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle);

// An environment has no parent, hence SQL_NULL_HANDLE as input. The cast is needed because a
// pointer to SQLHENV does not convert implicitly to a pointer to SQLHANDLE.
QUARRY_EXPORT SQLRETURN SQL_API SQLAllocEnv(SQLHENV* EnvironmentHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 18, "SQLAllocEnv");
    return api::DriverAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, reinterpret_cast<SQLHANDLE*>(EnvironmentHandle));
}

// ODBC 2 form of allocating a connection; the environment is passed as the parent handle.
QUARRY_EXPORT SQLRETURN SQL_API SQLAllocConnect(SQLHENV EnvironmentHandle, SQLHDBC* ConnectionHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 26, "SQLAllocConnect");
    return api::DriverAllocHandle(SQL_HANDLE_DBC, EnvironmentHandle, reinterpret_cast<SQLHANDLE*>(ConnectionHandle));
}

// ODBC 2 form of allocating a statement, with the connection as parent. It shares its dispatch
// function with SQLAllocHandle, so a change there reaches all four allocation calls.
QUARRY_EXPORT SQLRETURN SQL_API SQLAllocStmt(SQLHDBC ConnectionHandle, SQLHSTMT* StatementHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 35, "SQLAllocStmt");
    return api::DriverAllocHandle(SQL_HANDLE_STMT, ConnectionHandle, reinterpret_cast<SQLHANDLE*>(StatementHandle));
}

// The meaning of InputHandle follows HandleType: an environment for a new connection, a connection
// for a new statement or descriptor.
QUARRY_EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE* OutputHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 45, "SQLAllocHandle");
    return api::DriverAllocHandle(HandleType, InputHandle, OutputHandle);
}

// ODBC treats TargetValue and StrLen_or_Ind as deferred: they are written by later fetches, so the
// application's buffers must outlive this call. A null TargetValue unbinds the column.
QUARRY_EXPORT SQLRETURN SQL_API SQLBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
                                           SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind) {
    LogGuarded(LogLevel::TRACE, __FILE__, 55, "SQLBindCol", "odbc handle", StatementHandle);
    return api::DriverBindColumn(StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind);
}

// The value and length pointers are deferred as well, but are read when the statement is executed.
// What they point to at that moment counts, not what they hold during this call.
QUARRY_EXPORT SQLRETURN SQL_API SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType,
                                                 SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef,
                                                 SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax,
                                                 SQLLEN* pcbValue) {
    LogGuarded(LogLevel::TRACE, __FILE__, 66, "SQLBindParameter", "odbc handle", hstmt);
    return api::DriverBindParameter(hstmt, ipar, fParamType, fCType, fSqlType, cbColDef, ibScale, rgbValue, cbValueMax,
                                    pcbValue);
}

// ODBC lets an application repeat this call, adding attributes each time, until the connection
// string is complete. The string is not put in the entry line, as it can hold credentials.
QUARRY_EXPORT SQLRETURN SQL_API SQLBrowseConnect(SQLHDBC hdbc, SQLCHAR* szConnStrIn, SQLSMALLINT cbConnStrIn,
                                                 SQLCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax,
                                                 SQLSMALLINT* pcbConnStrOut) {
    LogGuarded(LogLevel::TRACE, __FILE__, 81, "SQLBrowseConnect");
    return api::DriverBrowseConnect<SQLCHAR>(hdbc, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax,
                                             pcbConnStrOut);
}

// May arrive from another thread while a call on the same statement is still running, so the
// dispatch function cannot assume that it has the handle to itself.
QUARRY_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT StatementHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 89, "SQLCancel", "odbc handle", StatementHandle);
    return api::DriverCancel(StatementHandle);
}

// Shares DriverCloseCursor with the SQL_CLOSE option of SQLFreeStmt, so a change to that function
// affects both entry points.
QUARRY_EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT StatementHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 96, "SQLCloseCursor", "odbc handle", StatementHandle);
    return api::DriverCloseCursor(StatementHandle);
}

// FieldIdentifier decides whether the answer goes to CharacterAttribute or to NumericAttribute.
// The character buffer is an untyped pointer, so no SQLCHAR template argument can be given; a
// trailing false is passed instead.
QUARRY_EXPORT SQLRETURN SQL_API SQLColAttribute(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                                SQLUSMALLINT FieldIdentifier, SQLPOINTER CharacterAttribute,
                                                SQLSMALLINT BufferLength, SQLSMALLINT* StringLength,
                                                SQLLEN* NumericAttribute) {
    LogGuarded(LogLevel::TRACE, __FILE__, 107, "SQLColAttribute", "odbc handle", StatementHandle);
    return api::DriverColAttribute(StatementHandle, ColumnNumber, FieldIdentifier, CharacterAttribute, BufferLength,
                                   StringLength, NumericAttribute, false);
}

// Each name travels with its own length. Neither is examined here, so null names and the SQL_NTS
// length reach the dispatch function as the application gave them.
QUARRY_EXPORT SQLRETURN SQL_API SQLColumns(SQLHSTMT StatementHandle, SQLCHAR* CatalogName, SQLSMALLINT NameLength1,
                                           SQLCHAR* SchemaName, SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                           SQLSMALLINT NameLength3, SQLCHAR* ColumnName, SQLSMALLINT NameLength4) {
    LogGuarded(LogLevel::TRACE, __FILE__, 121, "SQLColumns", "odbc handle", StatementHandle);
    return api::DriverGetColumns<SQLCHAR>(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName,
                                          NameLength3, ColumnName, NameLength4);
}

// The entry line carries only the function name, so neither the user name nor the authentication
// text is logged at this point. Keep it that way when adding log arguments.
QUARRY_EXPORT SQLRETURN SQL_API SQLConnect(SQLHDBC ConnectionHandle, SQLCHAR* ServerName, SQLSMALLINT NameLength1,
                                           SQLCHAR* UserName, SQLSMALLINT NameLength2, SQLCHAR* Authentication,
                                           SQLSMALLINT NameLength3) {
    LogGuarded(LogLevel::TRACE, __FILE__, 133, "SQLConnect");
    return api::DriverConnect<SQLCHAR>(ConnectionHandle, ServerName, NameLength1, UserName, NameLength2, Authentication,
                                       NameLength3);
}

// Takes two descriptor handles, source first. Swapping them would overwrite the descriptor that is
// meant to be read.
QUARRY_EXPORT SQLRETURN SQL_API SQLCopyDesc(SQLHDESC SourceDescHandle, SQLHDESC TargetDescHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 143, "SQLCopyDesc");
    return api::DriverCopyDesc(SourceDescHandle, TargetDescHandle);
}

// Returns the usual column facts in one call, where SQLColAttribute returns one field at a time.
// BufferLength limits only the name; the other outputs have a fixed size.
QUARRY_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLCHAR* ColumnName,
                                               SQLSMALLINT BufferLength, SQLSMALLINT* NameLength, SQLSMALLINT* DataType,
                                               SQLULEN* ColumnSize, SQLSMALLINT* DecimalDigits, SQLSMALLINT* Nullable) {
    LogGuarded(LogLevel::TRACE, __FILE__, 155, "SQLDescribeCol", "odbc handle", StatementHandle);
    return api::DriverDescribeCol<SQLCHAR>(StatementHandle, ColumnNumber, ColumnName, BufferLength, NameLength,
                                           DataType, ColumnSize, DecimalDigits, Nullable);
}

// Ends the session but does not release the handle; in ODBC the connection handle can connect
// again or be freed afterwards.
QUARRY_EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC ConnectionHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 162, "SQLDisconnect");
    return api::DriverDisconnect(ConnectionHandle);
}

// As in SQLBrowseConnect, the connection string stays out of the entry line. The window handle and
// fDriverCompletion, which in ODBC govern prompting for missing values, are passed on without
// being interpreted here.
QUARRY_EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC hdbc, SQLHWND hwnd, SQLCHAR* szConnStrIn,
                                                 SQLSMALLINT cbConnStrIn, SQLCHAR* szConnStrOut,
                                                 SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut,
                                                 SQLUSMALLINT fDriverCompletion) {
    LogGuarded(LogLevel::TRACE, __FILE__, 176, "SQLDriverConnect");
    return api::DriverDriverConnect<SQLCHAR>(hdbc, hwnd, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax,
                                             pcbConnStrOut, fDriverCompletion);
}

// TextLength is a 32-bit SQLINTEGER, unlike the 16-bit lengths of the catalog functions, so long
// statement texts fit. Narrowing it on the way would cut them off.
QUARRY_EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT StatementHandle, SQLCHAR* StatementText, SQLINTEGER TextLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 187, "SQLExecDirect", "odbc handle", StatementHandle);
    return api::DriverExecDirect<SQLCHAR>(StatementHandle, StatementText, TextLength);
}

// Takes no text because it runs what SQLPrepare stored on the same handle; ODBC requires that call
// to come first.
QUARRY_EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT StatementHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 192, "SQLExecute", "odbc handle", StatementHandle);
    return api::DriverExecute(StatementHandle);
}

// Writes no entry line, unlike most of its neighbours. It is called for each row or rowset, so a
// line here would be repeated throughout a large result.
QUARRY_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT StatementHandle) {
    return api::DriverFetch(StatementHandle);
}

// FetchOffset has a meaning only for some orientations, such as absolute and relative positioning;
// with SQL_FETCH_NEXT ODBC ignores it.
QUARRY_EXPORT SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT StatementHandle, SQLSMALLINT FetchOrientation,
                                               SQLLEN FetchOffset) {
    LogGuarded(LogLevel::TRACE, __FILE__, 207, "SQLFetchScroll", "odbc handle", StatementHandle);
    return api::DriverFetchScroll(StatementHandle, FetchOrientation, FetchOffset);
}

// ODBC 2 predecessor of SQLFetchScroll. The row count and the status array come as arguments here
// instead of through statement attributes, which is why it has a dispatch function of its own.
QUARRY_EXPORT SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT hstmt, SQLUSMALLINT fFetchType, SQLLEN irow, SQLULEN* pcrow,
                                                 SQLUSMALLINT* rgfRowStatus) {
    LogGuarded(LogLevel::TRACE, __FILE__, 218, "SQLExtendedFetch", "odbc handle", hstmt);
    return api::DriverExtendedFetch(hstmt, fFetchType, irow, pcrow, rgfRowStatus);
}

// HandleType must match what Handle really is, since the handle itself is an untyped pointer.
// After a successful call the handle must not be used again.
QUARRY_EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 228, "SQLFreeHandle");
    return api::DriverFreeHandle(HandleType, Handle);
}

// ODBC 2 form: the fixed type SQL_HANDLE_DBC replaces the type argument of SQLFreeHandle.
QUARRY_EXPORT SQLRETURN SQL_API SQLFreeConnect(SQLHDBC ConnectionHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 235, "SQLFreeConnect");
    return api::DriverFreeHandle(SQL_HANDLE_DBC, ConnectionHandle);
}

// Frees the environment through the same path as SQLFreeHandle. ODBC expects the connections
// allocated on it to be freed first.
QUARRY_EXPORT SQLRETURN SQL_API SQLFreeEnv(SQLHENV EnvironmentHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 242, "SQLFreeEnv");
    return api::DriverFreeHandle(SQL_HANDLE_ENV, EnvironmentHandle);
}

// Despite its name, only SQL_DROP frees the statement; the other options keep the handle usable
// and release just the cursor or the bindings.
QUARRY_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT StatementHandle, SQLUSMALLINT Option) {
    LogGuarded(LogLevel::TRACE, __FILE__, 249, "SQLFreeStmt");
    switch (Option) {
        case SQL_CLOSE: return api::DriverCloseCursor(StatementHandle);
        case SQL_DROP: return api::DriverFreeHandle(SQL_HANDLE_STMT, StatementHandle);
        // Column and parameter bindings share one dispatch function, so the option is passed again
        // to tell it which of the two to release.
        case SQL_UNBIND: return api::DriverUnbindParams(StatementHandle, SQL_UNBIND);
        case SQL_RESET_PARAMS: return api::DriverUnbindParams(StatementHandle, SQL_RESET_PARAMS);
        // An unknown option is refused before any dispatch function is called, so the statement is
        // left untouched.
        default:
            LogGuarded(LogLevel::TRACE, __FILE__, 260, "SQLFreeStmt", "Option is not supported:", Option);
            return SQL_ERROR;
    }
}

// Whether Value receives a string or an integer depends on Attribute, so it stays untyped and
// false is passed in place of a character type. BufferLength matters for string attributes.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                  SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 270, "SQLGetConnectAttr");
    return api::DriverGetConnectAttr(ConnectionHandle, Attribute, Value, BufferLength, StringLength, false);
}

// Cursor names are always text, so the SQLCHAR template form applies. NameLength lets the
// application find out how large its buffer has to be.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetCursorName(SQLHSTMT StatementHandle, SQLCHAR* CursorName,
                                                 SQLSMALLINT BufferLength, SQLSMALLINT* NameLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 282, "SQLGetCursorName", "odbc handle", StatementHandle);
    return api::DriverGetCursorName<SQLCHAR>(StatementHandle, CursorName, BufferLength, NameLength);
}

// Also without an entry line, because it can run for every cell of a result. ODBC allows repeated
// calls on one column to read a long value in pieces, so successive calls with equal arguments can
// return different data.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
                                           SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind) {
    return api::DriverGetData(StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind);
}

// RecNumber 0 addresses the descriptor header and numbers from 1 its records. The field decides
// the type behind Value, hence the untyped pointer and the trailing false.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetDescField(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                                SQLSMALLINT FieldIdentifier, SQLPOINTER Value, SQLINTEGER BufferLength,
                                                SQLINTEGER* StringLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 303, "SQLGetDescField");
    return api::DriverGetDescField(DescriptorHandle, RecNumber, FieldIdentifier, Value, BufferLength, StringLength,
                                   false);
}

// Reads several fields of one descriptor record together. Name is the only text among them, and it
// is what makes the SQLCHAR form necessary.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLCHAR* Name,
                                              SQLSMALLINT BufferLength, SQLSMALLINT* StringLength, SQLSMALLINT* Type,
                                              SQLSMALLINT* SubType, SQLLEN* Length, SQLSMALLINT* Precision,
                                              SQLSMALLINT* Scale, SQLSMALLINT* Nullable) {
    LogGuarded(LogLevel::TRACE, __FILE__, 318, "SQLGetDescRec");
    return api::DriverGetDescRec<SQLCHAR>(DescriptorHandle, RecNumber, Name, BufferLength, StringLength, Type, SubType,
                                          Length, Precision, Scale, Nullable);
}

// Works on any handle type, so HandleType has to travel with the handle. DiagInfo receives text or
// a number depending on DiagIdentifier.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber,
                                                SQLSMALLINT DiagIdentifier, SQLPOINTER DiagInfo,
                                                SQLSMALLINT BufferLength, SQLSMALLINT* StringLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 329, "SQLGetDiagField");
    return api::DriverGetDiagField(HandleType, Handle, RecNumber, DiagIdentifier, DiagInfo, BufferLength, StringLength,
                                   false);
}

// Applications call this after another function has failed, usually with RecNumber counting up
// from 1 until SQL_NO_DATA. Sqlstate needs room for five characters and the terminating null.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber,
                                              SQLCHAR* Sqlstate, SQLINTEGER* NativeError, SQLCHAR* MessageText,
                                              SQLSMALLINT BufferLength, SQLSMALLINT* TextLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 340, "SQLGetDiagRec");
    return api::DriverGetDiagRec<SQLCHAR>(HandleType, Handle, RecNumber, Sqlstate, NativeError, MessageText,
                                          BufferLength, TextLength);
}

// Unlike the connection variant, the environment dispatch function takes no trailing flag.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                              SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 350, "SQLGetEnvAttr");
    return api::DriverGetEnvAttr(EnvironmentHandle, Attribute, Value, BufferLength, StringLength);
}

// Supported may point to one value or to a whole array: the special ids that ask for all functions
// make ODBC write 100 or 250 elements. FunctionId therefore decides how much memory the caller
// must provide. No entry line is written.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetFunctions(SQLHDBC ConnectionHandle, SQLUSMALLINT FunctionId,
                                                SQLUSMALLINT* Supported) {
    return api::DriverGetFunctions(ConnectionHandle, FunctionId, Supported);
}

// InfoType determines whether InfoValue receives text, a 16-bit or a 32-bit value, so the pointer
// must not be read or written before that type is known.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC ConnectionHandle, SQLUSMALLINT InfoType, SQLPOINTER InfoValue,
                                           SQLSMALLINT BufferLength, SQLSMALLINT* StringLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 369, "SQLGetInfo");
    return api::DriverGetInfo(ConnectionHandle, InfoType, InfoValue, BufferLength, StringLength, false);
}

// Leads to the result that TypeInfoFetcher describes: a type code without rows there yields an
// empty result and not an error.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT StatementHandle, SQLSMALLINT DataType) {
    LogGuarded(LogLevel::TRACE, __FILE__, 378, "SQLGetTypeInfo", "odbc handle", StatementHandle);
    return api::DriverGetTypeInfo(StatementHandle, DataType);
}

// In ODBC this moves to the next result of a batch and returns SQL_NO_DATA when there is none; the
// dispatch function decides which applies.
QUARRY_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT hstmt) {
    LogGuarded(LogLevel::TRACE, __FILE__, 383, "SQLMoreResults");
    return api::DriverGetMoreResults(hstmt);
}

// Needs a connection but no statement, because the text is only translated and not run. Input and
// output lengths are both 32-bit, as for SQLExecDirect.
QUARRY_EXPORT SQLRETURN SQL_API SQLNativeSql(SQLHDBC hdbc, SQLCHAR* szSqlStrIn, SQLINTEGER cbSqlStrIn,
                                             SQLCHAR* szSqlStr, SQLINTEGER cbSqlStrMax, SQLINTEGER* pcbSqlStr) {
    LogGuarded(LogLevel::TRACE, __FILE__, 393, "SQLNativeSql");
    return api::DriverNativeSql<SQLCHAR>(hdbc, szSqlStrIn, cbSqlStrIn, szSqlStr, cbSqlStrMax, pcbSqlStr);
}

// Asks for the number of parameter markers in the statement, which ODBC makes available once the
// statement has been prepared.
QUARRY_EXPORT SQLRETURN SQL_API SQLNumParams(SQLHSTMT hstmt, SQLSMALLINT* pcpar) {
    LogGuarded(LogLevel::TRACE, __FILE__, 400, "SQLNumParams");
    return api::DriverNumParams(hstmt, pcpar);
}

// By ODBC convention a count of 0 means that the statement produces no result set, which is how
// applications tell a query from other statements.
QUARRY_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT* ColumnCount) {
    LogGuarded(LogLevel::TRACE, __FILE__, 407, "SQLNumResultCols", "odbc handle", StatementHandle);
    return api::DriverNumResultCols(StatementHandle, ColumnCount);
}

// Stores the statement for SQLExecute. Parameters may be bound before or after this call, as long
// as that happens before execution.
QUARRY_EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT StatementHandle, SQLCHAR* StatementText, SQLINTEGER TextLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 416, "SQLPrepare", "odbc handle", StatementHandle);
    return api::DriverPrepare<SQLCHAR>(StatementHandle, StatementText, TextLength);
}

// RowCount is a pointer-sized SQLLEN, so it must not be written through a 32-bit pointer on a
// 64-bit platform.
QUARRY_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT StatementHandle, SQLLEN* RowCount) {
    LogGuarded(LogLevel::TRACE, __FILE__, 424, "SQLRowCount", "odbc handle", StatementHandle);
    return api::DriverGetRowCount(StatementHandle, RowCount);
}

// Value is either an integer carried in the pointer itself or the address of a string, depending
// on Attribute. It must therefore not be dereferenced before the attribute is known.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                  SQLINTEGER StringLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 433, "SQLSetConnectAttr");
    return api::DriverSetConnectAttr(ConnectionHandle, Attribute, Value, StringLength, false);
}

// Counterpart of SQLGetCursorName. The name is input only, so there is a length but no output
// size.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetCursorName(SQLHSTMT StatementHandle, SQLCHAR* CursorName,
                                                 SQLSMALLINT NameLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 443, "SQLSetCursorName", "odbc handle", StatementHandle);
    return api::DriverSetCursorName<SQLCHAR>(StatementHandle, CursorName, NameLength);
}

// Value can carry an integer, a string or a deferred buffer address, according to FieldIdentifier,
// so it is forwarded untouched together with the trailing false.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetDescField(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                                SQLSMALLINT FieldIdentifier, SQLPOINTER Value,
                                                SQLINTEGER BufferLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 453, "SQLSetDescField");
    return api::DriverSetDescField(DescriptorHandle, RecNumber, FieldIdentifier, Value, BufferLength, false);
}

// Data, StringLength and Indicator are deferred addresses in ODBC and are used during later
// fetches or executions. The call has no text argument, so its dispatch function is not a
// template.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLSMALLINT Type,
                                              SQLSMALLINT SubType, SQLLEN Length, SQLSMALLINT Precision,
                                              SQLSMALLINT Scale, SQLPOINTER Data, SQLLEN* StringLength,
                                              SQLLEN* Indicator) {
    LogGuarded(LogLevel::TRACE, __FILE__, 465, "SQLSetDescRec");
    return api::DriverSetDescRec(DescriptorHandle, RecNumber, Type, SubType, Length, Precision, Scale, Data,
                                 StringLength, Indicator);
}

// This is where an ODBC application declares its version through SQL_ATTR_ODBC_VERSION, which it
// has to do before allocating a connection. The version decides, among other things, which column
// names the metadata results carry.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                              SQLINTEGER StringLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 476, "SQLSetEnvAttr");
    return api::DriverSetEnvAttr(EnvironmentHandle, Attribute, Value, StringLength);
}

// As for connection attributes, Value may be a number stored in the pointer. StringLength has a
// meaning only when the attribute takes a string or a buffer.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT StatementHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                               SQLINTEGER StringLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 486, "SQLSetStmtAttr");
    return api::DriverSetStmtAttr(StatementHandle, Attribute, Value, StringLength);
}

// Reads back what SQLSetStmtAttr set. Besides numbers, the answer can be a descriptor handle, so
// Value must point to enough room for a pointer.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT StatementHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                               SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 496, "SQLGetStmtAttr");
    return api::DriverGetStmtAttr(StatementHandle, Attribute, Value, BufferLength, StringLength);
}

// One entry point with several kinds of result: TableTypesFetcher answers the special request for
// the table types, TablesFetcher the general case. The arguments decide which, so they go on
// exactly as received.
QUARRY_EXPORT SQLRETURN SQL_API SQLTables(SQLHSTMT StatementHandle, SQLCHAR* CatalogName, SQLSMALLINT NameLength1,
                                          SQLCHAR* SchemaName, SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                          SQLSMALLINT NameLength3, SQLCHAR* TableType, SQLSMALLINT NameLength4) {
    LogGuarded(LogLevel::TRACE, __FILE__, 509, "SQLTables", "odbc handle", StatementHandle);
    return api::DriverGetTables<SQLCHAR>(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName,
                                         NameLength3, TableType, NameLength4);
}

// Generalises SQLCancel to other handle types. The separate declaration at the top gives it C
// linkage even where the system headers lack it, and its signature must stay identical to this
// one.
QUARRY_EXPORT SQLRETURN SQL_API SQLCancelHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle) {
    LogGuarded(LogLevel::TRACE, __FILE__, 518, "SQLCancelHandle");
    return api::DriverCancelHandle(HandleType, InputHandle);
}

// With SQLPutData this forms the loop for values supplied during execution: the call returns
// SQL_NEED_DATA and sets Value to identify the parameter whose data is wanted next.
QUARRY_EXPORT SQLRETURN SQL_API SQLParamData(SQLHSTMT StatementHandle, SQLPOINTER* Value) {
    LogGuarded(LogLevel::TRACE, __FILE__, 528, "SQLParamData", "odbc handle", StatementHandle);
    return api::DriverGetParamData(StatementHandle, Value);
}

// Sends one piece of the parameter that SQLParamData last announced. It may be called several
// times for long text or binary values, so the order of the calls is the order of the data.
QUARRY_EXPORT SQLRETURN SQL_API SQLPutData(SQLHSTMT StatementHandle, SQLPOINTER Data, SQLLEN StrLen_or_Ind) {
    LogGuarded(LogLevel::TRACE, __FILE__, 536, "SQLPutData", "odbc handle", StatementHandle);
    return api::DriverPutParamData(StatementHandle, Data, StrLen_or_Ind);
}

// Positioned operations end here: no argument is looked at, no dispatch function is called and the
// result is always SQL_ERROR.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetPos(SQLHSTMT hstmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption,
                                          SQLUSMALLINT fLock) {
    LogGuarded(LogLevel::TRACE, __FILE__, 544, "SQLSetPos", "Not implemented.");
    return SQL_ERROR;
}

// Unique and Reserved are forwarded like the names, although the resulting StatisticsFetcher gives
// the same empty result whatever they hold.
QUARRY_EXPORT SQLRETURN SQL_API SQLStatistics(SQLHSTMT StatementHandle, SQLCHAR* CatalogName, SQLSMALLINT NameLength1,
                                              SQLCHAR* SchemaName, SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                              SQLSMALLINT NameLength3, SQLUSMALLINT Unique, SQLUSMALLINT Reserved) {
    LogGuarded(LogLevel::TRACE, __FILE__, 553, "SQLStatistics", "odbc handle", StatementHandle);
    return api::DriverGetStatistics<SQLCHAR>(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2,
                                             TableName, NameLength3, Unique, Reserved);
}

// Goes straight to the dispatch function, without the entry line that the other key function,
// SQLForeignKeys, writes.
QUARRY_EXPORT SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT hstmt, SQLCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                               SQLCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLCHAR* szTableName,
                                               SQLSMALLINT cbTableName) {
    return api::DriverGetPrimaryKeys<SQLCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                              szTableName, cbTableName);
}

// Two complete sets of names are passed, the primary-key table first and the foreign-key table
// second. All twelve share two types, so the compiler would not notice if the sets were swapped.
QUARRY_EXPORT SQLRETURN SQL_API SQLForeignKeys(SQLHSTMT hstmt, SQLCHAR* szPkCatalogName, SQLSMALLINT cbPkCatalogName,
                                               SQLCHAR* szPkSchemaName, SQLSMALLINT cbPkSchemaName,
                                               SQLCHAR* szPkTableName, SQLSMALLINT cbPkTableName,
                                               SQLCHAR* szFkCatalogName, SQLSMALLINT cbFkCatalogName,
                                               SQLCHAR* szFkSchemaName, SQLSMALLINT cbFkSchemaName,
                                               SQLCHAR* szFkTableName, SQLSMALLINT cbFkTableName) {
    LogGuarded(LogLevel::TRACE, __FILE__, 584, "SQLForeignKeys");
    return api::DriverGetForeignKeys<SQLCHAR>(hstmt, szPkCatalogName, cbPkCatalogName, szPkSchemaName, cbPkSchemaName,
                                              szPkTableName, cbPkTableName, szFkCatalogName, cbFkCatalogName,
                                              szFkSchemaName, cbFkSchemaName, szFkTableName, cbFkTableName);
}

// The third name is a procedure name, in the position that the table functions use for the table.
QUARRY_EXPORT SQLRETURN SQL_API SQLProcedures(SQLHSTMT hstmt, SQLCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                              SQLCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLCHAR* szProcName,
                                              SQLSMALLINT cbProcName) {
    LogGuarded(LogLevel::TRACE, __FILE__, 598, "SQLProcedures", "odbc handle", hstmt);
    return api::DriverGetProcedures<SQLCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                             szProcName, cbProcName);
}

// The only privilege call with a fourth name, which narrows the request to columns;
// SQLTablePrivileges stops at the table.
QUARRY_EXPORT SQLRETURN SQL_API SQLColumnPrivileges(SQLHSTMT hstmt, SQLCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                                    SQLCHAR* szSchemaName, SQLSMALLINT cbSchemaName,
                                                    SQLCHAR* szTableName, SQLSMALLINT cbTableName,
                                                    SQLCHAR* szColumnName, SQLSMALLINT cbColumnName) {
    LogGuarded(LogLevel::TRACE, __FILE__, 612, "SQLColumnPrivileges", "odbc handle", hstmt);
    return api::DriverGetColumnPrivileges<SQLCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                                   szTableName, cbTableName, szColumnName, cbColumnName);
}

// TablePrivilegesFetcher supplies the result: its column names follow the ODBC version and its row
// set is empty.
QUARRY_EXPORT SQLRETURN SQL_API SQLTablePrivileges(SQLHSTMT hstmt, SQLCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                                   SQLCHAR* szSchemaName, SQLSMALLINT cbSchemaName,
                                                   SQLCHAR* szTableName, SQLSMALLINT cbTableName) {
    LogGuarded(LogLevel::TRACE, __FILE__, 625, "SQLTablePrivileges", "odbc handle", hstmt);
    return api::DriverGetTablePrivileges<SQLCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                                  szTableName, cbTableName);
}

// IdentifierType comes before the names while Scope and Nullable follow them. All three are
// SQLUSMALLINT, so a wrong order would compile without complaint.
QUARRY_EXPORT SQLRETURN SQL_API SQLSpecialColumns(SQLHSTMT StatementHandle, SQLUSMALLINT IdentifierType,
                                                  SQLCHAR* CatalogName, SQLSMALLINT NameLength1, SQLCHAR* SchemaName,
                                                  SQLSMALLINT NameLength2, SQLCHAR* TableName, SQLSMALLINT NameLength3,
                                                  SQLUSMALLINT Scope, SQLUSMALLINT Nullable) {
    LogGuarded(LogLevel::TRACE, __FILE__, 637, "SQLSpecialColumns", "odbc handle", StatementHandle);
    return api::DriverGetSpecialColumns<SQLCHAR>(StatementHandle, IdentifierType, CatalogName, NameLength1, SchemaName,
                                                 NameLength2, TableName, NameLength3, Scope, Nullable);
}

// Takes the same kinds of names as SQLProcedures plus a column name; every name keeps its own
// length beside it.
QUARRY_EXPORT SQLRETURN SQL_API SQLProcedureColumns(SQLHSTMT hstmt, SQLCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                                    SQLCHAR* szSchemaName, SQLSMALLINT cbSchemaName,
                                                    SQLCHAR* szProcName, SQLSMALLINT cbProcName, SQLCHAR* szColumnName,
                                                    SQLSMALLINT cbColumnName) {
    LogGuarded(LogLevel::TRACE, __FILE__, 651, "SQLProcedureColumns", "odbc handle", hstmt);
    return api::DriverGetProcedureColumns<SQLCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                                   szProcName, cbProcName, szColumnName, cbColumnName);
}

// Ends no transaction: commit and rollback alike return SQL_SUCCESS without looking at the handle.
// An application that commits as a matter of routine can go on, but a rollback undoes nothing.
QUARRY_EXPORT SQLRETURN SQL_API SQLEndTran(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT CompletionType) {
    LogGuarded(LogLevel::TRACE, __FILE__, 666, "SQLEndTran", "Not supported by Corvane Quarry!");
    return SQL_SUCCESS;
}

// Refuses every request, and the four output arguments stay unwritten, so a caller must check the
// return code before reading them. The parameter type has to come from the application itself.
QUARRY_EXPORT SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT* pfSqlType,
                                                 SQLULEN* pcbParamDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable) {
    LogGuarded(LogLevel::TRACE, __FILE__, 676, "SQLDescribeParam", "Not supported by Corvane Quarry!");
    return SQL_ERROR;
}

}  // extern "C"

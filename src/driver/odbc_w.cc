// The wide ODBC entry points (SQLWCHAR is wchar_t, UTF-32). The driver
// manager sends ANSI applications here too, so these are the main road.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include "logger.h"
#include "odbc_api.h"

// Default visibility keeps these symbols in the library's dynamic symbol table even when it is
// built with hidden visibility. The driver manager looks up a driver's functions by name, so an
// entry point that lost this mark, or the C linkage below that stops name mangling, could not be
// found.
#define QUARRY_EXPORT __attribute__((visibility("default")))

extern "C" {

// The three strings come as pointer and length pairs, each length in characters or SQL_NTS for
// zero-terminated text, and go down as they came. The explicit SQLWCHAR picks the wide
// instantiation of a dispatch template, the pattern here for calls whose text arguments have a
// character type.
QUARRY_EXPORT SQLRETURN SQL_API SQLConnectW(SQLHDBC hdbc, SQLWCHAR* szDSN, SQLSMALLINT cbDSN, SQLWCHAR* szUID,
                                            SQLSMALLINT cbUID, SQLWCHAR* szAuthStr, SQLSMALLINT cbAuthStr) {
    // The message names the call alone. szAuthStr carries the password, so its text must not be
    // added here.
    LogGuarded(LogLevel::TRACE, __FILE__, 19, "SQLConnectW");
    return api::DriverConnect<SQLWCHAR>(hdbc, szDSN, cbDSN, szUID, cbUID, szAuthStr, cbAuthStr);
}

// fDriverCompletion tells whether the user may be prompted and hwnd is the parent window for that.
// ODBC counts both connection string lengths in characters, so a cbConnStrOutMax of 1024 describes
// 4096 bytes of four-byte SQLWCHAR.
QUARRY_EXPORT SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC hdbc, SQLHWND hwnd, SQLWCHAR* szConnStrIn,
                                                  SQLSMALLINT cbConnStrIn, SQLWCHAR* szConnStrOut,
                                                  SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut,
                                                  SQLUSMALLINT fDriverCompletion) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 35, "SQLDriverConnectW", "Processing database connection request");
    return api::DriverDriverConnect<SQLWCHAR>(hdbc, hwnd, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax,
                                              pcbConnStrOut, fDriverCompletion);
}

// Browsing takes several calls on one handle: ODBC lets the driver answer SQL_NEED_DATA and name
// the missing attributes in szConnStrOut. The return code therefore goes back to the application
// unchanged.
QUARRY_EXPORT SQLRETURN SQL_API SQLBrowseConnectW(SQLHDBC hdbc, SQLWCHAR* szConnStrIn, SQLSMALLINT cbConnStrIn,
                                                  SQLWCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax,
                                                  SQLSMALLINT* pcbConnStrOut) {
    LogGuarded(LogLevel::TRACE, __FILE__, 49, "SQLBrowseConnectW");
    // Only the handle and the lengths are logged, since a connection string may hold a password. A
    // length of -3 in this message is SQL_NTS, not an error.
    LogGuarded(LogLevel::TRACE, __FILE__, 51, "SQLBrowseConnectW", "SQLBrowseConnectW called with handle: ", hdbc,
               ", connection_len: ", cbConnStrIn, ", connection_out_len: ", cbConnStrOutMax);
    return api::DriverBrowseConnect<SQLWCHAR>(hdbc, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax,
                                              pcbConnStrOut);
}

// rgbInfoValue is untyped because fInfoType decides whether text or a number is written. There is
// no character type to choose a template by, so the last argument, true, asks for wide text. ODBC
// gives cbInfoValueMax in bytes: room for 64 characters is 256.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetInfoW(SQLHDBC hdbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                                            SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) {
    return api::DriverGetInfo(hdbc, fInfoType, rgbInfoValue, cbInfoValueMax, pcbInfoValue, true);
}

// iField decides whether the answer is text for pCharAttr or a number for pNumAttr, so both
// targets are passed on. cbCharAttrMax is in bytes, and true again marks the text as wide.
QUARRY_EXPORT SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT hstmt, SQLUSMALLINT iCol, SQLUSMALLINT iField,
                                                 SQLPOINTER pCharAttr, SQLSMALLINT cbCharAttrMax,
                                                 SQLSMALLINT* pcbCharAttr, SQLLEN* pNumAttr) {
    return api::DriverColAttribute(hstmt, iCol, iField, pCharAttr, cbCharAttrMax, pcbCharAttr, pNumAttr, true);
}

// In catalog calls a null name and an empty name mean different things to ODBC: no restriction,
// and objects without such a name. Pointers and lengths are therefore passed on without being
// normalised here.
QUARRY_EXPORT SQLRETURN SQL_API SQLColumnsW(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                            SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName,
                                            SQLSMALLINT cbTableName, SQLWCHAR* szColumnName, SQLSMALLINT cbColumnName) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 90, "SQLColumnsW", "odbc handle", hstmt);
    return api::DriverGetColumns<SQLWCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szTableName,
                                           cbTableName, szColumnName, cbColumnName);
}

// cbColNameMax counts characters, whereas SQLColAttributeW takes bytes for the same column name: a
// buffer of 128 characters is 128 here and 512 there.
QUARRY_EXPORT SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLWCHAR* szColName,
                                                SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName,
                                                SQLSMALLINT* pfSqlType, SQLULEN* pcbColDef, SQLSMALLINT* pibScale,
                                                SQLSMALLINT* pfNullable) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 104, "SQLDescribeColW", "odbc handle", hstmt);
    return api::DriverDescribeCol<SQLWCHAR>(hstmt, icol, szColName, cbColNameMax, pcbColName, pfSqlType, pcbColDef,
                                            pibScale, pfNullable);
}

// The length is a 32-bit SQLINTEGER, unlike the 16-bit lengths of names, because statement text
// may well exceed 32767 characters.
QUARRY_EXPORT SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT hstmt, SQLWCHAR* szSqlStr, SQLINTEGER cbSqlStr) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 115, "SQLExecDirectW", "odbc handle", hstmt);
    return api::DriverExecDirect<SQLWCHAR>(hstmt, szSqlStr, cbSqlStr);
}

// An attribute may be an integer, a pointer or text, so the buffer is untyped and the wide flag
// stands in for a template argument. cbValueMax is in bytes when the value is text.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue,
                                                   SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) {
    LogGuarded(LogLevel::TRACE, __FILE__, 124, "SQLGetConnectAttrW");
    return api::DriverGetConnectAttr(hdbc, fAttribute, rgbValue, cbValueMax, pcbValue, true);
}

// The name is pure text, so this is a template call, and cbCursorMax counts characters.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetCursorNameW(SQLHSTMT hstmt, SQLWCHAR* szCursor, SQLSMALLINT cbCursorMax,
                                                  SQLSMALLINT* pcbCursor) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 136, "SQLGetCursorNameW", "odbc handle", hstmt);
    return api::DriverGetCursorName<SQLWCHAR>(hstmt, szCursor, cbCursorMax, pcbCursor);
}

// The type of the value follows from iField, hence the untyped buffer with its size in bytes and
// the wide flag. ODBC's header fields do not depend on iRecord.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetDescFieldW(SQLHDESC hdesc, SQLSMALLINT iRecord, SQLSMALLINT iField,
                                                 SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) {
    LogGuarded(LogLevel::TRACE, __FILE__, 148, "SQLGetDescFieldW");
    return api::DriverGetDescField(hdesc, iRecord, iField, rgbValue, cbValueMax, pcbValue, true);
}

// Reads a fixed set of fields in one call, unlike SQLGetDescFieldW. The name is the one text among
// them, which is why this goes through the template and cbNameMax counts characters.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetDescRecW(SQLHDESC hdesc, SQLSMALLINT iRecord, SQLWCHAR* szName,
                                               SQLSMALLINT cbNameMax, SQLSMALLINT* pcbName, SQLSMALLINT* pfType,
                                               SQLSMALLINT* pfSubType, SQLLEN* pLength, SQLSMALLINT* pPrecision,
                                               SQLSMALLINT* pScale, SQLSMALLINT* pNullable) {
    LogGuarded(LogLevel::TRACE, __FILE__, 163, "SQLGetDescRecW");
    return api::DriverGetDescRec<SQLWCHAR>(hdesc, iRecord, szName, cbNameMax, pcbName, pfType, pfSubType, pLength,
                                           pPrecision, pScale, pNullable);
}

// fHandleType has to match the handle, because it alone says what kind of object the untyped
// pointer refers to. The size of the untyped buffer is in bytes.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT fHandleType, SQLHANDLE handle, SQLSMALLINT iRecord,
                                                 SQLSMALLINT fDiagField, SQLPOINTER rgbDiagInfo,
                                                 SQLSMALLINT cbDiagInfoMax, SQLSMALLINT* pcbDiagInfo) {
    LogGuarded(LogLevel::TRACE, __FILE__, 177, "SQLGetDiagFieldW");
    return api::DriverGetDiagField(fHandleType, handle, iRecord, fDiagField, rgbDiagInfo, cbDiagInfoMax, pcbDiagInfo,
                                   true);
}

// szSqlState has no length argument: ODBC fixes it at five characters and a terminator, so the
// caller must provide six SQLWCHAR, or 24 bytes. Applications call this with rising record numbers
// until SQL_NO_DATA comes back.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT fHandleType, SQLHANDLE handle, SQLSMALLINT iRecord,
                                               SQLWCHAR* szSqlState, SQLINTEGER* pfNativeError, SQLWCHAR* szErrorMsg,
                                               SQLSMALLINT cbErrorMsgMax, SQLSMALLINT* pcbErrorMsg) {
    LogGuarded(LogLevel::TRACE, __FILE__, 190, "SQLGetDiagRecW");
    return api::DriverGetDiagRec<SQLWCHAR>(fHandleType, handle, iRecord, szSqlState, pfNativeError, szErrorMsg,
                                           cbErrorMsgMax, pcbErrorMsg);
}

// There is no text among the arguments, so the call needs neither a template argument nor a wide
// flag.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT StatementHandle, SQLSMALLINT DataType) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 200, "SQLGetTypeInfoW", "odbc handle", StatementHandle);
    return api::DriverGetTypeInfo(StatementHandle, DataType);
}

// Input and output have separate lengths, both in characters. The translated text can be longer
// than the input, so a caller cannot size szSqlStr from cbSqlStrIn.
QUARRY_EXPORT SQLRETURN SQL_API SQLNativeSqlW(SQLHDBC hdbc, SQLWCHAR* szSqlStrIn, SQLINTEGER cbSqlStrIn,
                                              SQLWCHAR* szSqlStr, SQLINTEGER cbSqlStrMax, SQLINTEGER* pcbSqlStr) {
    LogGuarded(LogLevel::TRACE, __FILE__, 211, "SQLNativeSqlW");
    return api::DriverNativeSql<SQLWCHAR>(hdbc, szSqlStrIn, cbSqlStrIn, szSqlStr, cbSqlStrMax, pcbSqlStr);
}

// Takes the same text and length as SQLExecDirectW, but goes to the dispatch function that leaves
// execution to a later call.
QUARRY_EXPORT SQLRETURN SQL_API SQLPrepareW(SQLHSTMT hstmt, SQLWCHAR* szSqlStr, SQLINTEGER cbSqlStr) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 222, "SQLPrepareW", "odbc handle", hstmt);
    return api::DriverPrepare<SQLWCHAR>(hstmt, szSqlStr, cbSqlStr);
}

// For integer attributes ODBC carries the number in rgbValue itself, so the pointer must not be
// dereferenced here. cbValue has a meaning for text, in bytes, or is SQL_NTS.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue,
                                                   SQLINTEGER cbValue) {
    LogGuarded(LogLevel::TRACE, __FILE__, 231, "SQLSetConnectAttrW", "Setting connection attribute");
    return api::DriverSetConnectAttr(hdbc, fAttribute, rgbValue, cbValue, true);
}

// cbCursor is in characters or SQL_NTS, as for the other typed strings.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetCursorNameW(SQLHSTMT hstmt, SQLWCHAR* szCursor, SQLSMALLINT cbCursor) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 240, "SQLSetCursorNameW", "odbc handle", hstmt);
    return api::DriverSetCursorName<SQLWCHAR>(hstmt, szCursor, cbCursor);
}

// Value may be a number held in the pointer, an address to keep, or wide text, depending on
// FieldIdentifier. It is handed on unread, with true marking possible text as wide.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetDescFieldW(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                                 SQLSMALLINT FieldIdentifier, SQLPOINTER Value,
                                                 SQLINTEGER BufferLength) {
    LogGuarded(LogLevel::TRACE, __FILE__, 248, "SQLSetDescFieldW");
    return api::DriverSetDescField(DescriptorHandle, RecNumber, FieldIdentifier, Value, BufferLength, true);
}

// ODBC's own statement attributes are integers and pointers rather than text, so this call passes
// no wide flag, unlike SQLSetConnectAttrW.
QUARRY_EXPORT SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT hstmt, SQLINTEGER fAttribute, SQLPOINTER rgbValue,
                                                SQLINTEGER cbValueMax) {
    return api::DriverSetStmtAttr(hstmt, fAttribute, rgbValue, cbValueMax);
}

// The counterpart of SQLSetStmtAttrW, likewise without a wide flag.
QUARRY_EXPORT SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT hstmt, SQLINTEGER fAttribute, SQLPOINTER rgbValue,
                                                SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) {
    return api::DriverGetStmtAttr(hstmt, fAttribute, rgbValue, cbValueMax, pcbValue);
}

// szTableType may list several types, as in 'TABLE','VIEW'. The list goes down as one string and
// is not split here.
QUARRY_EXPORT SQLRETURN SQL_API SQLTablesW(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                           SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName,
                                           SQLSMALLINT cbTableName, SQLWCHAR* szTableType, SQLSMALLINT cbTableType) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 281, "SQLTablesW", "odbc handle", hstmt);
    return api::DriverGetTables<SQLWCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName, szTableName,
                                          cbTableName, szTableType, cbTableType);
}

// fUnique and fAccuracy have the same type, so the compiler would not notice if the two were
// swapped in this call.
QUARRY_EXPORT SQLRETURN SQL_API SQLStatisticsW(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                               SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName,
                                               SQLSMALLINT cbTableName, SQLUSMALLINT fUnique, SQLUSMALLINT fAccuracy) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 292, "SQLStatisticsW", "odbc handle", hstmt);
    return api::DriverGetStatistics<SQLWCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                              szTableName, cbTableName, fUnique, fAccuracy);
}

// Takes catalog, schema and table but no column pattern, since the answer is the key columns of
// one table.
QUARRY_EXPORT SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                                SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName,
                                                SQLSMALLINT cbTableName) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 303, "SQLPrimaryKeysW", "odbc handle", hstmt);
    return api::DriverGetPrimaryKeys<SQLWCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                               szTableName, cbTableName);
}

// The primary key table's three names come first and the foreign key table's three after them. All
// six pairs have the same types, so exchanging the two groups would compile and reverse the
// direction of the question.
QUARRY_EXPORT SQLRETURN SQL_API SQLForeignKeysW(SQLHSTMT hstmt, SQLWCHAR* szPkCatalogName, SQLSMALLINT cbPkCatalogName,
                                                SQLWCHAR* szPkSchemaName, SQLSMALLINT cbPkSchemaName,
                                                SQLWCHAR* szPkTableName, SQLSMALLINT cbPkTableName,
                                                SQLWCHAR* szFkCatalogName, SQLSMALLINT cbFkCatalogName,
                                                SQLWCHAR* szFkSchemaName, SQLSMALLINT cbFkSchemaName,
                                                SQLWCHAR* szFkTableName, SQLSMALLINT cbFkTableName) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 315, "SQLForeignKeysW", "odbc handle", hstmt);
    return api::DriverGetForeignKeys<SQLWCHAR>(hstmt, szPkCatalogName, cbPkCatalogName, szPkSchemaName, cbPkSchemaName,
                                               szPkTableName, cbPkTableName, szFkCatalogName, cbFkCatalogName,
                                               szFkSchemaName, cbFkSchemaName, szFkTableName, cbFkTableName);
}

// The table name may be a search pattern in ODBC, so it is passed on as text without being
// resolved to one table.
QUARRY_EXPORT SQLRETURN SQL_API SQLTablePrivilegesW(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                                    SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName,
                                                    SQLWCHAR* szTableName, SQLSMALLINT cbTableName) {
    return api::DriverGetTablePrivileges<SQLWCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                                   szTableName, cbTableName);
}

// fColType stands before the names, while fScope and fNullable follow them. All three share one
// type, so their order must be kept by hand.
QUARRY_EXPORT SQLRETURN SQL_API SQLSpecialColumnsW(SQLHSTMT hstmt, SQLUSMALLINT fColType, SQLWCHAR* szCatalogName,
                                                   SQLSMALLINT cbCatalogName, SQLWCHAR* szSchemaName,
                                                   SQLSMALLINT cbSchemaName, SQLWCHAR* szTableName,
                                                   SQLSMALLINT cbTableName, SQLUSMALLINT fScope,
                                                   SQLUSMALLINT fNullable) {
    return api::DriverGetSpecialColumns<SQLWCHAR>(hstmt, fColType, szCatalogName, cbCatalogName, szSchemaName,
                                                  cbSchemaName, szTableName, cbTableName, fScope, fNullable);
}

// Has the shape of SQLColumnsW, with a procedure name in place of the table name.
QUARRY_EXPORT SQLRETURN SQL_API SQLProcedureColumnsW(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                                     SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName,
                                                     SQLWCHAR* szProcName, SQLSMALLINT cbProcName,
                                                     SQLWCHAR* szColumnName, SQLSMALLINT cbColumnName) {
    LogGuarded(LogLevel::TRACE, __FILE__, 351, "SQLProcedureColumnsW");
    return api::DriverGetProcedureColumns<SQLWCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                                    szProcName, cbProcName, szColumnName, cbColumnName);
}

// Unlike SQLProcedureColumnsW, it ends with the procedure name and has no column pair.
QUARRY_EXPORT SQLRETURN SQL_API SQLProceduresW(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                               SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName, SQLWCHAR* szProcName,
                                               SQLSMALLINT cbProcName) {
    return api::DriverGetProcedures<SQLWCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                              szProcName, cbProcName);
}

// Adds a column name to the arguments of SQLTablePrivilegesW and goes to a separate dispatch
// function.
QUARRY_EXPORT SQLRETURN SQL_API SQLColumnPrivilegesW(SQLHSTMT hstmt, SQLWCHAR* szCatalogName, SQLSMALLINT cbCatalogName,
                                                     SQLWCHAR* szSchemaName, SQLSMALLINT cbSchemaName,
                                                     SQLWCHAR* szTableName, SQLSMALLINT cbTableName,
                                                     SQLWCHAR* szColumnName, SQLSMALLINT cbColumnName) {
    LogGuarded(LogLevel::DEBUG, __FILE__, 377, "SQLColumnPrivilegesW", "odbc handle", hstmt);
    return api::DriverGetColumnPrivileges<SQLWCHAR>(hstmt, szCatalogName, cbCatalogName, szSchemaName, cbSchemaName,
                                                    szTableName, cbTableName, szColumnName, cbColumnName);
}

}  // extern "C"

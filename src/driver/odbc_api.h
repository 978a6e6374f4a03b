// Dispatch functions behind the exported ODBC entry points.
//
// Each one builds one operation, runs it on the handle through the dispatch
// wrapper (Driver::call: handle check, diagnostics, exception mapping) and
// returns the ODBC return code; none lets an exception out. Text-taking
// functions are templates over the application's character type: unsigned
// char (ANSI, UTF-8 bytes) or wchar_t (wide, UTF-32); functions whose text
// travels through an untyped pointer take a trailing `wide` flag instead.
#ifndef QUARRY_DRIVER_ODBC_API_H
#define QUARRY_DRIVER_ODBC_API_H

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

namespace api {

// Handles.
SQLRETURN DriverAllocHandle(SQLSMALLINT handleType, SQLHANDLE inputHandle, SQLHANDLE* outputHandle);
// Takes no parent handle because the driver itself owns the environments. The value handed back is
// the new object's own address, which is also its key in the handle registry.
SQLRETURN DriverAllocEnv(SQLHANDLE* outputHandle);
// The Connection constructor copies the ODBC version it is given into its settings, so the
// environment's version should be set before a connection is allocated from it.
SQLRETURN DriverAllocCon(SQLHANDLE environment, SQLHANDLE* outputHandle);
// Connection::allocateStatement tests that the connection is open twice, before it builds the
// statement and again as the statement enters the table. A disconnect that starts in between
// therefore still gives 08003, and the new statement is destroyed instead of outliving that
// disconnect.
SQLRETURN DriverAllocStmt(SQLHANDLE connection, SQLHANDLE* outputHandle);
// The descriptor made here is an explicit one, so no statement shares its ownership: it stays in
// the connection's table until it is freed or the connection is disconnected. On a connection that
// is not open the answer is 08003.
SQLRETURN DriverAllocDesc(SQLHANDLE connection, SQLHANDLE* outputHandle);
// Freeing may wait for another thread's call inside the handle to end, so this must not be reached
// with any handle lock held; builds with assertions abort if one is.
SQLRETURN DriverFreeHandle(SQLSMALLINT handleType, SQLHANDLE handle);
template <typename H>
SQLRETURN DriverFreeHandles(SQLHANDLE handle, SQLSMALLINT handleType);
SQLRETURN DriverCancel(SQLHANDLE statement);
SQLRETURN DriverCancelHandle(SQLSMALLINT handleType, SQLHANDLE handle);

// Environment and connection.
SQLRETURN DriverGetEnvAttr(SQLHENV environment, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                           SQLINTEGER* stringLength);
SQLRETURN DriverSetEnvAttr(SQLHENV environment, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength);
// In Connection::EstablishConnection a plain connect skips the check for missing parameters and
// builds no output string; those steps belong to the other two ways of connecting. A connection
// that is already open gives 08002, since its statements still use the current client.
template <typename C>
SQLRETURN DriverConnect(SQLHDBC connection, C* serverName, SQLSMALLINT serverNameLength, C* userName,
                        SQLSMALLINT userNameLength, C* authentication, SQLSMALLINT authenticationLength);
// No dialog can be shown, so driverCompletion only decides when to give up: SQL_DRIVER_PROMPT
// always fails, SQL_DRIVER_NOPROMPT goes on without checking, and other values fail only if a
// required parameter is missing. The connection string is merged into the settings before this
// decision, so a refused attempt leaves its values there.
template <typename C>
SQLRETURN DriverDriverConnect(SQLHDBC connection, SQLHWND window, C* inConnectionString, SQLSMALLINT inLength,
                              C* outConnectionString, SQLSMALLINT bufferLength, SQLSMALLINT* outLength,
                              SQLUSMALLINT driverCompletion);
// Works in rounds. Each call merges its string into the same connection settings; while a required
// parameter is missing the call returns SQL_NEED_DATA with an output string naming what is
// missing. Once nothing is missing, the same call connects and returns the completed connection
// string.
template <typename C>
SQLRETURN DriverBrowseConnect(SQLHDBC connection, C* inConnectionString, SQLSMALLINT inLength, C* outConnectionString,
                              SQLSMALLINT bufferLength, SQLSMALLINT* outLength);
// Rewrites ODBC escape sequences under the connection's mutex and runs nothing, so it waits while
// a connect on the same handle is under way. Lengths are SQLINTEGER because SQL text can exceed
// the 32767 that SQLSMALLINT holds.
template <typename C>
SQLRETURN DriverNativeSql(SQLHDBC connection, C* inText, SQLINTEGER inLength, C* outText, SQLINTEGER bufferLength,
                          SQLINTEGER* outLength);
// Releases statements, then descriptors, then empties the settings and the client, which running
// calls may still read. With two disconnects at once, the first to finish releasing lowers the
// count from 2 to 1 and waits; the second lowers it to 0, empties the connection and wakes the
// first. The attribute store is not cleared, so attributes other than the catalog, which
// connecting sets again, carry over to a later connect.
SQLRETURN DriverDisconnect(SQLHDBC connection);
// The caller must size the output by functionId: one element for a single function, but a whole
// array for SQL_API_ALL_FUNCTIONS (100 elements) or SQL_API_ODBC3_ALL_FUNCTIONS (250).
SQLRETURN DriverGetFunctions(SQLHDBC connection, SQLUSMALLINT functionId, SQLUSMALLINT* supported);
// The infoType decides whether value receives text or a number. By the ODBC standard, text lengths
// through an untyped pointer count bytes even when wide: with 4-byte characters, a 40-byte buffer
// holds 9 and the terminator.
SQLRETURN DriverGetInfo(SQLHDBC connection, SQLUSMALLINT infoType, SQLPOINTER value, SQLSMALLINT bufferLength,
                        SQLSMALLINT* stringLength, bool wide);
// Integer attributes arrive in the pointer value itself and are not dereferenced. A catalog is
// stored both as an attribute and as the Catalog setting, because connecting overwrites the
// attribute from the setting; with the attribute alone, a catalog chosen before connecting would
// be lost. Login timeout, packet size and the cursor library option give SQL_ERROR once connected.
SQLRETURN DriverSetConnectAttr(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength,
                               bool wide);
// SQL_ATTR_CONNECTION_DEAD is worked out from the client at the time of the call, not read from
// the store, so a connection that was never opened also reports SQL_CD_TRUE.
SQLRETURN DriverGetConnectAttr(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                               SQLINTEGER* stringLength, bool wide);

// Statements.
template <typename C>
SQLRETURN DriverExecDirect(SQLHSTMT statement, C* text, SQLINTEGER textLength);
template <typename C>
SQLRETURN DriverPrepare(SQLHSTMT statement, C* text, SQLINTEGER textLength);
SQLRETURN DriverExecute(SQLHSTMT statement);
// By the ODBC standard, value receives the pointer the application bound for the parameter that
// needs data next, which serves as its token. The application then sends the data with one or more
// put calls and calls this again to move on.
SQLRETURN DriverGetParamData(SQLHSTMT statement, SQLPOINTER* value);
SQLRETURN DriverPutParamData(SQLHSTMT statement, SQLPOINTER data, SQLLEN lengthOrIndicator);
SQLRETURN DriverFetch(SQLHSTMT statement);
SQLRETURN DriverFetchScroll(SQLHSTMT statement, SQLSMALLINT orientation, SQLLEN offset);
// Row count and row statuses go to these arguments, not to the buffers set as statement
// attributes; rowStatus needs one element for each row of the rowset.
SQLRETURN DriverExtendedFetch(SQLHSTMT statement, SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* rowCount,
                              SQLUSMALLINT* rowStatus);
SQLRETURN DriverGetData(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                        SQLLEN bufferLength, SQLLEN* strLenOrInd);
// Binding only records the addresses. Later fetches write through them, so both buffers must stay
// valid until the column is unbound or bound again.
SQLRETURN DriverBindColumn(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                           SQLLEN bufferLength, SQLLEN* strLenOrInd);
// The value and its length are read at execution, not here, so the application may change them
// between executions but must keep the buffers alive.
SQLRETURN DriverBindParameter(SQLHSTMT statement, SQLUSMALLINT parameter, SQLSMALLINT inputOutputType,
                              SQLSMALLINT valueType, SQLSMALLINT parameterType, SQLULEN columnSize,
                              SQLSMALLINT decimalDigits, SQLPOINTER value, SQLLEN bufferLength, SQLLEN* strLenOrInd);
SQLRETURN DriverUnbindParams(SQLHSTMT statement, SQLUSMALLINT option);
SQLRETURN DriverCloseCursor(SQLHSTMT statement);
SQLRETURN DriverNumResultCols(SQLHSTMT statement, SQLSMALLINT* count);
SQLRETURN DriverNumParams(SQLHSTMT statement, SQLSMALLINT* count);
SQLRETURN DriverGetRowCount(SQLHSTMT statement, SQLLEN* count);
template <typename C>
SQLRETURN DriverDescribeCol(SQLHSTMT statement, SQLUSMALLINT column, C* name, SQLSMALLINT bufferLength,
                            SQLSMALLINT* nameLength, SQLSMALLINT* dataType, SQLULEN* columnSize,
                            SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable);
// The field decides which output is used: text goes to characterAttr with its length in
// stringLength, numbers go to numericAttr.
SQLRETURN DriverColAttribute(SQLHSTMT statement, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER characterAttr,
                             SQLSMALLINT bufferLength, SQLSMALLINT* stringLength, SQLLEN* numericAttr, bool wide);
SQLRETURN DriverGetTypeInfo(SQLHSTMT statement, SQLSMALLINT dataType);
SQLRETURN DriverGetMoreResults(SQLHSTMT statement);
SQLRETURN DriverSetStmtAttr(SQLHSTMT statement, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength);
SQLRETURN DriverGetStmtAttr(SQLHSTMT statement, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                            SQLINTEGER* stringLength);
template <typename C>
SQLRETURN DriverGetCursorName(SQLHSTMT statement, C* name, SQLSMALLINT bufferLength, SQLSMALLINT* nameLength);
template <typename C>
SQLRETURN DriverSetCursorName(SQLHSTMT statement, C* name, SQLSMALLINT nameLength);

// Catalog functions.
template <typename C>
SQLRETURN DriverGetTables(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                          SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength, C* tableType,
                          SQLSMALLINT tableTypeLength);
template <typename C>
SQLRETURN DriverGetColumns(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                           SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength, C* column,
                           SQLSMALLINT columnLength);
template <typename C>
SQLRETURN DriverGetStatistics(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                              SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength, SQLUSMALLINT unique,
                              SQLUSMALLINT reserved);
template <typename C>
SQLRETURN DriverGetPrimaryKeys(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                               SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength);
// By the ODBC standard, the table that is named sets the direction: with only the primary key
// table, the result lists the keys elsewhere that refer to it; with only the foreign key table,
// the keys it holds.
template <typename C>
SQLRETURN DriverGetForeignKeys(SQLHSTMT statement, C* pkCatalog, SQLSMALLINT pkCatalogLength, C* pkSchema,
                               SQLSMALLINT pkSchemaLength, C* pkTable, SQLSMALLINT pkTableLength, C* fkCatalog,
                               SQLSMALLINT fkCatalogLength, C* fkSchema, SQLSMALLINT fkSchemaLength, C* fkTable,
                               SQLSMALLINT fkTableLength);
template <typename C>
SQLRETURN DriverGetColumnPrivileges(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                                    SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength, C* column,
                                    SQLSMALLINT columnLength);
template <typename C>
SQLRETURN DriverGetTablePrivileges(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                                   SQLSMALLINT schemaLength, C* table, SQLSMALLINT tableLength);
template <typename C>
SQLRETURN DriverGetSpecialColumns(SQLHSTMT statement, SQLUSMALLINT identifierType, C* catalog,
                                  SQLSMALLINT catalogLength, C* schema, SQLSMALLINT schemaLength, C* table,
                                  SQLSMALLINT tableLength, SQLUSMALLINT scope, SQLUSMALLINT nullable);
template <typename C>
SQLRETURN DriverGetProcedures(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                              SQLSMALLINT schemaLength, C* procedure, SQLSMALLINT procedureLength);
template <typename C>
SQLRETURN DriverGetProcedureColumns(SQLHSTMT statement, C* catalog, SQLSMALLINT catalogLength, C* schema,
                                    SQLSMALLINT schemaLength, C* procedure, SQLSMALLINT procedureLength, C* column,
                                    SQLSMALLINT columnLength);

// Descriptors.
template <typename C>
SQLRETURN DriverGetDescRec(SQLHDESC descriptor, SQLSMALLINT recordNumber, C* name, SQLSMALLINT bufferLength,
                           SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLSMALLINT* subtype, SQLLEN* length,
                           SQLSMALLINT* precision, SQLSMALLINT* scale, SQLSMALLINT* nullable);
SQLRETURN DriverGetDescField(SQLHDESC descriptor, SQLSMALLINT recordNumber, SQLSMALLINT field, SQLPOINTER value,
                             SQLINTEGER bufferLength, SQLINTEGER* stringLength, bool wide);
SQLRETURN DriverSetDescField(SQLHDESC descriptor, SQLSMALLINT recordNumber, SQLSMALLINT field, SQLPOINTER value,
                             SQLINTEGER bufferLength, bool wide);
// The data, length and indicator pointers are deferred like those of a binding: they must stay
// valid for as long as the record uses them.
SQLRETURN DriverSetDescRec(SQLHDESC descriptor, SQLSMALLINT recordNumber, SQLSMALLINT type, SQLSMALLINT subtype,
                           SQLLEN length, SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data,
                           SQLLEN* octetLength, SQLLEN* indicator);
// Runs on the source (its diagnostics and return code). A target that is
// a descriptor loses its earlier records with every copy, and a refused copy
// (HY016, HY007, HY024) leaves its record on the target too. A target that
// is no descriptor answers SQL_ERROR with no record.
SQLRETURN DriverCopyDesc(SQLHDESC source, SQLHDESC target);

// Diagnostics.
template <typename C>
SQLRETURN DriverGetDiagRec(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recordNumber, C* sqlState,
                           SQLINTEGER* nativeError, C* messageText, SQLSMALLINT bufferLength, SQLSMALLINT* textLength);
// Status records count from 1, and record 0 addresses the header fields. The records live in the
// handle object itself, so they must be read before another call on that handle replaces them.
SQLRETURN DriverGetDiagField(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recordNumber,
                             SQLSMALLINT diagIdentifier, SQLPOINTER diagInfo, SQLSMALLINT bufferLength,
                             SQLSMALLINT* stringLength, bool wide);

// The function-support answers of SQLGetFunctions, all derived from one
// table of the functions the driver really implements.
bool IsFunctionSupported(SQLUSMALLINT functionId);

}  // namespace api

#endif

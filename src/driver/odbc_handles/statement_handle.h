// Statement: the ODBC statement handle.
//
// Placeholder until statements land: a statement can be allocated from a
// connection, is registered as a handle and can be freed; every operation
// throws SqlException "HYC00" "Optional feature not implemented". The method
// names are the ones the ODBC boundary (odbc_api) calls.
#ifndef QUARRY_DRIVER_ODBC_HANDLES_STATEMENT_HANDLE_H
#define QUARRY_DRIVER_ODBC_HANDLES_STATEMENT_HANDLE_H

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "odbc_handle.h"
#include "odbc_handles/odbc_attributes.h"
#include "odbc_requests.h"

class Connection;

// SQLBindCol arguments.
struct BindColumnRequest {
    SQLUSMALLINT columnNumber = 0;
    SQLSMALLINT targetType = 0;
    SQLPOINTER targetValue = nullptr;
    SQLLEN bufferLength = 0;
    SQLLEN* strLenOrInd = nullptr;
};

// SQLBindParameter arguments.
struct BindParamRequest {
    SQLUSMALLINT parameterNumber = 0;
    SQLSMALLINT inputOutputType = 0;
    SQLSMALLINT valueType = 0;
    SQLSMALLINT parameterType = 0;
    SQLSMALLINT decimalDigits = 0;
    SQLULEN columnSize = 0;
    SQLLEN bufferLength = 0;
    SQLPOINTER parameterValue = nullptr;
    SQLLEN* strLenOrInd = nullptr;
};

class Statement : public OdbcHandle {
public:
    // Registers the new handle in the driver's handle registry.
    explicit Statement(Connection& connection);
    // Unregisters the handle. Never throws.
    ~Statement() override;
    // Asks the connection to destroy this statement.
    void DeallocateSelf() override;

    Connection& GetConnection() { return connection_; }
    // The statement's attribute store (SQL_ATTR_METADATA_ID is always held).
    OdbcAttributes& GetStatementAttributes() { return attributes_; }
    // Identifier of the query last submitted ("" before any), read under the
    // statement's mutex.
    std::string GetQueryExecutionId();

    SQLRETURN ExecuteQuery(const std::string& query);
    SQLRETURN PrepareQuery(const std::string& query, bool skipMetadata);
    SQLRETURN SubmitQuery();
    SQLRETURN GetExecutionParamData(SQLPOINTER* value);
    SQLRETURN PutExecutionParamData(SQLPOINTER data, SQLLEN lengthOrIndicator);
    SQLRETURN FetchNextRowScroll(SQLSMALLINT orientation, SQLLEN offset);
    SQLRETURN FetchNextRowExtended(SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* rowCount,
                                   SQLUSMALLINT* rowStatus);
    SQLRETURN GetColumnData(SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target, SQLLEN bufferLength,
                            SQLLEN* strLenOrInd);
    SQLRETURN BindColumn(const BindColumnRequest& request);
    SQLRETURN BindParameter(const BindParamRequest& request);
    SQLRETURN UnbindParameters(SQLUSMALLINT option);
    SQLRETURN GetColumnsCount(SQLSMALLINT* count);
    SQLRETURN GetParamsCount(SQLSMALLINT* count);
    SQLRETURN GetRowCount(SQLLEN* count);
    template <typename CharT>
    SQLRETURN DescribeColumn(SQLUSMALLINT column, CharT* name, SQLSMALLINT bufferLength, SQLSMALLINT* nameLength,
                             SQLSMALLINT* dataType, SQLULEN* columnSize, SQLSMALLINT* decimalDigits,
                             SQLSMALLINT* nullable);
    SQLRETURN GetColumnAttribute(GetDescFieldRequest& request);
    void GetAttributes(GetOdbcAttributeRequest& request);
    SQLRETURN SetAttributes(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength);
    SQLRETURN RetrieveTypeInfo(SQLSMALLINT dataType);
    SQLRETURN MoveToNextResult();
    void ResetFetcher();
    SQLRETURN CancelProcessing();
    std::string GetCursorName();
    void SetCursorName(const std::string& name);

    SQLRETURN RetrieveTables(const std::string& catalog, const std::string& schema, const std::string& table,
                             const std::string& tableType);
    SQLRETURN RetrieveColumns(const std::string& catalog, const std::string& schema, const std::string& table,
                              const std::string& column);
    SQLRETURN RetrieveStatistics(const std::string& catalog, const std::string& schema, const std::string& table,
                                 SQLUSMALLINT unique, SQLUSMALLINT reserved);
    SQLRETURN RetrievePrimaryKeys(const std::string& catalog, const std::string& schema, const std::string& table);
    SQLRETURN RetrieveForeignKeys(const std::string& pkCatalog, const std::string& pkSchema,
                                  const std::string& pkTable, const std::string& fkCatalog,
                                  const std::string& fkSchema, const std::string& fkTable);
    SQLRETURN RetrieveColumnPrivileges(const std::string& catalog, const std::string& schema,
                                       const std::string& table, const std::string& column);
    SQLRETURN RetrieveTablePrivileges(const std::string& catalog, const std::string& schema,
                                      const std::string& table);
    SQLRETURN RetrieveSpecialColumns(SQLSMALLINT& identifierType, const std::string& catalog,
                                     const std::string& schema, const std::string& table, SQLSMALLINT& scope,
                                     SQLSMALLINT& nullable);
    SQLRETURN RetrieveProcedures(const std::string& catalog, const std::string& schema,
                                 const std::string& procedure);
    SQLRETURN RetrieveProcedureColumns(const std::string& catalog, const std::string& schema,
                                       const std::string& procedure, const std::string& column);

private:
    [[noreturn]] static void NotImplemented();

    std::mutex mutex_;
    Connection& connection_;
    OdbcAttributes attributes_;
};

#endif

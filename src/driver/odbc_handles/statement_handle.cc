#include "odbc_handles/statement_handle.h"

#include "driver.h"
#include "logger.h"

#include "odbc_handles/connection_handle.h"

Statement::Statement(Connection& connection) : connection_(connection) {
    LOG_INFO("Creating new ODBC Statement handle");
    attributes_.SetAttribute(SQL_ATTR_METADATA_ID, static_cast<unsigned long>(SQL_FALSE));
    Driver::instance().RegisterHandle(*this);
}

Statement::~Statement() {
    LOG_DEBUG("Destroying ODBC Statement with handle ID: ", GetHandle(), " - performing cleanup");
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        Driver::instance().UnregisterHandle(*this);
        LOG_INFO("Statement handle successfully unregistered and destroyed");
    } catch (const std::exception& e) {
        LOG_ERROR("Exception occurred during statement destruction: ", e.what(), " - Handle ID: ", GetHandle());
    } catch (...) {
        LOG_ERROR("Unknown exception occurred during statement destruction - Handle ID: ", GetHandle());
    }
}

void Statement::DeallocateSelf() {
    connection_.deallocateStatement(GetHandle());
    LOG_INFO("Statement handle deallocation completed successfully");
}

void Statement::NotImplemented() { THROW_SQL_EXCEPTION("Optional feature not implemented", "HYC00", SQL_ERROR); }

std::string Statement::GetQueryExecutionId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::string();
}

SQLRETURN Statement::ExecuteQuery(const std::string&) { NotImplemented(); }
SQLRETURN Statement::PrepareQuery(const std::string&, bool) { NotImplemented(); }
SQLRETURN Statement::SubmitQuery() { NotImplemented(); }
SQLRETURN Statement::GetExecutionParamData(SQLPOINTER*) { NotImplemented(); }
SQLRETURN Statement::PutExecutionParamData(SQLPOINTER, SQLLEN) { NotImplemented(); }
SQLRETURN Statement::FetchNextRowScroll(SQLSMALLINT, SQLLEN) { NotImplemented(); }
SQLRETURN Statement::FetchNextRowExtended(SQLUSMALLINT, SQLLEN, SQLULEN*, SQLUSMALLINT*) { NotImplemented(); }
SQLRETURN Statement::GetColumnData(SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) { NotImplemented(); }
SQLRETURN Statement::BindColumn(const BindColumnRequest&) { NotImplemented(); }
SQLRETURN Statement::BindParameter(const BindParamRequest&) { NotImplemented(); }
SQLRETURN Statement::UnbindParameters(SQLUSMALLINT) { NotImplemented(); }
SQLRETURN Statement::GetColumnsCount(SQLSMALLINT*) { NotImplemented(); }
SQLRETURN Statement::GetParamsCount(SQLSMALLINT*) { NotImplemented(); }
SQLRETURN Statement::GetRowCount(SQLLEN*) { NotImplemented(); }

template <typename CharT>
SQLRETURN Statement::DescribeColumn(SQLUSMALLINT, CharT*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*, SQLULEN*,
                                    SQLSMALLINT*, SQLSMALLINT*) {
    NotImplemented();
}
template SQLRETURN Statement::DescribeColumn<unsigned char>(SQLUSMALLINT, unsigned char*, SQLSMALLINT,
                                                            SQLSMALLINT*, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*,
                                                            SQLSMALLINT*);
template SQLRETURN Statement::DescribeColumn<wchar_t>(SQLUSMALLINT, wchar_t*, SQLSMALLINT, SQLSMALLINT*,
                                                      SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);

SQLRETURN Statement::GetColumnAttribute(GetDescFieldRequest&) { NotImplemented(); }
void Statement::GetAttributes(GetOdbcAttributeRequest&) { NotImplemented(); }
SQLRETURN Statement::SetAttributes(SQLINTEGER, SQLPOINTER, SQLINTEGER) { NotImplemented(); }
SQLRETURN Statement::RetrieveTypeInfo(SQLSMALLINT) { NotImplemented(); }
SQLRETURN Statement::MoveToNextResult() { NotImplemented(); }
void Statement::ResetFetcher() { NotImplemented(); }
SQLRETURN Statement::CancelProcessing() { NotImplemented(); }
std::string Statement::GetCursorName() { NotImplemented(); }
void Statement::SetCursorName(const std::string&) { NotImplemented(); }
SQLRETURN Statement::RetrieveTables(const std::string&, const std::string&, const std::string&,
                                    const std::string&) {
    NotImplemented();
}
SQLRETURN Statement::RetrieveColumns(const std::string&, const std::string&, const std::string&,
                                     const std::string&) {
    NotImplemented();
}
SQLRETURN Statement::RetrieveStatistics(const std::string&, const std::string&, const std::string&, SQLUSMALLINT,
                                        SQLUSMALLINT) {
    NotImplemented();
}
SQLRETURN Statement::RetrievePrimaryKeys(const std::string&, const std::string&, const std::string&) {
    NotImplemented();
}
SQLRETURN Statement::RetrieveForeignKeys(const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&, const std::string&) {
    NotImplemented();
}
SQLRETURN Statement::RetrieveColumnPrivileges(const std::string&, const std::string&, const std::string&,
                                              const std::string&) {
    NotImplemented();
}
SQLRETURN Statement::RetrieveTablePrivileges(const std::string&, const std::string&, const std::string&) {
    NotImplemented();
}
SQLRETURN Statement::RetrieveSpecialColumns(SQLSMALLINT&, const std::string&, const std::string&,
                                            const std::string&, SQLSMALLINT&, SQLSMALLINT&) {
    NotImplemented();
}
SQLRETURN Statement::RetrieveProcedures(const std::string&, const std::string&, const std::string&) {
    NotImplemented();
}
SQLRETURN Statement::RetrieveProcedureColumns(const std::string&, const std::string&, const std::string&,
                                              const std::string&) {
    NotImplemented();
}

// The empty result of SQLTablePrivileges.
#include "metadata_fetcher/table_privileges_fetcher.h"

#include "logger.h"

// Answers SQLTablePrivileges with the standard columns and an empty row set. Construction runs two
// steps in turn, first the cursor reset and then the column declaration, and neither asks the
// client for anything. Whatever either step throws is logged and passed on with its original type,
// so the object exists only when both have succeeded.
TablePrivilegesFetcher::TablePrivilegesFetcher(QuarryClient& client, const ConnectionSettings& settings,
                                               QueryContext& context, const MetadataParameters& parameters,
                                               Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LOG_DEBUG("Initializing TablePrivilegesFetcher");
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
        LOG_INFO("TablePrivilegesFetcher initialization completed successfully");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize TablePrivilegesFetcher:", e.what());
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during TablePrivilegesFetcher initialization");
        throw;
    }
}

void TablePrivilegesFetcher::PrepareDataSourceResultSet() {
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    ResetRowCursor();
}

void TablePrivilegesFetcher::InitializeDataSourceMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    // Only the first two names depend on the ODBC version: TABLE_CAT and TABLE_SCHEM here are
    // TABLE_QUALIFIER and TABLE_OWNER in the list below. The positions agree in both.
    static const std::array<C, 7> column_ids_v3 = {
        C::TABLE_CAT, C::TABLE_SCHEM, C::TABLE_NAME, C::GRANTOR, C::GRANTEE, C::PRIVILEGE, C::IS_GRANTABLE,
    };
    static const std::array<C, 7> column_ids_v2 = {
        C::TABLE_QUALIFIER, C::TABLE_OWNER, C::TABLE_NAME, C::GRANTOR, C::GRANTEE, C::PRIVILEGE, C::IS_GRANTABLE,
    };
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    // The test singles out ODBC 2; every other version value falls through to the ODBC 3 names.
    // SIZE_ serves only the log text, while the arrays carry their own length.
    if (odbcVersion_ == SQL_OV_ODBC2) {
        LOG_DEBUG("Using SQL_OV_ODBC2 column layout with", SQL_TABLE_PRIVILEGES::SIZE_,
                  "columns for TablePrivileges metadata");
        InitializeMetadata(column_ids_v2);
    } else {
        LOG_DEBUG("Using", odbcVersion_, "column layout with", SQL_TABLE_PRIVILEGES::SIZE_,
                  "columns for TablePrivileges metadata");
        InitializeMetadata(column_ids_v3);
    }
    LOG_TRACE("TablePrivileges metadata initialization completed");
}

// The empty result of SQLColumnPrivileges.
#include "metadata_fetcher/column_privileges_fetcher.h"

#include "logger.h"

ColumnPrivilegesFetcher::ColumnPrivilegesFetcher(QuarryClient& client, const ConnectionSettings& settings,
                                                 QueryContext& context, const MetadataParameters& parameters,
                                                 Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LOG_DEBUG("Initializing ColumnPrivilegesFetcher");
    // The handlers only log. A bare throw passes on the same exception object with its dynamic
    // type, so callers can still catch the specific class.
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
        LOG_INFO("ColumnPrivilegesFetcher initialization completed successfully");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize ColumnPrivilegesFetcher:", e.what());
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during ColumnPrivilegesFetcher initialization");
        throw;
    }
}

// Adds nothing to rows_ and makes no service call, so the arguments have no effect on the row
// count. The cursor is still reset, as in the readers that do list rows.
void ColumnPrivilegesFetcher::PrepareDataSourceResultSet() {
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    ResetRowCursor();
}

void ColumnPrivilegesFetcher::InitializeDataSourceMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    // Array order is the column order of the result. The two layouts differ only in their first
    // two entries, where ODBC 2 has TABLE_QUALIFIER and TABLE_OWNER for TABLE_CAT and TABLE_SCHEM.
    static const std::array<C, 8> column_ids_v3 = {
        C::TABLE_CAT, C::TABLE_SCHEM, C::TABLE_NAME, C::COLUMN_NAME,
        C::GRANTOR,   C::GRANTEE,     C::PRIVILEGE,  C::IS_GRANTABLE,
    };
    static const std::array<C, 8> column_ids_v2 = {
        C::TABLE_QUALIFIER, C::TABLE_OWNER, C::TABLE_NAME, C::COLUMN_NAME,
        C::GRANTOR,         C::GRANTEE,     C::PRIVILEGE,  C::IS_GRANTABLE,
    };
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    // Every version value other than SQL_OV_ODBC2 gets the ODBC 3 layout.
    if (odbcVersion_ == SQL_OV_ODBC2) {
        LOG_DEBUG("Using SQL_OV_ODBC2 column layout with", SQL_COLUMN_PRIVILEGES::SIZE_,
                  "columns for ColumnPrivileges metadata");
        InitializeMetadata(column_ids_v2);
    } else {
        LOG_DEBUG("Using", odbcVersion_, "column layout with", SQL_COLUMN_PRIVILEGES::SIZE_,
                  "columns for ColumnPrivileges metadata");
        InitializeMetadata(column_ids_v3);
    }
    LOG_TRACE("ColumnPrivileges metadata initialization completed");
}

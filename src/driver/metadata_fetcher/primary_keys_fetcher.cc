// The empty result of SQLPrimaryKeys.
#include "metadata_fetcher/primary_keys_fetcher.h"

#include "logger.h"

// Builds a result that has columns but no rows. The constructor resets the row cursor, then passes
// the base class the column list that fits odbcVersion_, so the result is complete once
// construction returns. A failure in either step is logged and passed on, and no object comes into
// being.
PrimaryKeysFetcher::PrimaryKeysFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                                       const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LOG_DEBUG("Initializing PrimaryKeysFetcher");
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
        LOG_INFO(
            "PrimaryKeysFetcher initialization completed successfully - Quarry does not support primary keys, "
            "returning empty result set");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize PrimaryKeysFetcher:", e.what());
        // A bare throw passes on the same exception object, so its type and any SQLSTATE it
        // carries survive the logging.
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during PrimaryKeysFetcher initialization");
        throw;
    }
}

void PrimaryKeysFetcher::PrepareDataSourceResultSet() {
    LOG_DEBUG("Preparing PrimaryKeys result set - Quarry does not support primary key constraints");
    ResetRowCursor();
    LOG_TRACE("PrimaryKeys result set preparation completed with 0 entries");
}

void PrimaryKeysFetcher::InitializeDataSourceMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    static const std::array<C, 6> column_ids_v3 = {
        C::TABLE_CAT, C::TABLE_SCHEM, C::TABLE_NAME, C::COLUMN_NAME, C::KEY_SEQ, C::PK_NAME,
    };
    // Must stay parallel to the list above: position 1 is TABLE_CAT there and TABLE_QUALIFIER
    // here, position 2 TABLE_SCHEM and TABLE_OWNER, and the other four are the same.
    static const std::array<C, 6> column_ids_v2 = {
        C::TABLE_QUALIFIER, C::TABLE_OWNER, C::TABLE_NAME, C::COLUMN_NAME, C::KEY_SEQ, C::PK_NAME,
    };
    LOG_DEBUG("Initializing PrimaryKeys metadata columns for ODBC version:", odbcVersion_);
    if (odbcVersion_ == SQL_OV_ODBC2) {
        LOG_DEBUG("Using SQL_OV_ODBC2 column layout with", 6, "columns");
        InitializeMetadata(column_ids_v2);
    } else {
        // Every version other than SQL_OV_ODBC2 lands here, so a later ODBC 3 version needs no
        // branch of its own.
        LOG_DEBUG("Using", odbcVersion_, "column layout with", 6, "columns");
        InitializeMetadata(column_ids_v3);
    }
    LOG_TRACE("PrimaryKeys metadata initialization completed");
}

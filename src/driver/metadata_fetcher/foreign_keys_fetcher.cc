// The empty result of SQLForeignKeys.
#include "metadata_fetcher/foreign_keys_fetcher.h"

#include "logger.h"

// Runs both preparation steps, so a constructed object is ready to be read. The base class takes
// `parameters` before `context`, the reverse of the order here. The client and the statement are
// only passed on to the base; neither step below uses them.
ForeignKeysFetcher::ForeignKeysFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                                       const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LOG_DEBUG("Initializing ForeignKeysFetcher");
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
        LOG_INFO(
            "ForeignKeysFetcher initialization completed successfully - Quarry does not support foreign keys, "
            "returning empty result set");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize ForeignKeysFetcher:", e.what());
        // Rethrows the same exception with its type intact; the handlers only add a log line, and
        // the caller gets no half-built fetcher.
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during ForeignKeysFetcher initialization");
        throw;
    }
}

// Only puts the cursor back to the start. No row is appended, so the first MoveToNextLine finds
// the cursor already at the end and returns false.
void ForeignKeysFetcher::PrepareDataSourceResultSet() {
    LOG_DEBUG("Preparing ForeignKeys result set - Quarry does not support foreign key constraints");
    ResetRowCursor();
    LOG_TRACE("ForeignKeys result set preparation completed with 0 entries");
}

// An application may ask for the columns of a result even when it has no rows, so the layout is
// declared in full. The order of the identifiers is the order of the result's columns.
void ForeignKeysFetcher::InitializeDataSourceMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    static const std::array<C, 14> column_ids_v3 = {
        C::PKTABLE_CAT,   C::PKTABLE_SCHEM, C::PKTABLE_NAME,  C::PKCOLUMN_NAME, C::FKTABLE_CAT,
        C::FKTABLE_SCHEM, C::FKTABLE_NAME,  C::FKCOLUMN_NAME, C::KEY_SEQ,       C::UPDATE_RULE,
        C::DELETE_RULE,   C::FK_NAME,       C::PK_NAME,       C::DEFERRABILITY,
    };
    // Differs from the ODBC 3 list only in columns 1, 2, 5 and 6, where QUALIFIER and OWNER
    // replace CAT and SCHEM. GetCatalogColumnDeclaration declares both spellings alike, so type
    // and size do not depend on the version.
    static const std::array<C, 14> column_ids_v2 = {
        C::PKTABLE_QUALIFIER, C::PKTABLE_OWNER, C::PKTABLE_NAME,  C::PKCOLUMN_NAME, C::FKTABLE_QUALIFIER,
        C::FKTABLE_OWNER,     C::FKTABLE_NAME,  C::FKCOLUMN_NAME, C::KEY_SEQ,       C::UPDATE_RULE,
        C::DELETE_RULE,       C::FK_NAME,       C::PK_NAME,       C::DEFERRABILITY,
    };
    LOG_DEBUG("Initializing ForeignKeys metadata columns for ODBC version:", odbcVersion_);
    // Every version other than SQL_OV_ODBC2 takes the ODBC 3 names.
    if (odbcVersion_ == SQL_OV_ODBC2) {
        LOG_DEBUG("Using SQL_OV_ODBC2 column layout with", 14, "columns");
        InitializeMetadata(column_ids_v2);
    } else {
        LOG_DEBUG("Using", odbcVersion_, "column layout with", 14, "columns");
        InitializeMetadata(column_ids_v3);
    }
    LOG_TRACE("ForeignKeys metadata initialization completed");
}

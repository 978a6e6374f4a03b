// The empty result of SQLSpecialColumns.
#include "metadata_fetcher/special_columns_fetcher.h"

#include "logger.h"

// Answers with 8 column descriptions and no rows. During construction the cursor is reset first,
// then the column list for the application's ODBC version goes to the base class, which completes
// the result. Errors are logged here and handed on unchanged, leaving the caller to report them.
SpecialColumnsFetcher::SpecialColumnsFetcher(QuarryClient& client, const ConnectionSettings& settings,
                                             QueryContext& context, const MetadataParameters& parameters,
                                             Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LOG_DEBUG("Initializing SpecialColumnsFetcher");
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
        LOG_INFO("SpecialColumnsFetcher initialization completed successfully");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize SpecialColumnsFetcher:", e.what());
        // The rethrow keeps the constructor from completing, so a half-prepared result never
        // reaches the caller.
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during SpecialColumnsFetcher initialization");
        throw;
    }
}

void SpecialColumnsFetcher::PrepareDataSourceResultSet() {
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    ResetRowCursor();
}

void SpecialColumnsFetcher::InitializeDataSourceMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    static const std::array<C, 8> column_ids_v3 = {
        C::SCOPE,       C::COLUMN_NAME,   C::DATA_TYPE,      C::TYPE_NAME,
        C::COLUMN_SIZE, C::BUFFER_LENGTH, C::DECIMAL_DIGITS, C::PSEUDO_COLUMN,
    };
    // Positions 5 to 7 carry the ODBC 2 names: PRECISION, LENGTH and SCALE stand where the list
    // above has COLUMN_SIZE, BUFFER_LENGTH and DECIMAL_DIGITS. The other five entries are
    // identical.
    static const std::array<C, 8> column_ids_v2 = {
        C::SCOPE, C::COLUMN_NAME, C::DATA_TYPE, C::TYPE_NAME, C::PRECISION, C::LENGTH, C::SCALE, C::PSEUDO_COLUMN,
    };
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    // Only an exact SQL_OV_ODBC2 selects the older names; any other value, an unexpected one
    // included, falls through to the ODBC 3 list.
    if (odbcVersion_ == SQL_OV_ODBC2) {
        LOG_DEBUG("Using SQL_OV_ODBC2 column layout with", SQL_SPECIAL_COLUMNS::SIZE_,
                  "columns for SpecialColumns metadata");
        InitializeMetadata(column_ids_v2);
    } else {
        LOG_DEBUG("Using", odbcVersion_, "column layout with", SQL_SPECIAL_COLUMNS::SIZE_,
                  "columns for SpecialColumns metadata");
        InitializeMetadata(column_ids_v3);
    }
    LOG_TRACE("SpecialColumns metadata initialization completed");
}

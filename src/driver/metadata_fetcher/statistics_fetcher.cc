// The empty result of SQLStatistics.
#include "metadata_fetcher/statistics_fetcher.h"

#include "logger.h"

// Gives an SQLStatistics call a result set that has columns but no rows. The constructor does all
// the work: it resets the row cursor without adding a row, then declares the column names that fit
// the application's ODBC version, so the object is complete once construction returns. An error in
// either step is logged and rethrown unchanged, so the caller never receives a half-built fetcher.
StatisticsFetcher::StatisticsFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                                     const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LOG_DEBUG("Initializing StatisticsFetcher");
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
        LOG_INFO("StatisticsFetcher initialization completed successfully");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize StatisticsFetcher:", e.what());
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during StatisticsFetcher initialization");
        throw;
    }
}

void StatisticsFetcher::PrepareDataSourceResultSet() {
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    ResetRowCursor();
}

void StatisticsFetcher::InitializeDataSourceMetadata() {
    using C = CATALOG_METADATA_COLUMNS;
    // Both lists hold the same 13 positions and differ in four names: TABLE_CAT/TABLE_QUALIFIER,
    // TABLE_SCHEM/TABLE_OWNER, ORDINAL_POSITION/SEQ_IN_INDEX and ASC_OR_DESC/COLLATION.
    // Applications may read by position, so a change to one list needs the same change in the
    // other.
    static const std::array<C, 13> column_ids_v3 = {
        C::TABLE_CAT,   C::TABLE_SCHEM, C::TABLE_NAME,       C::NON_UNIQUE,  C::INDEX_QUALIFIER,
        C::INDEX_NAME,  C::TYPE,        C::ORDINAL_POSITION, C::COLUMN_NAME, C::ASC_OR_DESC,
        C::CARDINALITY, C::PAGES,       C::FILTER_CONDITION,
    };
    static const std::array<C, 13> column_ids_v2 = {
        C::TABLE_QUALIFIER, C::TABLE_OWNER, C::TABLE_NAME,       C::NON_UNIQUE,  C::INDEX_QUALIFIER,
        C::INDEX_NAME,      C::TYPE,        C::SEQ_IN_INDEX,     C::COLUMN_NAME, C::COLLATION,
        C::CARDINALITY,     C::PAGES,       C::FILTER_CONDITION,
    };
    LogGuarded(::LogLevel::TRACE, __FILE__, __LINE__, __func__);
    // Every value other than SQL_OV_ODBC2 takes the ODBC 3 names.
    if (odbcVersion_ == SQL_OV_ODBC2) {
        LOG_DEBUG("Using SQL_OV_ODBC2 column layout with", SQL_STATISTICS::SIZE_, "columns for Statistics metadata");
        InitializeMetadata(column_ids_v2);
    } else {
        LOG_DEBUG("Using", odbcVersion_, "column layout with", SQL_STATISTICS::SIZE_,
                  "columns for Statistics metadata");
        InitializeMetadata(column_ids_v3);
    }
    LOG_TRACE("Statistics metadata initialization completed");
}

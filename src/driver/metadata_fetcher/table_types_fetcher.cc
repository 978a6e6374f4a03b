// The table-type listing of SQLTables.
#include "metadata_fetcher/table_types_fetcher.h"

#include "logger.h"

// Produces the SQLTables listing of table types from a fixed set of names. The constructor first
// fills the rows from one template row and then declares the same columns as any other SQLTables
// result, logging and rethrowing an error from either step.
TableTypesFetcher::TableTypesFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                                     const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    LOG_DEBUG("Initializing TableTypesFetcher");
    try {
        PrepareDataSourceResultSet();
        InitializeDataSourceMetadata();
        LOG_INFO("TableTypesFetcher initialization completed successfully");
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to initialize TableTypesFetcher:", e.what());
        throw;
    } catch (...) {
        LOG_ERROR("Unknown error occurred during TableTypesFetcher initialization");
        throw;
    }
}

void TableTypesFetcher::PrepareDataSourceResultSet() {
    LOG_DEBUG("Preparing TableTypes result set with supported Quarry table types");
    // Ascending order of the names.
    constexpr std::string_view names[] = {TABLE_TYPES::EXTERNAL_TABLE, TABLE_TYPES::MANAGED_TABLE,
                                          TABLE_TYPES::SYSTEM_TABLE,   TABLE_TYPES::TABLE,
                                          TABLE_TYPES::VIEW,           TABLE_TYPES::VIRTUAL_VIEW};
    // One template row serves all six entries. Each pass overwrites only cell 3, TABLE_TYPE, and
    // push_back stores a copy, so the other cells stay as PrepareSQLTableRowLine left them.
    std::vector<ColumnW> row = PrepareSQLTableRowLine();
    for (std::string_view name : names) {
        AssignDataDirectly(row[3], name);
        // Rows are appended without clearing rows_ first, so the method counts on starting with an
        // empty set.
        rows_.push_back(row);
    }
    ResetRowCursor();
    LOG_INFO("TableTypes result set prepared with", rows_.size(), "supported table types");
}

void TableTypesFetcher::InitializeDataSourceMetadata() {
    LOG_DEBUG("Initializing TableTypes metadata columns");
    InitializeTablesMetadata();
    LOG_TRACE("TableTypes metadata initialization completed");
}

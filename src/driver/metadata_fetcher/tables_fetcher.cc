// The table listing of SQLTables.
#include "metadata_fetcher/tables_fetcher.h"

#include <chrono>

#include "db_client.h"
#include "logger.h"

// Builds the whole SQLTables listing during construction: the rows come from a nested walk over
// catalogs, schemas and tables, and the column declaration follows. There is no catch here, so an
// error from the client leaves the constructor unchanged.
TablesFetcher::TablesFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                             const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    PrepareDataSourceResultSet();
    InitializeDataSourceMetadata();
}

void TablesFetcher::PrepareDataSourceResultSet() {
    LOG_DEBUG("Starting table discovery process");
    const auto start = std::chrono::steady_clock::now();
    // Every row of this listing has the type TABLE, so one test settles the type filter before any
    // request is made. On a mismatch the constructor still declares the columns.
    if (!IsResultMatchFilter(std::string(TABLE_TYPES::TABLE), parameters_.tableType)) {
        LOG_INFO("Table type filter does not match, returning empty result set");
        return;
    }
    // One buffer is reused for all rows: cells 0 and 1 are set once per catalog and schema and
    // stay in place while the inner loop changes cell 2.
    std::vector<ColumnW> row = PrepareSQLTableRowLine();
    AssignDataDirectly(row[3], TABLE_TYPES::TABLE);
    int32_t count = 0;
    for (const QuarryCatalogInfo& catalog : client_->RetrieveCatalogs()) {
        // Filtering before the next level is listed avoids requesting the schemas of a catalog
        // that cannot contribute rows.
        if (!IsResultMatchFilter(catalog.catalogName, parameters_.catalog)) continue;
        AssignDataDirectly(row[0], catalog.catalogName);
        for (const std::string& schema : client_->RetrieveSchemas(catalog.catalogName)) {
            if (!IsResultMatchFilter(schema, parameters_.schema)) continue;
            AssignDataDirectly(row[1], schema);
            const std::vector<QuarryTableInfo> tables =
                client_->RetrieveTables(catalog.catalogName, catalog.catalogType, schema, false);
            for (const QuarryTableInfo& table : tables) {
                if (!IsResultMatchFilter(table.tableName, parameters_.table)) continue;
                AssignDataDirectly(row[2], table.tableName);
                row[4].is_set = true;  // REMARKS: an empty text, not NULL
                rows_.push_back(row);
                ++count;
            }
            LOG_TRACE("Successfully added tables from schema:", schema);
        }
    }
    ResetRowCursor();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("Table discovery completed successfully with", count, "tables found in", elapsed, "ms");
}

void TablesFetcher::InitializeDataSourceMetadata() {
    LOG_TRACE("TablesFetcher: Initializing DataSourceMetadata");
    InitializeTablesMetadata();
}

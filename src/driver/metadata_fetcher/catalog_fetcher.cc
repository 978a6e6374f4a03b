// The catalog listing of SQLTables.
#include "metadata_fetcher/catalog_fetcher.h"

#include <chrono>

#include "db_client.h"
#include "logger.h"

CatalogFetcher::CatalogFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                               const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    // The listing runs first, so an exception from RetrieveCatalogs ends construction before the
    // metadata step is reached.
    PrepareDataSourceResultSet();
    InitializeDataSourceMetadata();
}

void CatalogFetcher::PrepareDataSourceResultSet() {
    LOG_DEBUG("Starting catalog discovery process");
    const auto start = std::chrono::steady_clock::now();
    const std::vector<QuarryCatalogInfo> catalogs = client_->RetrieveCatalogs();
    // One row serves as a template for the whole loop. Only cell 0 is rewritten and push_back
    // stores a copy, so the other cells keep what PrepareSQLTableRowLine gave them.
    std::vector<ColumnW> row = PrepareSQLTableRowLine();
    for (const QuarryCatalogInfo& catalog : catalogs) {
        LOG_TRACE("Processing catalog:", catalog.catalogName);
        AssignDataDirectly(row[0], catalog.catalogName);
        rows_.push_back(row);
        LOG_TRACE("Added catalog to result set:", catalog.catalogName);
    }
    // Runs once, after the last row is stored, and also when the service lists no catalogs.
    ResetRowCursor();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("Catalog discovery completed successfully with", rows_.size(), "catalogs in", elapsed, "ms");
}

// The catalog list is a SQLTables result, so it takes the tables layout from the base class
// instead of a column list of its own.
void CatalogFetcher::InitializeDataSourceMetadata() {
    LOG_TRACE("CatalogFetcher: Initializing DataSourceMetadata");
    InitializeTablesMetadata();
}

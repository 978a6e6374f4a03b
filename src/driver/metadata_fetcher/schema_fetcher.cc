// The schema listing of SQLTables.
#include "metadata_fetcher/schema_fetcher.h"

#include <chrono>

#include "connection_settings.h"
#include "db_client.h"
#include "logger.h"

// Lists the schemas of the configured catalog as rows in the SQLTables layout. The constructor
// fetches the names through the client and fills rows_ before it sets up the column metadata, so a
// failed fetch ends construction before the metadata is touched.
SchemaFetcher::SchemaFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                             const MetadataParameters& parameters, Statement& statement)
    : MetadataFetcher(client, settings, parameters, context, statement) {
    PrepareDataSourceResultSet();
    InitializeDataSourceMetadata();
}

void SchemaFetcher::PrepareDataSourceResultSet() {
    LOG_DEBUG("Starting schema discovery process");
    const auto start = std::chrono::steady_clock::now();
    const std::string catalog = settings_.GetParameter("Catalog");
    const std::vector<std::string> schemas = client_->RetrieveSchemas(catalog);
    // One row serves as a template: each pass overwrites cell 1 and push_back stores a copy, so
    // the other cells stay as prepared. The names are neither filtered nor checked for duplicates.
    std::vector<ColumnW> row = PrepareSQLTableRowLine();
    for (const std::string& schema : schemas) {
        LOG_TRACE("Processing schema:", schema);
        AssignDataDirectly(row[1], schema);
        rows_.push_back(row);
        LOG_TRACE("Added schema to result set:", schema);
    }
    // Runs after the last push_back, and also when the catalog has no schemas and rows_ gained
    // nothing.
    ResetRowCursor();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("Schema discovery completed successfully with", rows_.size(), "schemas for catalog:", catalog, "in",
             elapsed, "ms");
}

void SchemaFetcher::InitializeDataSourceMetadata() {
    LOG_TRACE("SchemaFetcher: Initializing DataSourceMetadata");
    InitializeTablesMetadata();
}

#include "metadata_fetcher/catalog_fetcher_factory.h"

#include "driver.h"
#include "driver_overrides.h"
#include "logger.h"
#include "sql_states.h"

std::unique_ptr<MetadataFetcher> CreateCatalogFetcher(CatalogFetcherKind kind, QuarryClient& client,
                                                      const ConnectionSettings& settings, QueryContext& context,
                                                      const MetadataParameters& parameters, Statement& statement) {
    if (const CatalogFetcherOverride factory = Driver::Overrides().GetCatalogFetcherFactory()) {
        if (auto fetcher = factory(kind, client, settings, context, parameters, statement)) return fetcher;
    }
    switch (kind) {
        // The readers of the service's catalog arrive with the service
        // clients; until then each function is refused.
        case CatalogFetcherKind::Catalogs:
        case CatalogFetcherKind::Schemas:
        case CatalogFetcherKind::Tables:
        case CatalogFetcherKind::TableTypes:
        case CatalogFetcherKind::Columns:
        case CatalogFetcherKind::Statistics:
        case CatalogFetcherKind::PrimaryKeys:
        case CatalogFetcherKind::ForeignKeys:
        case CatalogFetcherKind::ColumnPrivileges:
        case CatalogFetcherKind::TablePrivileges:
        case CatalogFetcherKind::SpecialColumns:
        case CatalogFetcherKind::Procedures:
        case CatalogFetcherKind::ProcedureColumns:
            break;
    }
    THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
}

/*
 * Turns a CatalogFetcherKind into a ready reader, owned solely by the caller through the returned
 * unique_ptr. An installed override sees the same arguments first, and the switch builds the
 * built-in class when there is no override or it declines. CatalogFetcher, ColumnsFetcher and
 * ColumnPrivilegesFetcher do their listing and metadata setup in their constructors, so this call
 * may query the service and can take as long as the listing does.
 */
#include "metadata_fetcher/catalog_fetcher_factory.h"

#include "driver.h"
#include "metadata_fetcher/catalog_fetcher.h"
#include "metadata_fetcher/column_privileges_fetcher.h"
#include "metadata_fetcher/columns_fetcher.h"
#include "metadata_fetcher/foreign_keys_fetcher.h"
#include "metadata_fetcher/primary_keys_fetcher.h"
#include "metadata_fetcher/procedure_columns_fetcher.h"
#include "metadata_fetcher/procedures_fetcher.h"
#include "metadata_fetcher/schema_fetcher.h"
#include "metadata_fetcher/special_columns_fetcher.h"
#include "metadata_fetcher/statistics_fetcher.h"
#include "metadata_fetcher/table_privileges_fetcher.h"
#include "metadata_fetcher/table_types_fetcher.h"
#include "metadata_fetcher/tables_fetcher.h"
#include "driver_overrides.h"
#include "logger.h"
#include "sql_states.h"

// A new kind needs an enumerator, an include and a case here; without the case it ends in the
// exception at the bottom.
std::unique_ptr<MetadataFetcher> CreateCatalogFetcher(CatalogFetcherKind kind, QuarryClient& client,
                                                      const ConnectionSettings& settings, QueryContext& context,
                                                      const MetadataParameters& parameters, Statement& statement) {
    // The condition is false when no factory is installed, and control goes straight to the
    // switch.
    if (const CatalogFetcherOverride factory = Driver::Overrides().GetCatalogFetcherFactory()) {
        // Only a null result falls through to the switch. An exception thrown by the override
        // leaves this function, and the built-in reader is not tried in its place.
        if (auto fetcher = factory(kind, client, settings, context, parameters, statement)) return fetcher;
    }
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a kind added without a case.
    switch (kind) {
        case CatalogFetcherKind::Catalogs:
            return std::make_unique<CatalogFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::Schemas:
            return std::make_unique<SchemaFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::Tables:
            return std::make_unique<TablesFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::TableTypes:
            return std::make_unique<TableTypesFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::Columns:
            return std::make_unique<ColumnsFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::Statistics:
            return std::make_unique<StatisticsFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::PrimaryKeys:
            return std::make_unique<PrimaryKeysFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::ForeignKeys:
            return std::make_unique<ForeignKeysFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::ColumnPrivileges:
            return std::make_unique<ColumnPrivilegesFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::TablePrivileges:
            return std::make_unique<TablePrivilegesFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::SpecialColumns:
            return std::make_unique<SpecialColumnsFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::Procedures:
            return std::make_unique<ProceduresFetcher>(client, settings, context, parameters, statement);
        case CatalogFetcherKind::ProcedureColumns:
            return std::make_unique<ProcedureColumnsFetcher>(client, settings, context, parameters, statement);
    }
    // Reached only by a value outside the enumerators, which run from 0 to 12, for example a 13
    // cast to CatalogFetcherKind.
    THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
}

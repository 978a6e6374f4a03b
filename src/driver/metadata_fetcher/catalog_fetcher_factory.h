// The readers behind the catalog functions, a closed list.
//
// CreateCatalogFetcher builds the in-memory result of one catalog function.
// The catalog fetcher factory of Driver::Overrides() is asked first; a null
// answer leaves the choice to the list. Whatever a reader's constructor
// throws (a failed service listing, an unknown column type) reaches the
// caller unchanged.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_CATALOG_FETCHER_FACTORY_H
#define QUARRY_DRIVER_METADATA_FETCHER_CATALOG_FETCHER_FACTORY_H

#include <memory>

#include "metadata_fetcher/metadata_fetcher.h"

class ConnectionSettings;
class QuarryClient;
class Statement;
struct MetadataParameters;
struct QueryContext;

enum class CatalogFetcherKind {
    Catalogs,
    Schemas,
    Tables,
    TableTypes,
    Columns,
    Statistics,
    PrimaryKeys,
    ForeignKeys,
    ColumnPrivileges,
    TablePrivileges,
    SpecialColumns,
    Procedures,
    ProcedureColumns,
};

std::unique_ptr<MetadataFetcher> CreateCatalogFetcher(CatalogFetcherKind kind, QuarryClient& client,
                                                      const ConnectionSettings& settings, QueryContext& context,
                                                      const MetadataParameters& parameters, Statement& statement);

#endif

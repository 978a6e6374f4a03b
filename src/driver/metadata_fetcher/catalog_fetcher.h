// CatalogFetcher: the SQLTables result that lists the data catalogs
// (SQL_ALL_CATALOGS): one row per catalog the service wrapper lists, with
// only TABLE_CAT set.
//
// The whole result is built by the constructor; a failed listing is thrown
// unchanged and leaves the statement's IRD as it was.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_CATALOG_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_CATALOG_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

class CatalogFetcher : public MetadataFetcher {
public:
    CatalogFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                   const MetadataParameters& parameters, Statement& statement);
    ~CatalogFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

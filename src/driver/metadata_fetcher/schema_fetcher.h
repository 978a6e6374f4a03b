// SchemaFetcher: the SQLTables result that lists the schemas
// (SQL_ALL_SCHEMAS) of the connection's "Catalog": one row per schema, with
// only TABLE_SCHEM set.
//
// The whole result is built by the constructor; a failed listing is thrown
// unchanged and leaves the statement's IRD as it was.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_SCHEMA_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_SCHEMA_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

class SchemaFetcher : public MetadataFetcher {
public:
    SchemaFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                  const MetadataParameters& parameters, Statement& statement);
    ~SchemaFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

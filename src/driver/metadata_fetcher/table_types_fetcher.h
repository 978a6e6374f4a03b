// TableTypesFetcher: the SQLTables result that lists the table types
// (SQL_ALL_TABLE_TYPES): six fixed rows with only TABLE_TYPE set, in the
// order of their names. The service is not asked.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_TABLE_TYPES_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_TABLE_TYPES_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

class TableTypesFetcher : public MetadataFetcher {
public:
    TableTypesFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                      const MetadataParameters& parameters, Statement& statement);
    ~TableTypesFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

// TablesFetcher: SQLTables in its general case. Walks the catalogs, the
// schemas of each catalog whose name matches and the tables of each schema
// whose name matches (full matches of the call's expressions), one row per
// matching table: TABLE_CAT, TABLE_SCHEM, TABLE_NAME, TABLE_TYPE "TABLE",
// REMARKS "".
//
// When the table-type argument does not admit "TABLE" the result is empty
// and the service is not asked. The whole result is built by the
// constructor; a failed listing is thrown unchanged and nothing of the walk
// becomes visible.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_TABLES_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_TABLES_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

class TablesFetcher : public MetadataFetcher {
public:
    TablesFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                  const MetadataParameters& parameters, Statement& statement);
    ~TablesFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

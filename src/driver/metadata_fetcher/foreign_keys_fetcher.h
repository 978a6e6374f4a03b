// ForeignKeysFetcher: the result of SQLForeignKeys: its 14 standard columns (ODBC 3 or
// ODBC 2 names) and no rows; the service has no foreign key constraints, so the result never has rows. The call's
// arguments play no part.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_FOREIGN_KEYS_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_FOREIGN_KEYS_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

class ForeignKeysFetcher : public MetadataFetcher {
public:
    ForeignKeysFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                       const MetadataParameters& parameters, Statement& statement);
    ~ForeignKeysFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

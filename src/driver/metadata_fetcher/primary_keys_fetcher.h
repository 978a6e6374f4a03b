// PrimaryKeysFetcher: the result of SQLPrimaryKeys: its 6 standard columns (ODBC 3 or
// ODBC 2 names) and no rows; the service has no primary key constraints, so the result never has rows. The call's
// arguments play no part.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_PRIMARY_KEYS_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_PRIMARY_KEYS_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

class PrimaryKeysFetcher : public MetadataFetcher {
public:
    PrimaryKeysFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                       const MetadataParameters& parameters, Statement& statement);
    ~PrimaryKeysFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

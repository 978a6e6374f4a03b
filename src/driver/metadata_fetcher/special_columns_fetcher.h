// SpecialColumnsFetcher: the result of SQLSpecialColumns: its 8 standard columns (ODBC 3 or
// ODBC 2 names) and no rows; the service has nothing to report here. The call's
// arguments play no part.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_SPECIAL_COLUMNS_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_SPECIAL_COLUMNS_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

// The column count of the result.
namespace SQL_SPECIAL_COLUMNS {
inline constexpr int SIZE_ = 8;
}  // namespace SQL_SPECIAL_COLUMNS

class SpecialColumnsFetcher : public MetadataFetcher {
public:
    SpecialColumnsFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                          const MetadataParameters& parameters, Statement& statement);
    ~SpecialColumnsFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

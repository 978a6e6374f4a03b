// StatisticsFetcher: the result of SQLStatistics: its 13 standard columns (ODBC 3 or
// ODBC 2 names) and no rows; the service has nothing to report here. The call's
// arguments play no part.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_STATISTICS_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_STATISTICS_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

// The column count of the result.
namespace SQL_STATISTICS {
inline constexpr int SIZE_ = 13;
}  // namespace SQL_STATISTICS

class StatisticsFetcher : public MetadataFetcher {
public:
    StatisticsFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                      const MetadataParameters& parameters, Statement& statement);
    ~StatisticsFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

// TablePrivilegesFetcher: the result of SQLTablePrivileges: its 7 standard columns (ODBC 3 or
// ODBC 2 names) and no rows; the service has nothing to report here. The call's
// arguments play no part.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_TABLE_PRIVILEGES_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_TABLE_PRIVILEGES_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

// The column count of the result.
namespace SQL_TABLE_PRIVILEGES {
inline constexpr int SIZE_ = 7;
}  // namespace SQL_TABLE_PRIVILEGES

class TablePrivilegesFetcher : public MetadataFetcher {
public:
    TablePrivilegesFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                           const MetadataParameters& parameters, Statement& statement);
    ~TablePrivilegesFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

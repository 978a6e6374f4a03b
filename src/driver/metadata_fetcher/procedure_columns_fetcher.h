// ProcedureColumnsFetcher: the result of SQLProcedureColumns: its 19 standard columns (ODBC 3 or
// ODBC 2 names) and no rows; the service has nothing to report here. The call's
// arguments play no part.
#ifndef QUARRY_DRIVER_METADATA_FETCHER_PROCEDURE_COLUMNS_FETCHER_H
#define QUARRY_DRIVER_METADATA_FETCHER_PROCEDURE_COLUMNS_FETCHER_H

#include "metadata_fetcher/metadata_fetcher.h"

// The column count of the result.
namespace SQL_PROCEDURE_COLUMNS {
inline constexpr int SIZE_ = 19;
}  // namespace SQL_PROCEDURE_COLUMNS

class ProcedureColumnsFetcher : public MetadataFetcher {
public:
    ProcedureColumnsFetcher(QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
                            const MetadataParameters& parameters, Statement& statement);
    ~ProcedureColumnsFetcher() override = default;

    void PrepareDataSourceResultSet();
    void InitializeDataSourceMetadata();
};

#endif

// AutoFetcher: the reader of a query's result when ResultFetcher is "auto".
//
// The result file in the object store is read when the query wrote one and
// the object-store reader is available; otherwise, for client-side
// encrypted results, and when the object store refuses access, the rows
// are streamed from the service (StreamResultSetBlock). Before a fall-back
// the context's next-page token is emptied, so the streamed rows start at
// the first row.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_AUTO_RESULT_SET_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_AUTO_RESULT_SET_H

#include <memory>

#include "auth/auth.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class QuarryClient;
class ConnectionSettings;
class SqlException;
class Statement;
struct QueryContext;

class AutoFetcher {
public:
    static std::unique_ptr<ResultSetFetcherBase> createAutoFetcher(
        QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentials,
        ConnectionSettings& settings, QueryContext& context, Statement& statement);
    // True when the object store refused the result file as access denied.
    static bool isAccessDeniedError(const SqlException& error);
};

std::unique_ptr<ResultSetFetcherBase> CreateAutoResultSet(
    QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> credentials, ConnectionSettings& settings,
    QueryContext& context, Statement& statement);

// The object-store reader's builder (CreateCaskFetcher unless replaced;
// null: the automatic choice always streams).
using CaskFetcherFactory = std::unique_ptr<ResultSetFetcherBase> (*)(
    QuarryClient&, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>&, ConnectionSettings&, QueryContext&, Statement&);
void SetCaskFetcherFactory(CaskFetcherFactory factory);

#endif

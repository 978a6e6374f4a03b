// A connected statement for the benchmarks of the driver's own per-call cost: the connection's
// query client answers every execution at once, and each result comes from memory, built by the
// benchmark's fetcher maker. Neither the driver manager nor the network is involved.
#pragma once

#include <functional>
#include <memory>

#include "db_client.h"
#include "driver.h"
#include "driver_overrides.h"
#include "odbc_api.h"
#include "odbc_handles/connection_handle.h"
#include "odbc_handles/environment_handle.h"
#include "odbc_handles/statement_handle.h"
#include "query/query_context.h"
#include "result_set_fetcher/fetcher_factory.h"
#include "result_set_fetcher/in_memory_fetcher.h"

namespace bench_support {

class BenchClient : public QuarryClient {
  public:
    explicit BenchClient(ConnectionSettings &settings) : QuarryClient(NoServiceClients{}, settings, nullptr) {
        SetConnected(true);
    }
    void ExecuteQuery(QueryContext &context) override { context.statementType = "SELECT"; }
};

using FetcherMaker = std::function<std::unique_ptr<ResultSetFetcherBase>(Statement &)>;

// A new environment in the driver's table (Driver::allocateEnvironment gives its handle value).
inline Environment &NewEnvironment() {
    return *Driver::instance().Lookup<Environment>(Driver::instance().allocateEnvironment());
}

// Puts the stand-ins in place, connects a new connection of `env` and returns a statement on it.
inline SQLHSTMT ConnectInMemoryStatement(Environment &env, FetcherMaker makeFetcher) {
    ConnectFactories factories;
    factories.buildProvider = [](const ConnectionSettings &) {
        return std::shared_ptr<Tav::Auth::TAVCredentialsProvider>();
    };
    factories.buildClient = [](ConnectionSettings &settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>) {
        return std::make_shared<BenchClient>(settings);
    };
    Driver::Overrides().SetConnectFactories(factories);
    Driver::Overrides().SetResultFetcherFactory([makeFetcher](
                                                    ResultFetcherKind,
                                                    QuarryClient &,
                                                    std::shared_ptr<Tav::Auth::TAVCredentialsProvider>,
                                                    ConnectionSettings &,
                                                    QueryContext &,
                                                    Statement &statement) { return makeFetcher(statement); });
    Connection *conn = env.allocateConnection();
    ConnectionRequest request;
    request.kind = ConnectKind::DriverConnect;
    request.connectionString = "TavRegion=us-test-1;UID=QKEYTESTID01;PWD=example;ResultFetcher=GetQueryResults";
    conn->EstablishConnection(request);
    SQLHANDLE stmt = nullptr;
    api::DriverAllocHandle(SQL_HANDLE_STMT, conn->GetHandle(), &stmt);
    return stmt;
}

// Frees the environment and takes the stand-ins away.
inline void ReleaseInMemory(Environment &env) {
    env.DeallocateSelf();
    Driver::Overrides().SetConnectFactories({});
    Driver::Overrides().SetResultFetcherFactory(nullptr);
}

} // namespace bench_support

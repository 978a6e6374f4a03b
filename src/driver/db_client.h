// QuarryClient: the driver's client of the query service.
//
// A connection builds one at connect with its settings and its credentials
// provider. Construction checks the region key (a missing one is thrown as
// std::runtime_error "Required connection parameter is missing: TavRegion"),
// builds the client configuration (proxy, TLS and user agent from
// client_options.h / user_agent.h), the query-service and streaming clients, and
// verifies the work group with GetWorkGroup; a failed check is thrown as
// SqlException with SQLSTATE "28000". On success the client reports itself
// connected and has written the engine version into the settings.
//
// The query road: ExecuteQuery starts a query and polls it to its final
// state (WaitForQueryExecution, back-off between polls, "HYT00" after
// MaxPollDuration); FetchResultBlock and FetchResultBlockStream fetch one
// page or one streamed batch, keeping the position in the context's
// next-page token. Every service failure leaves through
// ThrowOnFailureResponse as SqlException.
//
// The catalog road: RetrieveCatalogs, RetrieveSchemas, RetrieveTables and
// RetrieveColumns page through the service's catalog listings and return
// plain records; a failed listing is thrown as SqlException "HY000" and
// nothing partial is returned. The only name that becomes part of a
// statement's text is a schema made of letters, digits and underscores
// (the SHOW TABLES road, see GetQueryContextToListTables).
//
// Test doubles derive from this class through the protected constructor,
// which checks and builds nothing; ExecuteQuery and the catalog calls are
// virtual so that a double can answer them. A double that does not answer
// one of them reaches the service-client code, which refuses it with
// SqlException "HYC00".
//
// Thread safety: a client is used under its connection's or statement's
// mutex; the SDK clients themselves may serve several statements.
#ifndef QUARRY_DRIVER_DB_CLIENT_H
#define QUARRY_DRIVER_DB_CLIENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tav/core/client/client_configuration.h>
#include <tav/quarry/model/get_query_results_result.h>
#include <tav/quarry/model/quarry_error.h>
#include <tav/quarry/model/result_configuration.h>
#include <tav/quarry/quarry_errors.h>
#include <tav/quarry_streaming/model/get_query_results_stream_result.h>
#include <tav/quarry_streaming/quarry_streaming_client.h>

#include "auth/auth.h"
#include "query/query_context.h"
#include "sql_exception.h"

namespace Tav {
namespace Quarry {
class QuarryClient;
}  // namespace Quarry
}  // namespace Tav

class ConnectionSettings;
class ResultPage;

using QueryResultsOutcome = Tav::Utils::Outcome<Tav::Quarry::Model::GetQueryResultsResult, Tav::Quarry::QuarryError>;
using QueryResultsStreamOutcome = Tav::Utils::Outcome<Tav::QuarryStreaming::Model::GetQueryResultsStreamResult,
                                                      Tav::QuarryStreaming::QuarryStreamingError>;

// Builds "[CorvaneQuarry][QuarryClientError]: ExceptionName: <name>,
// ErrorType: <n>, ExceptionMessage: <message>" from a failed outcome and
// throws it with `sqlState`.
[[noreturn]] void ThrowServiceError(const std::string& exceptionName, int errorType, const std::string& message,
                                    const char* sqlState);

template <typename R, typename E>
[[noreturn]] void ThrowOnFailureResponse(Tav::Utils::Outcome<R, E>& outcome, const char* sqlState) {
    const auto& error = outcome.GetError();
    ThrowServiceError(error.GetExceptionName(), static_cast<int>(error.GetErrorType()), error.GetMessage(), sqlState);
}

// The error of a query that ended FAILED or CANCELLED; ErrorType 1006 is
// reported as "42000", anything else with `sqlState`.
[[noreturn]] void ThrowOnFailureResponse(const Tav::Quarry::Model::QuarryError& error, const char* sqlState);

// One data catalog: its name as the service wrote it and the name of its
// type ("SPROCKET", "MORTAR", "HIVE", the service's own text for another
// type, "" when the service gave none).
struct QuarryCatalogInfo {
    std::string catalogName;
    std::string catalogType;
};

// One column: its name and the service's type text ("decimal(10,2)").
struct QuarryColumnInfo {
    std::string columnName;
    std::string columnType;
};

// One table. `columns` is filled only when columns were asked for on the
// table-metadata road: the table's columns, then its partition keys.
struct QuarryTableInfo {
    std::string tableName;
    std::string tableType;
    std::vector<QuarryColumnInfo> columns;
};

// The context of the statement that lists every table of `schema`:
// SHOW TABLES in <schema>, run in `catalog` and `schema` (override flag
// set). The service reads the schema only unquoted, so it must be made of
// ASCII letters, digits and underscores; any other name (the empty one
// too) is refused with SqlException "HY000" naming the schema and
// "UseQueryToListTables", and no context is built. No table pattern is
// sent: the caller matches the names itself.
QueryContext GetQueryContextToListTables(const std::string& catalog, const std::string& schema);

class QuarryClient {
public:
    static constexpr uint64_t FETCH_SIZE_NON_STREAM_MAX = 1000;
    static constexpr uint64_t FETCH_SIZE_NON_STREAM_MIN = 1;
    static constexpr uint64_t FETCH_SIZE_STREAM_MAX = 10000000;
    static constexpr uint64_t FETCH_SIZE_STREAM_MIN = 1;

    QuarryClient(ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider);
    virtual ~QuarryClient();
    QuarryClient(const QuarryClient&) = delete;
    QuarryClient& operator=(const QuarryClient&) = delete;

    // True once the connection check has succeeded.
    virtual bool Isconnected();

    // The query client's configuration from the connection keys.
    Tav::Client::ClientConfiguration BuildConfiguration();
    // `config` with the streaming endpoint as its endpoint override.
    Tav::Client::ClientConfiguration AdjustStreamConfig(Tav::Client::ClientConfiguration config);
    // GetWorkGroup on the configured work group ("28000" on failure).
    void VerifyConnection();

    // Starts the context's query with its execution parameters, waits for
    // its final state and records the execution identifier, statement type
    // and output location in the context. The context's next-page token is
    // emptied first: a new query never continues the position of an earlier
    // result. Failures (start, failed or cancelled query, time-out) are
    // thrown as SqlException.
    virtual void ExecuteQuery(QueryContext& context);
    void WaitForQueryExecution(QueryContext& context);
    void BuildEncryptionConfiguration(Tav::Quarry::Model::ResultConfiguration& configuration);

    // The next page of the context's query: `fetchSize` rows (1 to
    // FETCH_SIZE_NON_STREAM_MAX; without it "RowsToFetchPerBlock"), from
    // where the context's next-page token points, which then points past
    // the page. With `bodyStorage` the page's body is received into it
    // (kept by the caller and reused from page to page; the page is parsed
    // before the call returns). With `rows` too, a body of the service's
    // plain form is read into `rows` where it lies (ResultPage), its values
    // pointing into `bodyStorage`: the outcome then carries the page's
    // UpdateCount, NextToken and ResultSetMetadata but no rows. Any other
    // body is parsed in full by the model and `rows` is left empty.
    QueryResultsOutcome FetchResultBlock(QueryContext& context, unsigned long fetchSize,
                                         std::string* bodyStorage = nullptr, ResultPage* rows = nullptr);
    QueryResultsOutcome FetchResultBlock(QueryContext& context, std::string* bodyStorage = nullptr,
                                         ResultPage* rows = nullptr);
    // The next streamed batch: "RowsToFetchPerBlock" rows (1 to
    // FETCH_SIZE_STREAM_MAX) from where the context's next-page token
    // points; the token is emptied, the caller reads the next one from the
    // batch. With `bodyStorage` the batch's body is received into it (kept
    // by the caller and reused from batch to batch; it must outlive the
    // outcome's body and serve one request at a time). Null: a body of its
    // own.
    QueryResultsStreamOutcome FetchResultBlockStream(QueryContext& context, std::string* bodyStorage = nullptr);

    // Catalog calls. Settings read at every call: "Workgroup",
    // "UseSingleCatalogAndSchema" with "Catalog" and "Schema",
    // "UseQueryToListTables".
    //
    // Every catalog of the work group, in service order; in single mode only
    // the one whose name equals "Catalog" ignoring ASCII case (none when the
    // service does not list it).
    virtual std::vector<QuarryCatalogInfo> RetrieveCatalogs();
    // The schema names of `catalog`; in single mode exactly the "Schema"
    // setting, without a service call.
    virtual std::vector<std::string> RetrieveSchemas(const std::string& catalog);
    // The tables of one schema: by SHOW TABLES (sorted by name, type
    // "EXTERNAL", no columns) for a catalog of type "SPROCKET" while
    // "UseQueryToListTables" is on, else by ListTableMetadata in service
    // order, with columns and partition keys when `withColumns` is set.
    // Every table of the schema is listed on both roads; the caller matches
    // names itself. On the SHOW TABLES road a schema that cannot be sent
    // unquoted is refused (see GetQueryContextToListTables).
    virtual std::vector<QuarryTableInfo> RetrieveTables(const std::string& catalog, const std::string& catalogType,
                                                        const std::string& schema, bool withColumns);
    // The columns of one table (GetTableMetadata): its columns, then its
    // partition keys, as on the listing road.
    virtual std::vector<QuarryColumnInfo> RetrieveColumns(const std::string& catalog, const std::string& schema,
                                                          const std::string& table);
    std::vector<QuarryTableInfo> RetrieveTablesWithQuarryAPI(const std::string& catalog, const std::string& schema,
                                                             bool withColumns);
    std::vector<QuarryTableInfo> RetrieveTablesWithQuery(const std::string& catalog, const std::string& schema);

protected:
    struct NoServiceClients {};
    // Keeps the settings and the provider; checks and builds nothing.
    QuarryClient(NoServiceClients, ConnectionSettings& settings,
                 std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider);

    void SetConnected(bool connected) { connected_.store(connected); }
    // SqlException "HYC00" for a client built without service clients.
    void RequireServiceClients() const;

    std::unique_ptr<Tav::Quarry::QuarryClient> client_;
    std::unique_ptr<Tav::QuarryStreaming::QuarryStreamingClient> streamClient_;
    ConnectionSettings& settings_;
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> credentialsProvider_;

private:
    std::atomic<bool> connected_{false};
};

// Polling intervals: the next wait after `interval` with `multiplier`,
// capped at `maximum` (also when the product leaves the 32-bit range), and
// at the lowest 32-bit number below (a wait of 0 or less is none).
int32_t NextPollingInterval(int32_t interval, int32_t multiplier, int32_t maximum);

// The streaming endpoint derived from a query endpoint "host[:port]" (a
// scheme in front is kept): the same host with port 444.
std::string DeriveStreamingEndpoint(const std::string& endpoint);

#endif

// QuarryClient: the driver's client of the query service.
//
// A connection builds one at connect with its settings and its credentials
// provider. Construction checks the region key (a missing one is thrown as
// std::runtime_error "Required connection parameter is missing: TavRegion"),
// builds the client configuration (proxy, TLS and user agent from
// utils.h / client_utils.h), the query-service and streaming clients, and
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
// Test doubles derive from this class through the protected constructor,
// which checks and builds nothing.
//
// Thread safety: a client is used under its connection's or statement's
// mutex; the SDK clients themselves may serve several statements.
#ifndef QUARRY_DRIVER_DB_CLIENT_H
#define QUARRY_DRIVER_DB_CLIENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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

    // Starts the context's query and waits for its final state. The
    // context's next-page token is emptied first: a new query never
    // continues the position of an earlier result.
    void ExecuteQuery(QueryContext& context);
    void WaitForQueryExecution(QueryContext& context);
    void BuildEncryptionConfiguration(Tav::Quarry::Model::ResultConfiguration& configuration);

    QueryResultsOutcome FetchResultBlock(QueryContext& context, unsigned long fetchSize);
    QueryResultsOutcome FetchResultBlock(QueryContext& context);
    QueryResultsStreamOutcome FetchResultBlockStream(QueryContext& context);

    // The query operations as the statement reaches them; null for a client
    // without service clients (a test double that brings its own).
    virtual QueryExecutionClient* GetQueryExecutor();

    ConnectionSettings& GetSettings() { return settings_; }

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
    class Executor : public QueryExecutionClient {
    public:
        explicit Executor(QuarryClient& owner) : owner_(owner) {}
        void ExecuteQuery(QueryContext& context) override { owner_.ExecuteQuery(context); }

    private:
        QuarryClient& owner_;
    };

    std::atomic<bool> connected_{false};
    Executor executor_{*this};
};

// Polling intervals: the next wait after `interval` with `multiplier`,
// capped at `maximum` (also when the product leaves the 32-bit range).
int32_t NextPollingInterval(int32_t interval, int32_t multiplier, int32_t maximum);

// The streaming endpoint derived from a query endpoint "host[:port]" (a
// scheme in front is kept): the same host with port 444.
std::string DeriveStreamingEndpoint(const std::string& endpoint);

#endif

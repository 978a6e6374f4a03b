/*
 * Talks to the query service for the driver: it opens the connection, runs queries, fetches their
 * results and lists catalogs, schemas, tables and columns. The main constructor builds a regular
 * and a streaming client from the settings and proves the connection with one call. A query then
 * travels in a QueryContext: ExecuteQuery starts it and polls until it ends, and the fetch methods
 * read its identifier and next-page token from the same context, so execution has to come before
 * fetching. Catalog methods follow the service's page tokens until none is left, or list tables by
 * running a query through that same path. Failed service calls are turned into SqlException by
 * ThrowOnFailureResponse.
 */
#include "db_client.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include <tav/quarry/model/get_query_execution_request.h>
#include <tav/quarry/model/get_query_execution_result.h>
#include <tav/quarry/model/get_query_results_request.h>
#include <tav/quarry/model/result_set.h>
#include <tav/quarry/model/result_set_metadata.h>
#include <tav/quarry/model/data_catalog_type.h>
#include <tav/quarry/model/get_table_metadata_request.h>
#include <tav/quarry/model/get_table_metadata_result.h>
#include <tav/quarry/model/get_work_group_request.h>
#include <tav/quarry/model/list_data_catalogs_request.h>
#include <tav/quarry/model/list_data_catalogs_result.h>
#include <tav/quarry/model/list_databases_request.h>
#include <tav/quarry/model/list_databases_result.h>
#include <tav/quarry/model/list_table_metadata_request.h>
#include <tav/quarry/model/list_table_metadata_result.h>
#include <tav/quarry/model/get_work_group_result.h>
#include <tav/quarry/model/query_execution_state.h>
#include <tav/quarry/model/start_query_execution_request.h>
#include <tav/quarry/model/start_query_execution_result.h>
#include <tav/core/utils/process_exit.h>
#include <tav/quarry/quarry_client.h>
#include <tav/quarry_streaming/model/get_query_results_stream_request.h>

#include "auth/parameter_validation.h"
#include "user_agent.h"
#include "connection_settings.h"
#include "driver_constants.h"
#include "logger.h"
#include "result_set_fetcher/result_body_buffer.h"
#include "result_set_fetcher/result_page.h"
#include "sql_states.h"
#include "client_options.h"

namespace {

// Heads the text built by both ThrowServiceError and ThrowOnFailureResponse.
const char* const kErrorPrefix = "[CorvaneQuarry][QuarryClientError]: ";
const char* const kDriverVersion = "2.0.6.0";

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts matter too: tolower is undefined for a negative char, which bytes above 127 can be.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

Tav::Quarry::Model::EncryptionOption StringToEncryptionOpt(const std::string& text) {
    using Tav::Quarry::Model::EncryptionOption;
    if (EqualsIgnoreCase(text, "NOT_SET")) return EncryptionOption::NOT_SET;
    if (EqualsIgnoreCase(text, "CSE_KEYWARD")) return EncryptionOption::CSE_KEYWARD;
    if (EqualsIgnoreCase(text, "SSE_KEYWARD")) return EncryptionOption::SSE_KEYWARD;
    if (EqualsIgnoreCase(text, "SSE_CASK")) return EncryptionOption::SSE_CASK;
    // Text matching none of the four names is logged and treated as NOT_SET, so the query still
    // runs and its request carries no encryption configuration.
    LOG_ERROR("Valid configuration is not found.");
    return EncryptionOption::NOT_SET;
}

// A 32-bit setting widened with its sign into a 64-bit size.
uint64_t ReadFetchSize(ConnectionSettings& settings) {
    // A negative setting becomes a huge size, -1 turning into 2^64 - 1, which FetchBlock then
    // brings down to the maximum of the road in use.
    return static_cast<uint64_t>(static_cast<int64_t>(settings.GetAsInteger("RowsToFetchPerBlock")));
}

}  // namespace

// The NoServiceClients constructor leaves both pointers null. Methods that reach the service call
// this first, so such an object answers with an SQL error instead of dereferencing null. Both
// clients must exist, even where the caller uses just one.
void QuarryClient::RequireServiceClients() const {
    if (!client_ || !streamClient_) THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
}

// For callers that hold the parts of an error separately. Unlike ThrowOnFailureResponse it
// includes the exception name and uses the given SQLSTATE unchanged.
[[noreturn]] void ThrowServiceError(const std::string& exceptionName, int errorType, const std::string& message,
                                    const char* sqlState) {
    const std::string text = std::string(kErrorPrefix) + "ExceptionName: " + exceptionName +
                             ", ErrorType: " + std::to_string(errorType) + ", ExceptionMessage: " + message;
    THROW_SQL_EXCEPTION(text, sqlState, SQL_ERROR);
}

// Serves two kinds of failure: a service call that did not succeed, and a query that the service
// accepted but that ended as failed or cancelled.
[[noreturn]] void ThrowOnFailureResponse(const Tav::Quarry::Model::QuarryError& error, const char* sqlState) {
    const std::string text = std::string(kErrorPrefix) + "ErrorType: " + std::to_string(error.GetErrorType()) +
                             ", ExceptionMessage: " + error.GetErrorMessage();
    // Error type 1006 overrides the caller's state, so even the connection check, which passes
    // "28000", reports "42000" for it.
    const char* state = error.GetErrorType() == 1006 ? "42000" : sqlState;
    THROW_SQL_EXCEPTION(text, state, SQL_ERROR);
}

int32_t NextPollingInterval(int32_t interval, int32_t multiplier, int32_t maximum) {
    // Multiplied in 64 bits because the product of two 32-bit settings may not fit: 2000000000
    // times 2 is 4000000000, which is then limited to the maximum. In the ordinary case, 100 with
    // multiplier 2 and maximum 5000 gives 200.
    const int64_t product = static_cast<int64_t>(interval) * static_cast<int64_t>(multiplier);
    if (product > maximum) return maximum;
    // Below the range too: a wait of 0 or less (none) that grows stays one, never wrapping into days.
    const int64_t lowest = std::numeric_limits<int32_t>::min();
    // Without the lower limit, -2000000000 times 2 would wrap on narrowing to 294967296 ms, more
    // than three days.
    return static_cast<int32_t>(product < lowest ? lowest : product);
}

// Keeps the scheme and host of an endpoint and replaces everything after the host with port 444:
// "h:8443/path" becomes "h:444". An endpoint given without a scheme yields one without a scheme.
std::string DeriveStreamingEndpoint(const std::string& endpoint) {
    std::string scheme;
    std::string rest = endpoint;
    const std::size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        scheme = rest.substr(0, schemeEnd + 3);
        rest = rest.substr(schemeEnd + 3);
    }
    // The path is cut before the port is looked for, so a colon inside the path is not mistaken
    // for the port separator.
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) rest = rest.substr(0, slash);
    std::string host = rest;
    // Such a literal contains colons of its own, so cutting at the first one would split the
    // address. The closing bracket marks its end instead; if it is missing, the whole remainder is
    // taken as the host.
    if (!rest.empty() && rest[0] == '[') {  // an IPv6 literal keeps its brackets
        const std::size_t close = rest.find(']');
        host = close == std::string::npos ? rest : rest.substr(0, close + 1);
    } else {
        const std::size_t colon = rest.find(':');
        if (colon != std::string::npos) host = rest.substr(0, colon);
    }
    return scheme + host + ":444";
}

// ---------------------------------------------------------------------------
// Construction and the connection check

QuarryClient::QuarryClient(ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider)
    : settings_(settings), credentialsProvider_(std::move(provider)) {
    LOG_TRACE("QuarryClient constructor starting initialization");
    LOG_TRACE("QuarryClient validating required connection parameters");
    // Checked before any client is built, because the configuration and the default streaming
    // endpoint are both made from these settings.
    const ValidationResult region = ValidateBasicRequiredParameters(settings_);
    if (!IsValid(region)) {
        LOG_ERROR("QuarryClient parameter validation failed:", ValidationMessage(region));
        throw std::runtime_error(ValidationMessage(region));
    }
    LOG_TRACE("Building Quarry client configuration");
    const Tav::Client::ClientConfiguration config = BuildConfiguration();
    client_ = std::make_unique<Tav::Quarry::QuarryClient>(credentialsProvider_, config);
    LOG_TRACE("QuarryClient building streaming client configuration");
    // The configuration is passed by value, so the streaming endpoint replaces the one in the copy
    // and the regular client's configuration stays as it was.
    const Tav::Client::ClientConfiguration streamConfig = AdjustStreamConfig(config);
    streamClient_ = std::make_unique<Tav::QuarryStreaming::QuarryStreamingClient>(credentialsProvider_, streamConfig);
    // Comes last because the check requires both clients. If the service refuses, the exception
    // leaves the constructor and no QuarryClient comes into being.
    VerifyConnection();
    LOG_TRACE("QuarryClient constructor completed successfully");
}

// Stores its arguments and does nothing more: no validation, no clients, no service call. Methods
// that need the service then throw through RequireServiceClients, while RetrieveSchemas in
// single-schema mode still answers, since it returns before that check.
QuarryClient::QuarryClient(NoServiceClients, ConnectionSettings& settings,
                           std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider)
    : settings_(settings), credentialsProvider_(std::move(provider)) {}

QuarryClient::~QuarryClient() {
    LOG_TRACE("QuarryClient destructor starting cleanup");
    // Released by hand, not left to member destruction, so both clients are gone by the time the
    // closing trace line is written.
    client_.reset();
    streamClient_.reset();
    connected_.store(false);
    LOG_TRACE("QuarryClient destructor completed cleanup");
}

// Reports the outcome of the check made at construction, not the present state of the link: a
// query or catalog call that fails later does not reset the flag.
bool QuarryClient::Isconnected() {
    const bool connected = connected_.load();
    LOG_TRACE("Returning connection status:", connected);
    return connected;
}

// Builds the settings shared by both clients. AdjustStreamConfig later changes the endpoint alone,
// so the proxy, certificate, timeouts and user agent set here apply to streaming as well.
Tav::Client::ClientConfiguration QuarryClient::BuildConfiguration() {
    LOG_DEBUG("Starting client configuration setup");
    Tav::Client::ClientConfiguration config(true, "legacy", true);
    // The proxy settings are applied for the exact text "1"; any other value leaves the proxy out.
    if (settings_.GetParameter("UseProxy") == "1") InitializeProxyOptionsForClients(config, settings_);
    InitializeClientCertificate(config, settings_);
    config.region = settings_.GetParameter("TavRegion");
    LOG_DEBUG("Using region:", config.region);
    if (!settings_.IsParamMissing("EndpointOverride")) {
        config.endpointOverride = settings_.GetParameter("EndpointOverride");
        LOG_TRACE("Using endpoint override:", config.endpointOverride);
    }
    // An absent setting is tested for explicitly, so that it gets its default, 0 for connecting
    // and 10000 ms for a request, without being read as an integer.
    const int32_t connectTimeout =
        settings_.IsParamMissing("ConnectionTimeout") ? 0 : settings_.GetAsInteger("ConnectionTimeout");
    const int32_t requestTimeout =
        settings_.IsParamMissing("RequestTimeout") ? 10000 : settings_.GetAsInteger("RequestTimeout");
    // Unsigned milliseconds: a negative value widens without sign, so -1 is
    // 4294967295 ms (about 49.7 days), the longest wait, in effect none.
    config.requestTimeoutMs = static_cast<int64_t>(static_cast<uint32_t>(requestTimeout));
    config.connectTimeoutMs = static_cast<int64_t>(static_cast<uint32_t>(connectTimeout));
    config.maxConnections = 25;
    config.userAgent = BuildUserAgent(settings_);
    LOG_TRACE("BuildConfiguration timeouts - Connection:", config.connectTimeoutMs,
              "ms, Request:", config.requestTimeoutMs, "ms");
    LOG_DEBUG("Completed client configuration setup");
    return config;
}

// Picks the streaming endpoint in order of preference: the streaming override, then one derived
// from the general override, then the regional default. An explicit streaming override is used
// exactly as given, with no port added.
Tav::Client::ClientConfiguration QuarryClient::AdjustStreamConfig(Tav::Client::ClientConfiguration config) {
    LOG_TRACE("Starting streaming configuration adjustment");
    if (!settings_.IsParamMissing("StreamingEndpointOverride")) {
        config.endpointOverride = settings_.GetParameter("StreamingEndpointOverride");
        LOG_TRACE("Using streaming endpoint override:", config.endpointOverride);
    } else if (!settings_.IsParamMissing("EndpointOverride")) {
        // With the general endpoint overridden, streaming follows it to the same host, on port
        // 444, instead of going to the regional default.
        config.endpointOverride = DeriveStreamingEndpoint(settings_.GetParameter("EndpointOverride"));
        LOG_TRACE("Derived streaming endpoint from Quarry endpoint:", config.endpointOverride);
    } else {
        const std::string region = settings_.GetParameter("TavRegion");
        config.endpointOverride = "quarry." + region + ".corvane-cloud.com:444";
        LOG_TRACE("Using default streaming endpoint for region:", region);
    }
    LOG_TRACE("AdjustStreamConfig completed - Streaming endpoint:", config.endpointOverride);
    return config;
}

// Uses a GetWorkGroup request as the probe: it exercises the endpoint, the credentials and the
// configured workgroup at once, and its answer also supplies the engine version.
void QuarryClient::VerifyConnection() {
    LOG_TRACE("Entering VerifyConnection");
    LOG_INFO(std::string("Quarry ODBC Driver Version ") + kDriverVersion + " connecting to Quarry");
    Tav::Quarry::Model::GetWorkGroupRequest request;
    const std::string workGroup = settings_.GetParameter("Workgroup");
    request.SetWorkGroup(workGroup);
    LOG_DEBUG("Making API call to GetWorkGroup for workgroup:", workGroup);
    RequireServiceClients();
    auto outcome = client_->GetWorkGroup(request);
    if (!outcome.IsSuccess()) {
        LOG_ERROR("GetWorkGroup API call failed during connection verification");
        // SQLSTATE 28000 stands for a refused authorization, so failures of this first call are
        // reported as a login problem, apart from the error type that ThrowOnFailureResponse maps
        // itself.
        ThrowOnFailureResponse(outcome, "28000");
    }
    // Set after the outcome test, so a failed check leaves the flag untouched.
    connected_.store(true);
    // Records the version the workgroup actually runs in the settings, where code sharing them can
    // read it.
    settings_.SetEngineVersion(
        outcome.GetResult().GetWorkGroup().GetConfiguration().GetEngineVersion().GetEffectiveEngineVersion());
    LOG_DEBUG("Successfully connected to Quarry");
}

// ---------------------------------------------------------------------------
// Query start and polling

void QuarryClient::BuildEncryptionConfiguration(Tav::Quarry::Model::ResultConfiguration& configuration) {
    using Tav::Quarry::Model::EncryptionOption;
    LOG_DEBUG("Starting encryption configuration setup");
    const EncryptionOption option = StringToEncryptionOpt(settings_.GetParameter("CaskOutputEncOption"));
    // Returns without touching the result configuration, so the request says nothing about
    // encryption.
    if (option == EncryptionOption::NOT_SET) return;
    LOG_TRACE("Setting encryption option:",
              Tav::Quarry::Model::EncryptionOptionMapper::GetNameForEncryptionOption(option));
    Tav::Quarry::Model::EncryptionConfiguration encryption;
    encryption.SetEncryptionOption(option);
    // The two KEYWARD options need a key to be named. SSE_CASK is sent without one, even if the
    // key setting is filled.
    if (option == EncryptionOption::SSE_KEYWARD || option == EncryptionOption::CSE_KEYWARD) {
        encryption.SetKeywardKey(settings_.GetParameter("CaskOutputEncKEYWARDKey"));
    }
    configuration.SetEncryptionConfiguration(encryption);
}

// Starts the query and returns when it has succeeded; any other end is an exception. On return the
// context holds the query identifier, the output location, the encryption details and the
// statement type that later fetches and their callers rely on.
void QuarryClient::ExecuteQuery(QueryContext& context) {
    LOG_INFO("Starting query execution");
    RequireServiceClients();
    const std::string catalog = settings_.GetParameter("Catalog");
    // Line breaks are replaced in this copy, which keeps the logged query on one line. The request
    // below sends the original text.
    std::string logCopy = context.queryText;
    std::replace(logCopy.begin(), logCopy.end(), '\n', ' ');
    LOG_DEBUG("Query:", logCopy);

    Tav::Quarry::Model::QueryExecutionContext executionContext;
    // A context with the override set, such as the one from GetQueryContextToListTables, runs in
    // its own catalog and schema; the Catalog and Schema settings are then ignored.
    if (context.overrideFlag) {
        executionContext.SetCatalog(context.overrideCatalog);
        executionContext.SetDatabase(context.overrideSchema);
        LOG_TRACE("Using override catalog:", context.overrideCatalog, ", schema:", context.overrideSchema);
    } else {
        // The default catalog is left out of the request, in whatever letter case it was
        // configured. The log line further down then shows whatever GetCatalog returns when
        // nothing was set.
        if (!EqualsIgnoreCase(catalog, "TavDataCatalog")) {
            executionContext.SetCatalog(catalog);
            LOG_TRACE("Using catalog:", catalog);
        }
        const std::string schema = settings_.GetParameter("Schema");
        executionContext.SetDatabase(schema);
        LOG_TRACE("Using database:", schema);
    }
    const std::string workGroup = settings_.GetParameter("Workgroup");
    LOG_TRACE("Using catalog: " + executionContext.GetCatalog() + ", database: " + executionContext.GetDatabase() +
              ", workgroup: " + workGroup);

    Tav::Quarry::Model::ResultConfiguration resultConfiguration;
    // Without the setting the output location is omitted from the request rather than sent empty.
    if (!settings_.IsParamMissing("CaskOutputLocation")) {
        resultConfiguration.SetOutputLocation(settings_.GetParameter("CaskOutputLocation"));
        LOG_TRACE("Output location:", resultConfiguration.GetOutputLocation());
    }
    BuildEncryptionConfiguration(resultConfiguration);

    Tav::Quarry::Model::StartQueryExecutionRequest request;
    request.SetQueryExecutionContext(executionContext);
    request.SetQueryString(context.queryText);
    request.SetResultConfiguration(resultConfiguration);
    request.SetWorkGroup(workGroup);
    // Sent when there are values to bind, so a query without parameters carries no empty list.
    if (!context.executionParameters.empty()) request.SetExecutionParameters(context.executionParameters);

    const bool reuse = settings_.GetAsBool("EnableResultReuse");
    const int32_t maxAge = settings_.GetAsInteger("ReusedResultMaxAgeInMinutes");
    LOG_DEBUG("result_reuse:", reuse, ", duration:", maxAge);
    if (reuse) {
        // Reuse is asked for by age: the service may answer with an earlier result no older than
        // the configured number of minutes. Whether it did so is learned from the statistics once
        // the query has succeeded.
        Tav::Quarry::Model::ResultReuseByAgeConfiguration byAge;
        byAge.SetEnabled(true);
        byAge.SetMaxAgeInMinutes(maxAge);
        Tav::Quarry::Model::ResultReuseConfiguration reuseConfiguration;
        reuseConfiguration.SetResultReuseByAgeConfiguration(byAge);
        request.SetResultReuseConfiguration(reuseConfiguration);
    }

    LOG_DEBUG("Making API call to StartQueryExecution");
    auto outcome = client_->StartQueryExecution(request);
    if (!outcome.IsSuccess()) {
        LOG_ERROR("StartQueryExecution API call failed");
        ThrowOnFailureResponse(outcome, "HY000");
    }
    // Has to be stored before the wait, which identifies the query by it. When the start fails,
    // the context keeps its earlier identifier.
    context.queryExecutionId = outcome.GetResult().GetQueryExecutionId();
    // A new query starts reading from its own first page.
    context.nextPageToken.clear();
    LOG_INFO("Query submitted successfully with ID:", context.queryExecutionId);
    WaitForQueryExecution(context);
}

// Asks for the query's state until it is final, pausing longer between questions. It leaves in
// four ways: normally on success, or by exception when a status call fails, when the query fails
// or is cancelled, or when the wait is cut short by the time limit or the process's exit.
void QuarryClient::WaitForQueryExecution(QueryContext& context) {
    using Tav::Quarry::Model::QueryExecutionState;
    using Clock = std::chrono::steady_clock;
    LOG_INFO("Starting polling for Query ID:", context.queryExecutionId);
    RequireServiceClients();
    // Two starting points are kept: this one covers the whole method and feeds the duration in the
    // log, while pollStart, taken after the settings are read, is measured against the time limit.
    const Clock::time_point callStart = Clock::now();
    Tav::Quarry::Model::GetQueryExecutionRequest request;
    request.SetQueryExecutionId(context.queryExecutionId);

    const int32_t minInterval = settings_.GetAsInteger("MinQueryExecutionPollingInterval");
    const int32_t maxInterval = settings_.GetAsInteger("MaxQueryExecutionPollingInterval");
    const int32_t multiplier = settings_.GetAsInteger("QueryExecutionPollingIntervalMultiplier");
    const int32_t maxDuration = settings_.GetAsInteger("MaxPollDuration");
    // If the configured minimum exceeds the maximum, the maximum wins from the first wait on: 5000
    // and 1000 start at 1000.
    int32_t interval = std::min(minInterval, maxInterval);
    const Clock::time_point pollStart = Clock::now();

    for (;;) {
        // The state is asked for before the first pause, so a query that is already finished
        // returns without waiting.
        auto outcome = client_->GetQueryExecution(request);
        if (!outcome.IsSuccess()) {
            LOG_ERROR("GetQueryExecution API call failed for Query ID:", context.queryExecutionId);
            ThrowOnFailureResponse(outcome, "HY000");
        }
        const auto& execution = outcome.GetResult().GetQueryExecution();
        const QueryExecutionState state = execution.GetStatus().GetState();
        const std::string stateName =
            Tav::Quarry::Model::QueryExecutionStateMapper::GetNameForQueryExecutionState(state);
        LOG_INFO("Query ID: " + context.queryExecutionId + " was found to be in state: " + stateName +
                 " and driver took " + std::to_string(interval) + " ms to poll for it.");
        // Everything the context needs is copied here, because the outcome it comes from lives for
        // one turn of the loop.
        if (state == QueryExecutionState::SUCCEEDED) {
            context.resultReused = execution.GetStatistics().GetResultReuseInformation().GetReusedPreviousResult();
            context.outputLocation = execution.GetResultConfiguration().GetOutputLocation();
            context.encryptionConfiguration = execution.GetResultConfiguration().GetEncryptionConfiguration();
            const auto option = context.encryptionConfiguration.GetEncryptionOption();
            // No encryption is stored as an empty string, not as the mapper's name for NOT_SET.
            context.encryptionOption =
                option == Tav::Quarry::Model::EncryptionOption::NOT_SET
                    ? std::string()
                    : Tav::Quarry::Model::EncryptionOptionMapper::GetNameForEncryptionOption(option);
            context.statementType = execution.GetSubstatementType();
            LOG_DEBUG("Is result reused:", context.resultReused, ", Output location:", context.outputLocation,
                      ", Statement type:", context.statementType);
            const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - callStart).count();
            LOG_INFO("Total duration to poll for query execution status: " + std::to_string(total) + " ms");
            return;
        }
        // The two unsuccessful final states. A state that is neither of these nor SUCCEEDED falls
        // through to the pause and is asked for again.
        if (state == QueryExecutionState::FAILED || state == QueryExecutionState::CANCELLED) {
            LOG_ERROR("Query execution failed with state:", stateName);
            ThrowOnFailureResponse(execution.GetStatus().GetQuarryError(), "HY000");
        }
        // The process's exit ends the wait, and the query then answers an error.
        if (interval > 0 && Tav::Utils::ProcessExit::SleepFor(std::chrono::milliseconds(interval))) {
            THROW_SQL_EXCEPTION(Tav::Utils::ProcessExit::kRefusedMessage, "HY000", SQL_ERROR);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pollStart).count();
        // Tested after the pause, so the wait can run past the limit by about one interval. For
        // instance, with a limit of 1000 ms and pauses of 600 ms, the second pause ends near 1200
        // ms and the timeout is thrown without asking again.
        if (elapsed > maxDuration) THROW_SQL_EXCEPTION("Timeout expired", "HYT00", SQL_ERROR);
        // Grows from one turn to the next: 100 with multiplier 2 and maximum 500 goes 200, 400,
        // 500 and then stays there.
        interval = NextPollingInterval(interval, multiplier, maxInterval);
    }
}

// ---------------------------------------------------------------------------
// Result pages and streamed batches

namespace {

// What tells a page of the query service from a batch of the streaming
// service: the size limits and the words of the log.
struct BlockRoad {
    // Both limits are inclusive: a size equal to either one is sent unchanged.
    uint64_t minSize;
    uint64_t maxSize;
    const char* fetcher;     // the fetcher named when the size is adjusted
    const char* tokenLog;    // a request that continues a result
    const char* callLog;     // before the call
    const char* failureLog;  // a failed call, with the query's identifier
};

const BlockRoad kPageRoad = {QuarryClient::FETCH_SIZE_NON_STREAM_MIN, QuarryClient::FETCH_SIZE_NON_STREAM_MAX,
                             "non streaming result fetcher:",         "Using pagination token for continued fetch",
                             "Making API call to GetQueryResults",    "GetQueryResults API call failed for Query ID:"};
const BlockRoad kBatchRoad = {QuarryClient::FETCH_SIZE_STREAM_MIN,
                              QuarryClient::FETCH_SIZE_STREAM_MAX,
                              "streaming result fetcher:",
                              "Using pagination token for continued streaming fetch",
                              "Making API call to GetQueryResultsStream",
                              "GetQueryResultsStream API call failed for Query ID:"};

// Sends `request` for the next page or batch of the context's query with
// `send`: `fetchSize` rows brought inside the road's limits, the body
// received into `bodyStorage` when there is one, starting where the
// context's next-page token points. The token is emptied before the call;
// the caller records where the answer ends. A failed call runs `onFailure`
// and is thrown as SqlException "HY000".
template <typename Request, typename Send, typename OnFailure>
auto FetchBlock(const BlockRoad& road, QueryContext& context, uint64_t fetchSize, std::string* bodyStorage,
                Request& request, Send send, OnFailure onFailure) -> decltype(send(request)) {
    LOG_TRACE("Requested fetch size:", fetchSize);
    uint64_t size = fetchSize;
    if (size > road.maxSize) {
        LOG_TRACE(std::string("Fetch size is too large, using max fetch size allowed for ") + road.fetcher,
                  road.maxSize);
        size = road.maxSize;
    } else if (size < road.minSize) {
        LOG_TRACE(std::string("Fetch size is too small, using min fetch size allowed for ") + road.fetcher,
                  road.minSize);
        size = road.minSize;
    }
    if (bodyStorage != nullptr) {
        // The factory captures the pointer, not the text, so the string must outlive the request
        // that carries it.
        request.SetResponseStreamFactory([bodyStorage] { return MakeResultBodyStream(*bodyStorage); });
    }
    request.SetQueryExecutionId(context.queryExecutionId);
    // Narrowed after the limits were applied. A size such as 2^64 - 1, from a negative setting,
    // would not survive the conversion to int.
    request.SetMaxResults(static_cast<int>(size));
    if (!context.nextPageToken.empty()) {
        request.SetNextToken(context.nextPageToken);
        LOG_TRACE(road.tokenLog);
    }
    // The request already holds its copy by now. Should the call fail, the context is left without
    // a token, and a further fetch with it would begin at the first page.
    context.nextPageToken.clear();
    LOG_DEBUG(road.callLog);
    auto outcome = send(request);
    if (!outcome.IsSuccess()) {
        // Runs before the throw because ThrowOnFailureResponse does not return. FetchResultBlock
        // uses it to empty a page that may have been partly filled.
        onFailure();
        LOG_ERROR(road.failureLog, context.queryExecutionId);
        ThrowOnFailureResponse(outcome, "HY000");
    }
    return outcome;
}

}  // namespace

// Fetches one page and moves the context's token on to the next. When both `bodyStorage` and
// `rows` are given, the body is read in place: the rows land in `rows`, and the outcome carries
// the update count, token and metadata but no rows. In the other cases the rows are to be taken
// from the outcome, and a given `rows` stays empty.
QueryResultsOutcome QuarryClient::FetchResultBlock(QueryContext& context, unsigned long fetchSize,
                                                   std::string* bodyStorage, ResultPage* rows) {
    LOG_INFO("Starting result block fetch for Query ID:", context.queryExecutionId);
    RequireServiceClients();
    Tav::Quarry::Model::GetQueryResultsRequest request;
    // Filled when the page's body was read where it lies.
    Tav::Quarry::Model::ResultSetMetadata metadata;
    bool readInPlace = false;
    // Empties what a previous page left, so the caller cannot mistake old rows for new ones when
    // this page is not read in place.
    if (rows != nullptr) rows->Clear();
    if (bodyStorage != nullptr && rows != nullptr) {
        // The reader captures local variables by reference. That holds because FetchBlock sends
        // the request, and so runs the reader, before this method returns.
        request.SetResponseBodyReader([bodyStorage, rows, &metadata, &readInPlace](std::iostream& body) {
            // The order matters: the body must be in `bodyStorage` before the page can be read
            // from it. If receiving fails, the short-circuit keeps Read from running on incomplete
            // text.
            if (!ReceivedInto(body, *bodyStorage) || !rows->Read(*bodyStorage)) {
                return false;
            }
            if (!rows->MetadataText().empty()) {
                // The column descriptions are few: the model reads them.
                const Tav::Utils::Json::JsonValue value{std::string(rows->MetadataText())};
                if (!value.WasParseSuccessful()) {
                    // The rows were already read at this point, so they are dropped again;
                    // otherwise a page reported as unread would still hold data.
                    rows->Clear();
                    return false;
                }
                metadata = Tav::Quarry::Model::ResultSetMetadata(value.View());
            }
            // Set as the last step, so a reader that stopped early leaves it false and the outcome
            // is used as the client built it.
            readInPlace = true;
            return true;
        });
    }
    QueryResultsOutcome outcome = FetchBlock(
        kPageRoad, context, fetchSize, bodyStorage, request,
        [this](const Tav::Quarry::Model::GetQueryResultsRequest& page) { return client_->GetQueryResults(page); },
        [rows] {
            if (rows != nullptr) rows->Clear();
        });
    // Copies what the reader found into the outcome, so callers get the count, token and metadata
    // from the same place on either road. Each field is set when it was present, which keeps an
    // absent update count distinct from a count of zero.
    if (readInPlace) {
        Tav::Quarry::Model::GetQueryResultsResult& result = outcome.GetResult();
        if (rows->HasUpdateCount()) result.SetUpdateCount(rows->UpdateCount());
        if (rows->HasNextToken()) result.SetNextToken(rows->NextToken());
        if (rows->HasResultSet()) {
            Tav::Quarry::Model::ResultSet resultSet;
            if (!rows->MetadataText().empty()) resultSet.SetResultSetMetadata(std::move(metadata));
            result.SetResultSet(std::move(resultSet));
        }
    }
    // Must follow the block above, which puts the token of an in-place page into the result. Read
    // earlier, it would be missing, and paging would stop after the first page. An empty token
    // marks the last page.
    context.nextPageToken = outcome.GetResult().GetNextToken();
    LOG_DEBUG("Successfully fetched result block, has more results:", !context.nextPageToken.empty());
    return outcome;
}

QueryResultsOutcome QuarryClient::FetchResultBlock(QueryContext& context, std::string* bodyStorage, ResultPage* rows) {
    // Takes the size from the RowsToFetchPerBlock setting; the other overload lets a caller choose
    // its own, as RetrieveTablesWithQuery does.
    return FetchResultBlock(context, static_cast<unsigned long>(ReadFetchSize(settings_)), bodyStorage, rows);
}

// Opens the next batch over the streaming client. Unlike FetchResultBlock, it does not take a
// token from the answer: the context's token is empty on return, and the caller has to set it
// before asking for a further batch.
QueryResultsStreamOutcome QuarryClient::FetchResultBlockStream(QueryContext& context, std::string* bodyStorage) {
    LOG_INFO("Starting streaming result block fetch for Query ID:", context.queryExecutionId);
    RequireServiceClients();
    Tav::QuarryStreaming::Model::GetQueryResultsStreamRequest request;
    QueryResultsStreamOutcome outcome = FetchBlock(
        kBatchRoad, context, ReadFetchSize(settings_), bodyStorage, request,
        [this](const Tav::QuarryStreaming::Model::GetQueryResultsStreamRequest& batch) {
            return streamClient_->GetQueryResultsStream(batch);
        },
        [] {});
    LOG_INFO("Successfully streamed result block");
    return outcome;
}

// ---------------------------------------------------------------------------
// Catalog calls

namespace {

// Adds to the end of `out` without clearing it, which lets callers join a table's columns and its
// partition keys in one list by calling twice.
void AppendColumns(std::vector<QuarryColumnInfo>& out, const std::vector<Tav::Quarry::Model::Column>& columns) {
    for (const auto& column : columns) out.push_back({column.GetName(), column.GetType()});
}

bool IsPlainSchemaName(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        // Spelled out as ASCII ranges because isalnum depends on the locale and could admit other
        // letters. "sales_2" passes; "my-db", "a.b" and the empty name do not.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

// Prepares a context for ExecuteQuery without contacting the service. The schema goes into the
// statement unquoted, which is why its characters are restricted; the catalog travels in the
// execution context instead of the text.
QueryContext GetQueryContextToListTables(const std::string& catalog, const std::string& schema) {
    if (!IsPlainSchemaName(schema)) {
        LOG_ERROR("Schema name cannot be sent in SHOW TABLES:", schema);
        THROW_SQL_EXCEPTION("Cannot list the tables of schema \"" + schema +
                                "\" by query: only a schema named with letters, digits and underscores can be listed "
                                "with SHOW TABLES. Set UseQueryToListTables=0 to list its tables from the table "
                                "metadata instead.",
                            "HY000", SQL_ERROR);
    }
    QueryContext context;
    context.queryText = "SHOW TABLES in " + schema;
    context.overrideCatalog = catalog;
    context.overrideSchema = schema;
    // Without this flag ExecuteQuery would disregard the two names above and run in the configured
    // catalog and schema.
    context.overrideFlag = true;
    LOG_DEBUG("Query:", context.queryText);
    return context;
}

std::vector<QuarryCatalogInfo> QuarryClient::RetrieveCatalogs() {
    RequireServiceClients();
    Tav::Quarry::Model::ListDataCatalogsRequest request;
    const std::string workGroup = settings_.GetParameter("Workgroup");
    request.SetWorkGroup(workGroup);
    LOG_DEBUG("Listing catalogs using workgroup:", workGroup);
    std::vector<QuarryCatalogInfo> catalogs;
    // Token of the page still to be fetched. It is empty at first, so the first request goes out
    // without one, and the loop ends when an answer brings none. The listing methods below page in
    // the same way.
    std::string pending;
    do {
        if (!pending.empty()) {
            request.SetNextToken(pending);
            pending.clear();
        }
        LOG_DEBUG("Making API call to ListDataCatalogs");
        auto outcome = client_->ListDataCatalogs(request);
        if (!outcome.IsSuccess()) {
            LOG_ERROR("ListDataCatalogs API call failed:", outcome.GetError().GetMessage());
            ThrowOnFailureResponse(outcome, "HY000");
        }
        const auto& page = outcome.GetResult();
        pending = page.GetNextToken();
        LOG_DEBUG("Listing catalogs succeeded, got", page.GetDataCatalogsSummary().size(), "catalog(s)");
        for (const auto& summary : page.GetDataCatalogsSummary()) {
            // A summary without a type is kept with an empty type text, so callers can tell it
            // from a named one.
            catalogs.push_back(
                {summary.GetCatalogName(),
                 summary.TypeHasBeenSet()
                     ? Tav::Quarry::Model::DataCatalogTypeMapper::GetNameForDataCatalogType(summary.GetType())
                     : std::string()});
            LOG_DEBUG("Successfully added catalog(s):", summary.GetCatalogName());
        }
    } while (!pending.empty());

    // Single-catalog mode narrows the list after all pages are in, ignoring letter case and
    // keeping the service's spelling. If the configured catalog was not listed, the result is
    // empty.
    if (settings_.GetParameter("UseSingleCatalogAndSchema") == "1") {
        const std::string only = settings_.GetParameter("Catalog");
        catalogs.erase(
            std::remove_if(catalogs.begin(), catalogs.end(),
                           [&](const QuarryCatalogInfo& c) { return !EqualsIgnoreCase(c.catalogName, only); }),
            catalogs.end());
    }
    return catalogs;
}

std::vector<std::string> QuarryClient::RetrieveSchemas(const std::string& catalog) {
    LOG_INFO("Listing schema(s) for catalog(s):", catalog);
    // Single-schema mode answers from the settings before any service call. The schema is returned
    // as configured, whether or not it exists, and the same one for whatever catalog is asked
    // about.
    if (settings_.GetParameter("UseSingleCatalogAndSchema") == "1") {
        const std::string schema = settings_.GetParameter("Schema");
        LOG_DEBUG("Using single schema mode, returning schema:", schema);
        return {schema};
    }
    RequireServiceClients();
    Tav::Quarry::Model::ListDatabasesRequest request;
    request.SetCatalogName(catalog);
    const std::string workGroup = settings_.GetParameter("Workgroup");
    request.SetWorkGroup(workGroup);
    LOG_DEBUG("Listing schema(s), using workgroup:", workGroup);
    std::vector<std::string> schemas;
    std::string pending;
    do {
        if (!pending.empty()) {
            request.SetNextToken(pending);
            pending.clear();
        }
        LOG_DEBUG("Making API call to ListDatabases");
        auto outcome = client_->ListDatabases(request);
        if (!outcome.IsSuccess()) {
            LOG_ERROR("ListDatabases API call failed for catalog:", catalog);
            ThrowOnFailureResponse(outcome, "HY000");
        }
        const auto& page = outcome.GetResult();
        pending = page.GetNextToken();
        LOG_DEBUG("Listing schemas succeeded, got", page.GetDatabaseList().size(), "schema(s) for catalog:", catalog);
        for (const auto& database : page.GetDatabaseList()) schemas.push_back(database.GetName());
    } while (!pending.empty());
    LOG_INFO("Successfully retrieved", schemas.size(), "schema(s) from catalog:", catalog);
    return schemas;
}

// Chooses between two ways of listing. SHOW TABLES is used when the setting asks for it and the
// catalog is of the SPROCKET type; everything else goes to the metadata call. The query road does
// not take `withColumns`, so its tables come back without columns.
std::vector<QuarryTableInfo> QuarryClient::RetrieveTables(const std::string& catalog, const std::string& catalogType,
                                                          const std::string& schema, bool withColumns) {
    LOG_INFO("Starting table retrieval");
    const bool byQuery = settings_.GetAsBool("UseQueryToListTables");
    if (byQuery && catalogType == CATALOG_TYPE::SPROCKET) return RetrieveTablesWithQuery(catalog, schema);
    return RetrieveTablesWithQuarryAPI(catalog, schema, withColumns);
}

std::vector<QuarryTableInfo> QuarryClient::RetrieveTablesWithQuarryAPI(const std::string& catalog,
                                                                       const std::string& schema, bool withColumns) {
    LOG_INFO("Listing tables for, Catalog:", catalog, "Schema:", schema);
    RequireServiceClients();
    Tav::Quarry::Model::ListTableMetadataRequest request;
    request.SetCatalogName(catalog);
    request.SetDatabaseName(schema);
    request.SetWorkGroup(settings_.GetParameter("Workgroup"));
    std::vector<QuarryTableInfo> tables;
    std::string pending;
    do {
        if (!pending.empty()) {
            request.SetNextToken(pending);
            pending.clear();
        }
        LOG_DEBUG("Making API call to ListTableMetadata for schema:", schema);
        auto outcome = client_->ListTableMetadata(request);
        if (!outcome.IsSuccess()) {
            LOG_ERROR("ListTableMetadata API call failed for catalog:", catalog, "schema:", schema);
            ThrowOnFailureResponse(outcome, "HY000");
        }
        const auto& page = outcome.GetResult();
        pending = page.GetNextToken();
        LOG_TRACE("Listing tables succeeded, got", page.GetTableMetadataList().size(), "table(s) for schema:", schema);
        for (const auto& metadata : page.GetTableMetadataList()) {
            // The column list starts empty and stays so unless columns were asked for;
            // RetrieveColumns can fetch them later for one table.
            QuarryTableInfo table{metadata.GetName(), metadata.GetTableType(), {}};
            LOG_TRACE("Processing table:", table.tableName);
            if (withColumns) {
                // Room for both lists at once, so appending the partition keys does not
                // reallocate.
                table.columns.reserve(metadata.GetColumns().size() + metadata.GetPartitionKeys().size());
                LOG_TRACE("Listing", metadata.GetColumns().size(), "column(s) for table:", table.tableName);
                AppendColumns(table.columns, metadata.GetColumns());
                if (!metadata.GetPartitionKeys().empty()) {
                    LOG_TRACE("Listing", metadata.GetPartitionKeys().size(),
                              "partition column(s) for table:", table.tableName);
                    AppendColumns(table.columns, metadata.GetPartitionKeys());
                }
            }
            // Moved to avoid copying the column list; `table` is not used afterwards.
            tables.push_back(std::move(table));
        }
    } while (!pending.empty());
    LOG_INFO("Successfully retrieved", tables.size(), "table(s) from schema:", schema);
    return tables;
}

std::vector<QuarryTableInfo> QuarryClient::RetrieveTablesWithQuery(const std::string& catalog,
                                                                   const std::string& schema) {
    LOG_INFO("Starting table retrieval using query method");
    // Throws for a schema name that cannot stand in the statement, before any query is started.
    QueryContext context = GetQueryContextToListTables(catalog, schema);
    // Blocks until the query has succeeded and leaves the token empty, so the loop below starts at
    // the first page.
    ExecuteQuery(context);
    std::vector<QuarryTableInfo> tables;
    do {
        LOG_TRACE("Fetching result block with 1000 max results");
        // Asks for the largest page allowed, which keeps the number of calls low whatever
        // RowsToFetchPerBlock says. No storage or page is passed, so the rows are read from the
        // outcome.
        QueryResultsOutcome outcome = FetchResultBlock(context, FETCH_SIZE_NON_STREAM_MAX);
        for (const auto& row : outcome.GetResult().GetResultSet().GetRows()) {
            // A row without any datum is not a table.
            if (row.GetData().empty()) continue;
            // The first datum of a row is taken as the table name. The rows are not asked for a
            // type, so each table gets the fixed text "EXTERNAL" and an empty column list.
            tables.push_back({row.GetData().front().GetVarCharValue(), "EXTERNAL", {}});
        }
    } while (!context.nextPageToken.empty());
    // Sorted across all pages by byte value, so names starting with an uppercase letter come
    // before lowercase ones. The metadata road keeps the order in which the service lists.
    std::sort(tables.begin(), tables.end(),
              [](const QuarryTableInfo& a, const QuarryTableInfo& b) { return a.tableName < b.tableName; });
    LOG_INFO("Successfully retrieved", tables.size(), "table(s) from schema:", schema);
    return tables;
}

// Describes a single table, so one call is enough and no page token is followed. A table the
// service cannot describe ends in an exception, not in an empty list.
std::vector<QuarryColumnInfo> QuarryClient::RetrieveColumns(const std::string& catalog, const std::string& schema,
                                                            const std::string& table) {
    LOG_INFO("Starting column retrieval - Catalog:", catalog, ", Schema:", schema, ", Table:", table);
    RequireServiceClients();
    Tav::Quarry::Model::GetTableMetadataRequest request;
    request.SetCatalogName(catalog);
    request.SetDatabaseName(schema);
    request.SetTableName(table);
    request.SetWorkGroup(settings_.GetParameter("Workgroup"));
    LOG_DEBUG("Making API call to GetTableMetadata");
    auto outcome = client_->GetTableMetadata(request);
    if (!outcome.IsSuccess()) {
        LOG_ERROR("GetTableMetadata API call failed for table:", table);
        ThrowOnFailureResponse(outcome, "HY000");
    }
    const auto& metadata = outcome.GetResult().GetTableMetadata();
    LOG_DEBUG("Listing", metadata.GetColumns().size(), "columns(s) from table:", table);
    std::vector<QuarryColumnInfo> columns;
    columns.reserve(metadata.GetColumns().size() + metadata.GetPartitionKeys().size());
    AppendColumns(columns, metadata.GetColumns());
    // Partition keys follow the columns, as on the listing road, so a
    // table reads the same whichever way it was listed.
    AppendColumns(columns, metadata.GetPartitionKeys());
    LOG_INFO("Successfully retrieved", columns.size(), "column(s) from table:", table);
    return columns;
}

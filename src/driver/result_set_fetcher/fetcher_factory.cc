/*
 * Turns the connection's fetcher setting into a kind, and a kind into the reader for one
 * statement. An installed override sees the kind first and may supply its own reader; otherwise
 * the switch builds one. Either way the caller owns the result, which works on the client, context
 * and statement passed in by reference.
 */
#include "result_set_fetcher/fetcher_factory.h"

#include <stdexcept>

#include "db_client.h"
#include "driver.h"
#include "driver_overrides.h"
#include "logger.h"
#include "result_set_fetcher/auto_result_set.h"
#include "result_set_fetcher/cask_result_set.h"
#include "result_set_fetcher/result_set.h"
#include "result_set_fetcher/stream_result_set.h"
#include "sql_states.h"

ResultFetcherKind ParseResultFetcherKind(const std::string& type) {
    // The match is exact and case-sensitive: "auto" is accepted, while "Auto" or an empty string
    // reaches the throw.
    if (type == "Cask") return ResultFetcherKind::Cask;
    if (type == "auto") return ResultFetcherKind::Auto;
    if (type == "GetQueryResults") return ResultFetcherKind::GetQueryResults;
    if (type == "GetQueryResultsStream") return ResultFetcherKind::GetQueryResultsStream;
    throw std::runtime_error("Invalid result fetcher type: " + type);
}

std::unique_ptr<ResultSetFetcherBase> CreateResultFetcher(ResultFetcherKind kind, QuarryClient& client,
                                                          std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider,
                                                          ConnectionSettings& settings, QueryContext& context,
                                                          Statement& statement) {
    if (const ResultFetcherOverride factory = Driver::Overrides().GetResultFetcherFactory()) {
        // The provider is passed without a move, because after a null answer the switch still
        // needs it.
        if (auto fetcher = factory(kind, client, provider, settings, context, statement)) return fetcher;
    }
    switch (kind) {
        case ResultFetcherKind::GetQueryResults: return std::make_unique<ResultSetBlock>(client, context, statement);
        case ResultFetcherKind::GetQueryResultsStream:
            return std::make_unique<StreamResultSetBlock>(client, context, statement);
        case ResultFetcherKind::Auto:
            return CreateAutoResultSet(client, std::move(provider), settings, context, statement);
        case ResultFetcherKind::Cask: return CreateCaskFetcher(client, provider, settings, context, statement);
    }
    // Each enumerator returns above, so only a value outside the enumeration gets here.
    THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
}

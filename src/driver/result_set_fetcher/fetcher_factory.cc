#include "result_set_fetcher/fetcher_factory.h"

#include <stdexcept>

#include "driver.h"
#include "driver_overrides.h"
#include "logger.h"
#include "sql_states.h"

ResultFetcherKind ParseResultFetcherKind(const std::string& type) {
    if (type == "Cask") return ResultFetcherKind::Cask;
    if (type == "auto") return ResultFetcherKind::Auto;
    if (type == "GetQueryResults") return ResultFetcherKind::GetQueryResults;
    if (type == "GetQueryResultsStream") return ResultFetcherKind::GetQueryResultsStream;
    throw std::runtime_error("Invalid result fetcher type: " + type);
}

std::unique_ptr<ResultSetFetcherBase> CreateResultFetcher(
    ResultFetcherKind kind, QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider,
    ConnectionSettings& settings, QueryContext& context, Statement& statement) {
    if (const ResultFetcherOverride factory = Driver::Overrides().GetResultFetcherFactory()) {
        if (auto fetcher = factory(kind, client, provider, settings, context, statement)) return fetcher;
    }
    switch (kind) {
        // The readers of the service's result arrive with the service
        // clients; until then each kind is refused.
        case ResultFetcherKind::Cask:
        case ResultFetcherKind::Auto:
        case ResultFetcherKind::GetQueryResults:
        case ResultFetcherKind::GetQueryResultsStream:
            break;
    }
    THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
}

#include "result_set_fetcher/fetcher_factory.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "db_client.h"
#include "logger.h"
#include "result_set_fetcher/auto_result_set.h"
#include "result_set_fetcher/result_set.h"
#include "result_set_fetcher/stream_result_set.h"
#include "sql_states.h"

namespace {

std::mutex& FactoryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, ResultFetcherFactory>& Factories() {
    static std::map<std::string, ResultFetcherFactory> factories;
    return factories;
}

bool IsKnownFetcherType(const std::string& type) {
    return type == "Cask" || type == "auto" || type == "GetQueryResults" || type == "GetQueryResultsStream";
}

}  // namespace

void RegisterResultFetcherFactory(const std::string& type, ResultFetcherFactory factory) {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    if (factory) {
        Factories()[type] = std::move(factory);
    } else {
        Factories().erase(type);
    }
}

std::unique_ptr<ResultSetFetcherBase> CreateResultFetcher(
    const std::string& type, QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider,
    ConnectionSettings& settings, QueryContext& context, Statement& statement) {
    if (!IsKnownFetcherType(type)) throw std::runtime_error("Invalid result fetcher type: " + type);
    ResultFetcherFactory factory;
    {
        std::lock_guard<std::mutex> lock(FactoryMutex());
        auto it = Factories().find(type);
        if (it != Factories().end()) factory = it->second;
    }
    if (factory) return factory(client, std::move(provider), settings, context, statement);
    if (type == "GetQueryResults") return std::make_unique<ResultSetBlock>(client, context, statement);
    if (type == "GetQueryResultsStream") return std::make_unique<StreamResultSetBlock>(client, context, statement);
    if (type == "auto") return CreateAutoResultSet(client, std::move(provider), settings, context, statement);
    // The object-store reader is not part of this driver build.
    THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
}

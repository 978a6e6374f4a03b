#include "result_set_fetcher/fetcher_factory.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "logger.h"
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
    if (!factory) THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
    return factory(client, std::move(provider), settings, context, statement);
}

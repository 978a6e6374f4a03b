/*
 * Picks the reader that will deliver a query's rows. Checks on the query context and on the
 * installed builder run first, and the object-store reader is built only when none of them rules
 * it out. A refusal thrown while it is being built is turned into a streaming reader; other
 * exceptions reach the caller. The choice is made once, so a refusal met by a later fetch is not
 * caught here.
 */
#include "result_set_fetcher/auto_result_set.h"

#include <atomic>

#include "logger.h"
#include "query/query_context.h"
#include "result_set_fetcher/cask_result_set.h"
#include "result_set_fetcher/stream_result_set.h"
#include "sql_exception.h"

namespace {
// Atomic, so that one thread can install a builder while another is choosing a reader, without a
// lock.
std::atomic<CaskFetcherFactory> g_caskFactory{&CreateCaskFetcher};
}  // namespace

void SetCaskFetcherFactory(CaskFetcherFactory factory) {
    g_caskFactory.store(factory);
}

bool AutoFetcher::isAccessDeniedError(const SqlException& error) {
    return error.getReason() == "AccessDenied";
}

std::unique_ptr<ResultSetFetcherBase> AutoFetcher::createAutoFetcher(
    QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentials, ConnectionSettings& settings,
    QueryContext& context, Statement& statement) {
    if (context.outputLocation.empty()) {
        LOG_DEBUG("Falling back on StreamResultSetBlock because result configuration had no output location.");
        context.nextPageToken.clear();
        return StreamResultSetBlock::createStreamFetcher(client, context, statement);
    }
    if (context.encryptionConfiguration.GetEncryptionOption() == Tav::Quarry::Model::EncryptionOption::CSE_KEYWARD) {
        LOG_DEBUG("Falling back on StreamResultSetBlock because the CSE Keyward encryption option was used.");
        context.nextPageToken.clear();
        return StreamResultSetBlock::createStreamFetcher(client, context, statement);
    }
    // Loaded once into a local, so the pointer tested for null is the one called, even if the
    // factory is replaced in between.
    const CaskFetcherFactory cask = g_caskFactory.load();
    if (cask == nullptr) {
        LOG_DEBUG("Falling back on StreamResultSetBlock because the Cask result reader is not available.");
        context.nextPageToken.clear();
        return StreamResultSetBlock::createStreamFetcher(client, context, statement);
    }
    LOG_DEBUG("Streaming query results from Cask.");
    try {
        return cask(client, credentials, settings, context, statement);
    } catch (const SqlException& error) {
        // The bare throw passes on the same exception object with its dynamic type. Exceptions
        // that are not an SqlException do not enter this handler at all.
        if (!isAccessDeniedError(error)) throw;
        LOG_DEBUG("Falling back on StreamResultSetBlock because Cask returned an AccessDenied error.");
        context.nextPageToken.clear();
        return StreamResultSetBlock::createStreamFetcher(client, context, statement);
    }
}

std::unique_ptr<ResultSetFetcherBase> CreateAutoResultSet(
    QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> credentials, ConnectionSettings& settings,
    QueryContext& context, Statement& statement) {
    return AutoFetcher::createAutoFetcher(client, credentials, settings, context, statement);
}

// The result fetchers a statement can create, by the value of the
// connection's ResultFetcher setting ("Cask", "auto", "GetQueryResults",
// "GetQueryResultsStream").
//
// The driver's own readers serve "GetQueryResults" (ResultSetBlock),
// "GetQueryResultsStream" (StreamResultSetBlock) and "auto"
// (CreateAutoResultSet); a factory registered under a value (tests, the
// object-store reader) takes its place. A known value without any reader
// ("Cask" without the object-store reader) is refused with SqlException "HYC00" "Optional feature not implemented"; any
// other value with std::runtime_error "Invalid result fetcher type: " +
// value. Registration is process-wide and guarded by a mutex; a factory runs
// without that mutex held.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_FETCHER_FACTORY_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_FETCHER_FACTORY_H

#include <functional>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class QuarryClient;
class ConnectionSettings;
class Statement;
struct QueryContext;

using ResultFetcherFactory = std::function<std::unique_ptr<ResultSetFetcherBase>(
    QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider,
    ConnectionSettings& settings, QueryContext& context, Statement& statement)>;

// Installs (or, with an empty factory, removes) the reader of `type`.
void RegisterResultFetcherFactory(const std::string& type, ResultFetcherFactory factory);

std::unique_ptr<ResultSetFetcherBase> CreateResultFetcher(
    const std::string& type, QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider,
    ConnectionSettings& settings, QueryContext& context, Statement& statement);

#endif

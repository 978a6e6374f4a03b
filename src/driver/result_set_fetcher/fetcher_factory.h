// The result fetchers a statement can create, by the value of the
// connection's ResultFetcher setting ("Cask", "auto", "GetQueryResults",
// "GetQueryResultsStream").
//
// The readers form a closed list: ParseResultFetcherKind names the kind of a
// setting value (std::runtime_error "Invalid result fetcher type: " + value
// for any other value) and CreateResultFetcher builds the reader of a kind. The
// driver's own readers serve GetQueryResults (ResultSetBlock),
// GetQueryResultsStream (StreamResultSetBlock), Cask (CaskFetcher) and Auto
// (CreateAutoResultSet). The result
// fetcher factory of Driver::Overrides() is asked first; a null answer leaves
// the choice to the list.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_FETCHER_FACTORY_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_FETCHER_FACTORY_H

#include <memory>
#include <string>

#include "auth/auth.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class QuarryClient;
class ConnectionSettings;
class Statement;
struct QueryContext;

enum class ResultFetcherKind { Cask, Auto, GetQueryResults, GetQueryResultsStream };

ResultFetcherKind ParseResultFetcherKind(const std::string& type);

std::unique_ptr<ResultSetFetcherBase> CreateResultFetcher(ResultFetcherKind kind, QuarryClient& client,
                                                          std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider,
                                                          ConnectionSettings& settings, QueryContext& context,
                                                          Statement& statement);

#endif

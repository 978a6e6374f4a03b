/*
 * Finds the object that runs queries for a client: the client itself if it implements that
 * interface, otherwise its own executor.
 */
#include "query/query_context.h"

#include "db_client.h"
#include "logger.h"
#include "sql_states.h"

QueryExecutionClient& GetQueryExecutionClient(QuarryClient& client) {
    auto* executor = dynamic_cast<QueryExecutionClient*>(&client);
    if (executor == nullptr) executor = client.GetQueryExecutor();
    // With neither available the call throws, so the returned reference is bound to a real object.
    if (executor == nullptr) THROW_SQL_EXCEPTION(NOT_IMPLEMENTED_MESSAGE_, NOT_IMPLEMENTED_CODE_, SQL_ERROR);
    return *executor;
}

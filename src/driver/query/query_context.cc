#include "query/query_context.h"

#include "db_client.h"
#include "logger.h"

QueryExecutionClient& GetQueryExecutionClient(QuarryClient& client) {
    auto* executor = dynamic_cast<QueryExecutionClient*>(&client);
    if (executor == nullptr) THROW_SQL_EXCEPTION("Optional feature not implemented", "HYC00", SQL_ERROR);
    return *executor;
}

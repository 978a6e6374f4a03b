#include "result_set_fetcher/result_set_fetcher_base.h"

ResultSetFetcherBase::~ResultSetFetcherBase() = default;

void ResultSetFetcherBase::FinalizeFetching() {}

SQLRETURN ResultSetFetcherBase::FetchNextRow() {
    while (!MoveToNextLine()) {
        if (!IsNextBlockPending()) return SQL_NO_DATA;
        GetNextResultBlock();
    }
    ProccessCurrentLine();
    return SQL_SUCCESS;
}

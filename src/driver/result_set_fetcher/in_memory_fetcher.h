// InMemoryResultFetcher: a result whose rows are given whole, as the
// service's text of each cell (no value: SQL NULL).
//
// Construction describes the columns in the statement's IRD (the statement's
// mutex held by the caller, as for every fetcher) and builds each row's
// cells from the IRD's concise types, so values are read exactly as a
// service result would be. The rows can be delivered in blocks of
// `blockSize` rows to exercise block loading. The update-count form holds
// no result set and reports the count as its row count.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_IN_MEMORY_FETCHER_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_IN_MEMORY_FETCHER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "odbc_handles/descriptor_handle.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class Statement;

using TextRow = std::vector<std::optional<std::string>>;

class InMemoryResultFetcher : public ResultSetFetcherBase {
public:
    InMemoryResultFetcher(Statement& statement, const std::vector<QueryColumnInfo>& columns, std::vector<TextRow> rows,
                          std::size_t blockSize = 0);
    InMemoryResultFetcher(Statement& statement, int64_t updateCount);

    bool IsResultSetExist() override { return resultSetExists_; }
    bool MoveToNextLine() override;
    void GetNextResultBlock() override;
    void ProccessCurrentLine() override;
    bool IsNextBlockPending() override;
    std::vector<ColumnW>& GetCurrentRow() override { return currentRow_; }

private:
    std::vector<TextRow> rows_;
    std::vector<ColumnW> currentRow_;
    std::size_t blockSize_;
    std::size_t blockEnd_ = 0;
    std::size_t next_ = 0;
    std::size_t current_ = 0;
    bool resultSetExists_ = false;
};

#endif

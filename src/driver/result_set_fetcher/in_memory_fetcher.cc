/*
 * Serves rows held in memory block by block: blockEnd_ bounds the rows that may be read, next_ is
 * the row to step to and current_ the one whose cells get filled.
 */
#include "result_set_fetcher/in_memory_fetcher.h"

#include <algorithm>
#include <utility>

#include "odbc_handles/statement_handle.h"

// The block size is taken from rows_, which is declared before blockSize_ and so already holds the
// moved rows.
InMemoryResultFetcher::InMemoryResultFetcher(Statement& statement, const std::vector<QueryColumnInfo>& columns,
                                             std::vector<TextRow> rows, std::size_t blockSize)
    : rows_(std::move(rows)), blockSize_(blockSize == 0 ? rows_.size() : blockSize) {
    InitializeMetadata(statement, columns, currentRow_);
    resultSetExists_ = true;
    blockEnd_ = std::min(blockSize_, rows_.size());
}

InMemoryResultFetcher::InMemoryResultFetcher(Statement& statement, int64_t updateCount) : blockSize_(0) {
    rowCount_ = updateCount;
    statement.GetDescriptor(kIrdKind)->SetPopulated(true);
}

bool InMemoryResultFetcher::MoveToNextLine() {
    // False ends the block, not always the result: 5 rows in blocks of 2 pause at 2 and 4.
    if (next_ >= blockEnd_) return false;
    current_ = next_++;
    return true;
}

void InMemoryResultFetcher::GetNextResultBlock() {
    blockEnd_ = std::min(blockEnd_ + blockSize_, rows_.size());
}

bool InMemoryResultFetcher::IsNextBlockPending() {
    return blockEnd_ < rows_.size();
}

void InMemoryResultFetcher::ProccessCurrentLine() {
    const TextRow& row = rows_[current_];
    for (std::size_t i = 0; i < currentRow_.size(); ++i) {
        // A row shorter than the column list yields NULL for its missing cells.
        const bool present = i < row.size() && row[i].has_value();
        currentRow_[i].is_set = false;
        AssignData(currentRow_[i], present ? *row[i] : std::string(), present);
    }
}

#include "result_set_fetcher/result_set_fetcher_base.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Rows 0..n-1 in blocks; block k holds `sizes[k]` rows (empty blocks too).
class BlockFetcher : public ResultSetFetcherBase {
public:
    explicit BlockFetcher(std::vector<int> sizes) : sizes_(std::move(sizes)) { row_.resize(1); }
    bool IsResultSetExist() override { return true; }
    bool MoveToNextLine() override {
        if (position_ >= sizes_[block_]) return false;
        ++position_;
        return true;
    }
    void GetNextResultBlock() override {
        if (failOnLoad) throw std::runtime_error("block load failed");
        ++block_;
        position_ = 0;
    }
    void ProccessCurrentLine() override {
        row_[0].value = ColumnWrapper<int>{value_++};
        row_[0].is_set = true;
    }
    bool IsNextBlockPending() override { return block_ + 1 < sizes_.size(); }
    std::vector<ColumnW>& GetCurrentRow() override { return row_; }

    bool failOnLoad = false;

private:
    std::vector<int> sizes_;
    size_t block_ = 0;
    int position_ = 0;
    int value_ = 0;
    std::vector<ColumnW> row_;
};

TEST(ResultSetFetcherBase, FetchNextRowCrossesBlocksIncludingEmptyOnes) {
    BlockFetcher fetcher({2, 0, 0, 1});
    for (int expected = 0; expected < 3; ++expected) {
        ASSERT_EQ(SQL_SUCCESS, fetcher.FetchNextRow());
        EXPECT_EQ(expected, fetcher.GetCurrentRow()[0].get<int>());
    }
    EXPECT_EQ(SQL_NO_DATA, fetcher.FetchNextRow());
    EXPECT_EQ(SQL_NO_DATA, fetcher.FetchNextRow());
    EXPECT_EQ(0, fetcher.GetRowCount());
}

TEST(ResultSetFetcherBase, LoadErrorsReachTheCaller) {
    BlockFetcher fetcher({1, 1});
    fetcher.failOnLoad = true;
    ASSERT_EQ(SQL_SUCCESS, fetcher.FetchNextRow());
    EXPECT_THROW(fetcher.FetchNextRow(), std::runtime_error);
}

}  // namespace

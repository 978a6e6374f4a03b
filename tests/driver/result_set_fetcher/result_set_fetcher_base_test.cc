#include "result_set_fetcher/result_set_fetcher_base.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql_exception.h"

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
        const int value = value_++;
        if (refused.count(value) != 0) {
            RefuseCurrentRow("row " + std::to_string(value));
            return;
        }
        row_[0].value = ColumnWrapper<int>{value};
        row_[0].is_set = true;
    }
    bool IsNextBlockPending() override { return block_ + 1 < sizes_.size(); }
    std::vector<ColumnW>& GetCurrentRow() override { return row_; }

    bool failOnLoad = false;
    std::set<int> refused;  // the rows ProccessCurrentLine refuses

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

// A refused row answers SQL_ERROR with its reason, an HY000 error, and cannot be read; the reason is
// forgotten and the cells read again once a row is filled whole, two refused rows in a row each keep
// their own reason, and past the last row there is no row left to refuse. A fetch the statement found no row in
// (LoseCurrentRow) leaves nothing to read until the next row.
TEST(ResultSetFetcherBase, ARefusalLastsUntilARowIsFilledWhole) {
    BlockFetcher fetcher({3, 3});
    fetcher.refused = {1, 2, 5};
    const auto reason = [&]() -> std::string {
        if (!fetcher.RowRefusal()) return "none";
        try {
            std::rethrow_exception(fetcher.RowRefusal());
        } catch (const SqlException& e) {
            return e.getSqlState() + " " + std::to_string(e.getReturnCode()) + " " + e.what();
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    const struct {
        SQLRETURN rc;
        const char* reason;
    } steps[] = {{SQL_SUCCESS, "none"}, {SQL_ERROR, "HY000 -1 row 1"}, {SQL_ERROR, "HY000 -1 row 2"},
                 {SQL_SUCCESS, "none"}, {SQL_SUCCESS, "none"},         {SQL_ERROR, "HY000 -1 row 5"}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(steps[i].rc, fetcher.FetchNextRow());
        EXPECT_EQ(steps[i].reason, reason());
        EXPECT_EQ(steps[i].rc == SQL_SUCCESS, fetcher.IsCurrentRowReadable());
        if (steps[i].rc == SQL_SUCCESS) {
            EXPECT_EQ(static_cast<int>(i), fetcher.GetCurrentRow()[0].get<int>());
        }
        if (i == 3) {
            fetcher.LoseCurrentRow();
            EXPECT_FALSE(fetcher.IsCurrentRowReadable());
        }
    }
    EXPECT_EQ(SQL_NO_DATA, fetcher.FetchNextRow());
    EXPECT_TRUE(fetcher.IsCurrentRowReadable());
}

}  // namespace

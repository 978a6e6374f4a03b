#include "result_set_fetcher/result_set_fetcher_base.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A split row as its cells read: the fields joined by "|", "<null>" for a cell the row does not
// reach and "\0" for a NUL; or "refused".
std::string SplitRow(std::string_view line, size_t cells, ShortTabRow shortRow, TrailingTab trailingTab) {
    std::vector<TabField> fields(cells);
    if (!SplitTabDelimitedRow(line, fields, shortRow, trailingTab)) return "refused";
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) out += "|";
        if (!fields[i].present) {
            out += "<null>";
            continue;
        }
        for (const char c : fields[i].text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    return out;
}

// The one reading of a row of one tab-separated text, for every reader: each tab ends the field
// collected since the tab before it, so an empty field before the first tab or between two tabs is
// an empty text. The rest after the last tab is a field unless it is empty on a service row
// (TrailingTab::kNoField: "a<tab>" is the one field "a", the empty text has none); on a line of the
// result file's tab form it is a field even when empty (kEmptyField: "a<tab>" is "a" and ""). A row
// of more fields than cells is refused whatever the reader; one of fewer gives NULL cells or is
// refused, as the reader says. A NUL is a character like any other.
TEST(TabDelimitedRows, ATrailingTabEndsTheLastFieldOfAServiceRowAndOpensAnEmptyOneInTheFile) {
    using namespace std::string_view_literals;
    const std::string refused = "refused";
    const struct {
        std::string_view line;
        size_t cells;
        std::string serviceNullCells;  // kNoField, kNullCells: pages, streamed rows
        std::string serviceRefuse;     // kNoField, kRefuse
        std::string fileNullCells;     // kEmptyField, kNullCells
        std::string fileRefuse;        // kEmptyField, kRefuse: the result file's tab form
    } cases[] = {
        {"a\tb\tc", 3, "a|b|c", "a|b|c", "a|b|c", "a|b|c"},
        {"a\tb\tc\t", 3, "a|b|c", "a|b|c", refused, refused},
        {"a\tb\t", 3, "a|b|<null>", refused, "a|b|", "a|b|"},
        {"a\tb", 3, "a|b|<null>", refused, "a|b|<null>", refused},
        {"a\t", 3, "a|<null>|<null>", refused, "a||<null>", refused},
        {"a\t\t\t", 3, "a||", "a||", refused, refused},
        {"\t", 3, "|<null>|<null>", refused, "||<null>", refused},
        {"\t\t", 3, "||<null>", refused, "||", "||"},
        {"\t\t\t", 3, "||", "||", refused, refused},
        {"a\t\tc", 3, "a||c", "a||c", "a||c", "a||c"},
        {"\tb\tc", 3, "|b|c", "|b|c", "|b|c", "|b|c"},
        {"a", 3, "a|<null>|<null>", refused, "a|<null>|<null>", refused},
        {"", 3, "<null>|<null>|<null>", refused, "|<null>|<null>", refused},
        {"a\tb\tc\td", 3, refused, refused, refused, refused},
        {"a\0\tb\tc"sv, 3, "a\\0|b|c", "a\\0|b|c", "a\\0|b|c", "a\\0|b|c"},
        {"a\t", 1, "a", "a", refused, refused},
        {"\t", 1, "", "", refused, refused},
        {"", 1, "<null>", refused, "", ""},
        {"a\t", 2, "a|<null>", refused, "a|", "a|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + ", " + std::to_string(c.cells) + " cells");
        EXPECT_EQ(SplitRow(c.line, c.cells, ShortTabRow::kNullCells, TrailingTab::kNoField), c.serviceNullCells);
        EXPECT_EQ(SplitRow(c.line, c.cells, ShortTabRow::kRefuse, TrailingTab::kNoField), c.serviceRefuse);
        EXPECT_EQ(SplitRow(c.line, c.cells, ShortTabRow::kNullCells, TrailingTab::kEmptyField), c.fileNullCells);
        EXPECT_EQ(SplitRow(c.line, c.cells, ShortTabRow::kRefuse, TrailingTab::kEmptyField), c.fileRefuse);
    }
}

// The JSON form of such a row reads it as a service row: "a", tab, "b" gives "a" and "b"; "a"
// followed by a tab the single value "a"; a tab followed by "b" an empty value and "b"; two tabs in
// a row an empty value between them; the empty text a row of no values. Each field is one JSON
// string, whatever it holds.
TEST(TabDelimitedRows, TheJsonFormOfARowHoldsTheFieldsOfAServiceRow) {
    const struct {
        const char* line;
        const char* json;
    } cases[] = {
        {"a\tb", R"({"data":[{"varCharValue":"a"},{"varCharValue":"b"}]})"},
        {"a\t", R"({"data":[{"varCharValue":"a"}]})"},
        {"\tb", R"({"data":[{"varCharValue":""},{"varCharValue":"b"}]})"},
        {"a\t\tb", R"({"data":[{"varCharValue":"a"},{"varCharValue":""},{"varCharValue":"b"}]})"},
        {"", R"({"data":[]})"},
        {"\t", R"({"data":[{"varCharValue":""}]})"},
        {"a\t\t", R"({"data":[{"varCharValue":"a"},{"varCharValue":""}]})"},
        {"say \"hi\"\t\\d\t\x01",
         R"({"data":[{"varCharValue":"say \"hi\""},{"varCharValue":"\\d"},{"varCharValue":"\u0001"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(TransformTabDelimitedResponse(c.line), c.json);
    }
}

}  // namespace

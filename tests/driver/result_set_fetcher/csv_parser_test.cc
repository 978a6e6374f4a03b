// The CSV record parser: quoted values, NULLs, doubled quotes, values across lines, the failures
// that send a line to the tab-delimited fallback, and short records that must not keep an earlier
// record's values.
#include "result_set_fetcher/csv_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Cell {
    const char* text;  // nullptr: NULL
};

struct Case {
    const char* name;
    size_t cells;
    const char* line;
    const char* rest;  // the stream after the line
    bool ok;
    std::vector<Cell> expected;  // checked when ok
    const char* textAfter;       // the line buffer afterwards; nullptr: unchanged
};

TEST(CsvParserTest, Records) {
    const Case cases[] = {
        {"three values", 3, "\"a\",\"b\",\"c\"", "", true, {{"a"}, {"b"}, {"c"}}, nullptr},
        {"three NULLs", 3, ",,", "", true, {{nullptr}, {nullptr}, {nullptr}}, nullptr},
        {"three empty strings", 3, "\"\",\"\",\"\"", "", true, {{""}, {""}, {""}}, nullptr},
        {"doubled quote", 1, "\"x\"\"y\"", "", true, {{"x\"y"}}, nullptr},
        {"value across lines", 1, "\"x", "y\"\nnext\n", true, {{"x\ny"}}, "\"x\ny\""},
        {"junk after a closing quote", 2, "\"a\"junk,\"b\"", "", true, {{"a"}, {"b"}}, nullptr},
        {"carriage return after a value", 1, "\"a\"\r", "", true, {{"a"}}, nullptr},
        {"empty line", 2, "", "", true, {{nullptr}, {nullptr}}, nullptr},
        {"unquoted value", 2, "\"a\",b", "", false, {}, nullptr},
        {"too many fields", 2, "\"a\",\"b\",\"c\"", "", false, {}, nullptr},
        {"carriage return field", 1, "\"a\",\r", "", false, {}, nullptr},
        {"never closed", 1, "\"a", "b\nc", false, {}, "\"a\nb\nc"},
        {"no cells, empty line", 0, "", "", true, {}, nullptr},
        {"no cells, a value", 0, "\"a\"", "", false, {}, nullptr},
    };
    for (const Case& c : cases) {
        std::istringstream stream(c.rest);
        std::string line = c.line;
        std::vector<QuarryColumn> cells(c.cells, QuarryColumn{"stale", true});
        EXPECT_EQ(ParseCsvLine(stream, line, cells), c.ok) << c.name;
        EXPECT_EQ(line, c.textAfter != nullptr ? c.textAfter : c.line) << c.name;
        if (!c.ok) continue;
        ASSERT_EQ(cells.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (c.expected[i].text == nullptr) {
                EXPECT_FALSE(cells[i].present) << c.name << " cell " << i;
                EXPECT_EQ(cells[i].text, "") << c.name << " cell " << i;
            } else {
                EXPECT_TRUE(cells[i].present) << c.name << " cell " << i;
                EXPECT_EQ(cells[i].text, c.expected[i].text) << c.name << " cell " << i;
            }
        }
    }
}

TEST(CsvParserTest, ShortRecordNeverKeepsThePreviousRowsValues) {
    std::istringstream stream;
    std::vector<QuarryColumn> cells(3);
    std::string first = "\"1\",\"2\",\"3\"";
    ASSERT_TRUE(ParseCsvLine(stream, first, cells));
    std::string shortRecord = "\"9\"";
    ASSERT_TRUE(ParseCsvLine(stream, shortRecord, cells));
    EXPECT_EQ(cells[0].text, "9");
    EXPECT_TRUE(cells[0].present);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_FALSE(cells[i].present) << i;
        EXPECT_EQ(cells[i].text, "") << i;
    }
}

}  // namespace

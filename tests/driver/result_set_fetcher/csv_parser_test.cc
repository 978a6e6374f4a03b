// The CSV record parser: quoted values, NULLs, doubled quotes, values across lines, the failures
// that send a line to the tab-delimited fallback, and short records that must not keep an earlier
// record's values; the in-place scanner's record bounds, and records gathered piece by piece.
#include "result_set_fetcher/csv_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Keeps NULL apart from the empty string: a bare field between commas is expected as nullptr,
// while a quoted empty value is a present cell whose text is "".
struct Cell {
    const char* text;  // nullptr: NULL
};

// One call of ParseCsvLine. The line is given without its line feed, as a line reader would hand
// it over, and `cells` sizes the vector before the call, so a successful parse fills a fixed
// number of cells. For such a case `expected` needs exactly `cells` entries, since the sizes are
// compared.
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
    // A quote still open at the end of the line makes the parser pull more lines from the stream
    // and join them with a line feed. With `"x` as the line and `y"` next in the stream, the
    // buffer becomes `"x\ny"` and `next` is not taken into it. When no closing quote comes,
    // everything up to the end of the stream has been appended before the parse fails.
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
        // Every cell starts as present with stale text, so a cell the parser skips without
        // resetting fails the checks below.
        std::vector<QuarryColumn> cells(c.cells, QuarryColumn{"stale", true});
        EXPECT_EQ(ParseCsvLine(stream, line, cells), c.ok) << c.name;
        // Checked before failed cases are left, because a refused line still has to carry its
        // whole text for the fallback. What the cells hold after a failure is not checked.
        EXPECT_EQ(line, c.textAfter != nullptr ? c.textAfter : c.line) << c.name;
        if (!c.ok) continue;
        ASSERT_EQ(cells.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (c.expected[i].text == nullptr) {
                EXPECT_FALSE(cells[i].present) << c.name << " cell " << i;
                // A NULL cell must also have its text cleared, not just its flag, so that code
                // reading the text alone finds no old value.
                EXPECT_EQ(cells[i].text, "") << c.name << " cell " << i;
            } else {
                EXPECT_TRUE(cells[i].present) << c.name << " cell " << i;
                EXPECT_EQ(cells[i].text, c.expected[i].text) << c.name << " cell " << i;
            }
        }
    }
}

// One vector serves both records, as when a caller reuses its row. The second record has a single
// field, so cells 1 and 2 must turn absent and empty instead of still reading "2" and "3".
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

// Where a record ends, how much of the data it takes, and what it holds, scanned where it lies.
// `final`: nothing follows the data.
TEST(CsvRecordScannerTest, RecordBoundsAndFields) {
    using Result = CsvRecordScanner::Result;
    // Hides the Case above within this test. Here the data holds its own line feeds and may run
    // past the record, as a block of a file does.
    struct Case {
        const char* name;
        size_t cells;
        std::string data;
        bool final;
        Result result;
        // The length leaves out the closing line feed and the consumed count includes it:
        // `"a","b"` and its line feed give 7 and 8. At the end of the data without a line feed
        // both are equal, as in the 4 and 4 of `"a",`. A malformed record gets the same bounds,
        // over all the physical lines it has spanned, so its text can be read another way.
        size_t length;
        size_t consumed;
        std::vector<Cell> expected;  // checked for kRecord
    } cases[] = {
        {"ends at its line feed", 2, "\"a\",\"b\"\n\"c\"", false, Result::kRecord, 7, 8, {{"a"}, {"b"}}},
        {"line feed inside quotes", 2, "\"a\nb\"\nx", false, Result::kRecord, 5, 6, {{"a\nb"}, {nullptr}}},
        {"doubled quotes and an empty value", 2, "\"x\"\"y\",\"\"\n", false, Result::kRecord, 9, 10, {{"x\"y"}, {""}}},
        {"last line without a line feed", 2, "\"a\",", true, Result::kRecord, 4, 4, {{"a"}, {nullptr}}},
        {"empty line", 2, "\n\"a\"\n", false, Result::kRecord, 0, 1, {{nullptr}, {nullptr}}},
        {"the data ends inside the record", 2, "\"a\",\"b", false, Result::kNeedMore, 0, 0, {}},
        {"the data ends inside quotes", 1, "\"a", true, Result::kMalformed, 2, 2, {}},
        {"inside quotes up to the file's last line feed", 1, "\"a\nb\n", true, Result::kMalformed, 4, 5, {}},
        {"an empty last line inside quotes", 1, "\"a\n\n", true, Result::kMalformed, 3, 4, {}},
        {"unquoted value: the whole physical line", 2, "x,\"a\"\nnext\n", false, Result::kMalformed, 5, 6, {}},
        {"too many fields", 2, "\"a\",\"b\",\"c\"\n", false, Result::kMalformed, 11, 12, {}},
        {"failure on a continued line", 2, "\"m\nn\"x,y\tz\nnext", false, Result::kMalformed, 10, 11, {}},
        {"malformed, line end still to come", 2, "\"a\",b,", false, Result::kNeedMore, 0, 0, {}},
        {"no cells, empty line", 0, "\n", false, Result::kRecord, 0, 1, {}},
        {"no cells, a value", 0, "\"a\"\n", false, Result::kMalformed, 3, 4, {}},
    };
    // One scanner runs through all cases, so Start has to drop whatever the previous record left,
    // including one that stopped at kNeedMore or kMalformed.
    CsvRecordScanner scanner;
    for (const Case& c : cases) {
        scanner.Start(c.cells);
        const Result result = scanner.Scan(c.data.data(), c.data.size(), c.final);
        ASSERT_EQ(result, c.result) << c.name;
        // Bounds count only once a record is decided. A record already known to be malformed still
        // asks for more while its line end is missing, because its length cannot be given yet.
        if (result == Result::kNeedMore) continue;
        EXPECT_EQ(scanner.Length(), c.length) << c.name;
        EXPECT_EQ(scanner.Consumed(), c.consumed) << c.name;
        if (result != Result::kRecord) continue;
        for (size_t i = 0; i < c.cells; ++i) {
            if (c.expected[i].text == nullptr) {
                EXPECT_FALSE(scanner.Present(i)) << c.name << " cell " << i;
            } else {
                // An assertion, not an expectation, so Text is not asked for a cell that turned
                // out to be absent.
                ASSERT_TRUE(scanner.Present(i)) << c.name << " cell " << i;
                EXPECT_EQ(scanner.Text(c.data.data(), i), c.expected[i].text) << c.name << " cell " << i;
            }
        }
    }
}

// A record gathered piece by piece (as across blocks), its bytes moving to new storage at every
// step, reads exactly as the same record scanned at once, wherever the pieces end.
TEST(CsvRecordScannerTest, ScanningInPiecesEqualsScanningAtOnce) {
    using Result = CsvRecordScanner::Result;
    // Well-formed and malformed records alike, all scanned for three cells. Cutting at each
    // position puts piece ends between the two quotes of a doubled quote, right after a closing
    // quote and next to a line feed inside quotes, where the scanner must remember its state.
    const std::vector<std::string> records = {
        "\"1\",\"one\",\"\"\n",
        ",,\n",
        "\"x\"\"y\",\"multi\nline\",\"\"\"\"\n",
        "\"a\"junk,\"b\"\r,\"c\"\n",
        "\"q\"\"\n\"\"r\",\"s\",\n",
        "t1\tt2\tt3\n",
        "\"m\nn\"x,y\tz\n",
        "\"a\",\"b\",\"c\",\"d\"\n",
        "\"last\",\"row\",\"\"",
        "\"never\nclosed\n",
    };
    for (const std::string& data : records) {
        CsvRecordScanner whole;
        whole.Start(3);
        const Result expected = whole.Scan(data.data(), data.size(), true);
        // The whole record with `final` set has to be decided at once; the loop below relies on
        // the same, since it only ends on a result other than kNeedMore.
        ASSERT_NE(expected, Result::kNeedMore) << data;
        for (size_t step = 1; step <= data.size(); ++step) {
            CsvRecordScanner pieces;
            pieces.Start(3);
            Result result = Result::kNeedMore;
            std::string storage;
            // Each pass offers a longer prefix of the record, not just the new bytes. The first
            // record has 13 bytes, so step 5 scans 5, 10 and then 13 bytes, and only the last pass
            // is final.
            for (size_t size = std::min(step, data.size()); result == Result::kNeedMore;
                 size = std::min(size + step, data.size())) {
                storage.assign(data, 0, size);
                // Asks the string to give up spare room so that the next assign may have to move
                // the bytes. Positions the scanner keeps between calls must therefore be relative
                // to the start of the record; a kept pointer could dangle.
                storage.shrink_to_fit();
                result = pieces.Scan(storage.data(), storage.size(), size == data.size());
            }
            ASSERT_EQ(result, expected) << data << " step " << step;
            EXPECT_EQ(pieces.Length(), whole.Length()) << data << " step " << step;
            EXPECT_EQ(pieces.Consumed(), whole.Consumed()) << data << " step " << step;
            if (result != Result::kRecord) continue;
            for (size_t i = 0; i < 3; ++i) {
                ASSERT_EQ(pieces.Present(i), whole.Present(i)) << data << " step " << step << " cell " << i;
                if (!whole.Present(i)) continue;
                // Each scanner is given the storage its last scan saw: the pieces' own copy on one
                // side, the original record on the other.
                EXPECT_EQ(pieces.Text(storage.data(), i), whole.Text(data.data(), i))
                    << data << " step " << step << " cell " << i;
            }
        }
    }
}

// Pieces of the service result road that need no service: tab-separated
// rows, the polling back-off, the streaming endpoint and error translation.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "db_client.h"
#include "result_set_fetcher/result_set_fetcher_base.h"
#include "result_set_fetcher/stream_result_set.h"
#include "sql_exception.h"

namespace {

// Fills `cells` from a row of one tab-separated text as the service's readers do: a tab at its end
// ends its last field, and a missing field gives a NULL cell.
void AssignSplitRow(std::vector<ColumnW>& cells, std::string_view line) {
    std::vector<TabField> fields(cells.size());
    ASSERT_TRUE(SplitTabDelimitedRow(line, fields, ShortTabRow::kNullCells, TrailingTab::kNoField)) << line;
    AssignTabDelimitedRow(cells, fields);
}

TEST(TabDelimitedRows, MissingFieldsBecomeNullNeverThePreviousRow) {
    std::vector<ColumnW> cells(3);
    for (ColumnW& cell : cells) BuildDataColumn(cell, SQL_VARCHAR, false);
    AssignSplitRow(cells, "a\tb\tc");
    EXPECT_TRUE(cells[2].is_set);
    AssignSplitRow(cells, "x\t\t");
    EXPECT_TRUE(cells[0].is_set);
    EXPECT_TRUE(cells[1].is_set);   // the empty field between two tabs is a value
    EXPECT_FALSE(cells[2].is_set);  // the tab at the end opens no field
}

// A field its column cannot take fails only that cell, and only until the next row: the other
// cells of its row read as that row's, and a later row's value or NULL reads as that row's. For an
// interval column that is a leading field beyond 32 bits (22003), a bare number or a text of the
// other interval family (22018).
TEST(TabDelimitedRows, AFieldItsColumnCannotTakeFailsOnlyItsCell) {
    const SQLSMALLINT types[] = {SQL_INTEGER, SQL_INTERVAL_YEAR_TO_MONTH, SQL_VARCHAR, SQL_INTERVAL_DAY_TO_SECOND};
    std::vector<ColumnW> cells(4);
    for (size_t i = 0; i < cells.size(); ++i) BuildDataColumn(cells[i], types[i], false);
    const auto read = [&](size_t i) {
        char text[32];
        SQLLEN indicator = 0;
        ConversionContext context;
        context.source_type = types[i];
        context.target_type = SQL_C_CHAR;
        context.buffer = text;
        context.buffer_length = sizeof text;
        context.indicator = &indicator;
        try {
            TransformDataToUserBuffer(cells[i], context);
        } catch (const SqlException& e) {
            return "error " + e.getSqlState();
        }
        return indicator == SQL_NULL_DATA ? std::string("NULL") : std::string(text);
    };
    const std::string day1 = "1 00:00:00.000000";
    const struct {
        const char* line;
        std::vector<std::string> cells;
    } rows[] = {
        {"1\t1-0\tr1\t1 00:00:00", {"1", "1-0", "r1", day1}},
        {"2\t4294967296-0\tr2\t4294967296 00:00:00", {"2", "error 22003", "r2", "error 22003"}},
        {"3\t3-0\tr3\t1 00:00:00", {"3", "3-0", "r3", day1}},
        {"4\t7\tr4\t7", {"4", "error 22018", "r4", "error 22018"}},
        {"5\t7x\tr5\t1 02", {"5", "error 22018", "r5", "error 22018"}},
        {"6\t1 02:03:04\tr6\t1-2", {"6", "error 22018", "r6", "error 22018"}},
        {"7\t4294967296-0\tr7\t1 00:00:00", {"7", "error 22003", "r7", day1}},
        {"8", {"8", "NULL", "NULL", "NULL"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_NO_THROW(AssignSplitRow(cells, row.line));
        EXPECT_EQ((std::vector<std::string>{read(0), read(1), read(2), read(3)}), row.cells);
    }
}

// The values of a data line as a full parse reads them (nullopt for NULL),
// or nothing when the line is not a data row. The line ends at its first
// NUL, as a line of a batch does.
std::optional<std::vector<std::optional<std::string>>> ParsedValues(const std::string& line) {
    rapidjson::Document document;
    document.Parse(line.c_str());
    if (document.HasParseError() || !document.IsObject()) return std::nullopt;
    auto data = document.FindMember("data");
    if (data == document.MemberEnd() || !data->value.IsArray()) return std::nullopt;
    std::vector<std::optional<std::string>> values;
    for (const auto& item : data->value.GetArray()) {
        std::optional<std::string> value;
        if (item.IsObject()) {
            auto member = item.FindMember("varCharValue");
            if (member != item.MemberEnd() && member->value.IsString()) {
                value = std::string(member->value.GetString(), member->value.GetStringLength());
            }
        }
        values.push_back(value);
    }
    return values;
}

// Reads the first line of `body` as a row and checks it against a full
// parse of `line`, the text of that line: the same answer and values, the
// line found whole. Returns the tier that read it.
StreamedRows::Tier ReadsAsItsLine(StreamedRows& rows, std::string& body, const std::string& line) {
    rows.Start(body);
    const auto parsed = ParsedValues(line);
    const bool isRow = rows.NextRow();
    EXPECT_EQ(isRow, parsed.has_value());
    if (!line.empty()) {
        EXPECT_EQ(rows.Line().data(), body.data());
    }
    EXPECT_EQ(rows.Line().size(), line.size());
    // A line that is no row reads as it was received: it may be the next batch's token.
    if (!isRow) {
        EXPECT_EQ(rows.Line(), line);
    }
    if (!isRow || !parsed) return rows.LastTier();
    const auto& values = rows.Values();
    EXPECT_EQ(values.size(), parsed->size());
    for (size_t i = 0; i < values.size() && i < parsed->size(); ++i) {
        EXPECT_EQ(values[i].isText, (*parsed)[i].has_value()) << i;
        if (!values[i].isText || !(*parsed)[i]) continue;
        // A view into the line.
        EXPECT_GE(values[i].text.data(), body.data()) << i;
        EXPECT_LE(values[i].text.data() + values[i].text.size(), body.data() + line.size()) << i;
        EXPECT_EQ(std::string(values[i].text), *(*parsed)[i]) << i;
    }
    return rows.LastTier();
}

// Every line reads as a full parse reads it; those written exactly as the
// service writes them are read by the compact scan, when enough of the
// batch follows them.
TEST(StreamedRows, EachLineReadsAsAFullParseReadsIt) {
    const std::string token(80, 't');
    const struct {
        std::string line;
        bool compact;
    } cases[] = {
        {R"({"data":[{"varCharValue":"a"},{},{"varCharValue":""}]})", true},
        {" { \"data\" : [ { \"varCharValue\" : \"x y\" } , { } ] } \r", false},
        {R"({"data":[]})", true},
        {"{\"data\":[{\"varCharValue\":\"caf\xc3\xa9 \xe2\x82\xac\"}]}", true},
        // Texts longer than one sixteen-character stretch.
        {R"({"data":[{"varCharValue":"a note of moderate length for row 12345"},{}]})", true},
        {"{\"data\":[{\"varCharValue\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}]}",
         true},
        {R"({"data":[{"varCharValue":"0123456789abcdefghij\k"}]})", false},
        {"{\"data\":[{\"varCharValue\":\"0123456789abcdefg\x01h\"}]}", false},
        {R"({"data":[{"varCharValue":"0123456789abcdefghijklmnop)", false},
        // Anything else is left to the general reading.
        {R"({"data":[{"varCharValue":"a\"b"}]})", false},
        {R"({"data":[{"varCharValue":"a\u0000b"}]})", false},
        {R"({"data":[{"varCharValue":"\u00e9\t\n"},{"varCharValue":"\/"}]})", false},
        {"{\"data\":[{\"varCharValue\":\"a\tb\"}]}", false},
        {R"({"data":[{"varCharValue":1}]})", false},
        {R"({"data":[{"varCharValue":"a","other":1}]})", false},
        {R"({"data":[{"other":1}]})", false},
        {R"({"data":[null,{"varCharValue":"b"}]})", false},
        {R"({"data":[{"varCharValue":"a"}],"more":1})", false},
        {R"({"more":1,"data":[{"varCharValue":"a"}]})", false},
        {R"({"data":[{"varCharValue":"a"}]} x)", false},
        {R"({"data":[{"varCharValue":"a"},]})", false},
        {R"({"data":[{"varCharValue":"a"]})", false},
        {R"({"data":[{"varCharValue":"a",{}]})", false},
        {R"({"data":[{},{"varCharValue":"a"}})", false},
        {R"({"data":[,]})", false},
        {R"({"data":[{"varCharValue":"a"})", false},
        {R"({"data":[{"varCharValue":"a)", false},
        {R"({"d\u0061ta":[{"varCharValue":"a"}]})", false},
        {R"({"data":{"varCharValue":"a"}})", false},
        {std::string(R"({"data":[{"varCharValue":"a"}]})") + std::string(1, '\0'), false},
        {"", false},
        {"12", false},
        {"[1]", false},
    };
    StreamedRows rows;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string body = c.line + "\n" + token;
        const StreamedRows::Tier tier = ReadsAsItsLine(rows, body, c.line);
        if (c.compact) {
            EXPECT_EQ(tier, StreamedRows::Tier::kCompact);
        } else {
            EXPECT_NE(tier, StreamedRows::Tier::kCompact);
        }
        // The line after it is no row: the next batch's token.
        EXPECT_FALSE(rows.NextRow());
        EXPECT_EQ(rows.Line(), token);
        EXPECT_FALSE(rows.NextRow());
        EXPECT_TRUE(rows.Line().empty());
    }
}

// A row is read where it lies in its batch, up to the line break that
// ends it, and must read exactly as its line alone reads, with every length
// of what follows it: the compact scan reads 64 characters at a time while
// enough of the batch follows, the general reading takes the row otherwise.
TEST(StreamedRows, RowsReadInTheirBatchAsTheirLinesAlone) {
    const std::string longText(40, 'x');
    const std::string lines[] = {
        R"({"data":[{"varCharValue":"a"},{},{"varCharValue":""}]})",
        R"({"data":[{"varCharValue":"1"},{"varCharValue":"-992082"},{"varCharValue":"0.8571428571428572"},)"
        R"({"varCharValue":"item-1-eccbc87e4b5ce2fe28308f"},{"varCharValue":"2020-01-01 00:00:37.000001"},{}]})",
        R"({"data":[{"varCharValue":")" + longText +
            R"("},{"varCharValue":"0123456789abcde"},)"
            R"({"varCharValue":"0123456789abcdef"},{"varCharValue":"0123456789abcdefg"}]})",
        " { \"data\" : [ { \"varCharValue\" : \"x y\" } , { } ] } \r",
        "\t{\"data\":[{\"varCharValue\":\"a\"} ,{\"varCharValue\":\"b\"}\t]}",
        R"({"data":[]})",
        R"({"data":[ ]} )",
        R"({"data":[{"varCharValue":"a"} }]})",
        R"({"data":[{"varCharValue":"a" }]})",
        R"({"data":[{"varCharValue" :"a"}]})",
        R"({"data":[{"varCharValue":"a\"b"}]})",
        R"({"data":[{"varCharValue":"0123456789abcdefghij\k"}]})",
        "{\"data\":[{\"varCharValue\":\"0123456789abcdefg\x01h\"}]}",
        "{\"data\":[{\"varCharValue\":\"caf\xc3\xa9 \xe2\x82\xac\"}]}",
        R"({"data":[{"varCharValue":"a"},]})",
        R"({"data":[{"varCharValue":"a"})",
        R"({"data":[{"varCharValue":"a)",
        R"({"data":[{"varCharValue":")" + longText,
        R"({"data":[{"varCharValue":"a"}]} x)",
        R"({"data":[{"varCharValue":1}]})",
        R"({"data":[{"other":1}]})",
        R"({"more":1,"data":[{"varCharValue":"a"}]})",
        "{\"data\":[{\"varCharValue\":\"a\"}]}\r",
        "",
        "12",
        "next-token-0123456789",
    };
    std::vector<std::string> table(std::begin(lines), std::end(lines));
    // A text of every length, so that its closing quote falls on every
    // place of a 64-character stretch, and rows that leave the service's
    // form late.
    for (size_t length = 0; length <= 130; ++length) {
        table.push_back(R"({"data":[{"varCharValue":")" + std::string(length, 'x') + R"("},{"varCharValue":"b"},{}]})");
    }
    table.push_back(R"({"data":[{"varCharValue":")" + longText + R"("},{"varCharValue":"a\"b"}]})");
    table.push_back(R"({"data":[{"varCharValue":")" + longText + R"("},{"varCharValue":"a" }]})");
    table.push_back(R"({"data":[{"varCharValue":")" + longText + R"(\},{}]})");
    table.push_back(R"({"data":[{"varCharValue":")" + longText + "\x01},{}]}");
    table.push_back(R"({"data":[{"varCharValue":")" + longText + R"("},{ },{}]})");
    table.push_back(R"({"data":[{"varCharValue":")" + longText + R"("},{"varCharValue":"b"}] })");
    table.push_back(R"({"data":[{"varCharValue":")" + longText + R"("},{"varCharValue":"b"}]}})");
    // What follows a line in its batch: nothing, or a line break and more.
    const std::string after = "\n" + lines[1] + "\n" + lines[2];
    StreamedRows rows;
    for (const std::string& line : table) {
        for (size_t more = 0; more <= 48; ++more) {
            SCOPED_TRACE(line + " followed by " + std::to_string(more));
            std::string body = line + after.substr(0, more);
            ReadsAsItsLine(rows, body, line);
            if (HasFailure()) return;
        }
    }
}

// The compact scan takes every row written as the service writes it: in
// the middle of a batch, and as the batch's last row, where the batch ends
// right after the 64-character stretch that holds the row's closing quotes
// (the stretches run from the row's first item on). The rows at the end
// have a text of every length and an empty one after it in the same
// stretch, so that the closing quotes fall on every place of a stretch,
// the empty text's also where the text starts. Only the tier tells, since
// the general reading would read the same values.
TEST(StreamedRows, TheCompactScanTakesEveryRowOfTheServiceForm) {
    const std::string opening = R"({"data":[)";
    const std::string item = R"({"varCharValue":")";
    std::string batch;
    size_t count = 0;
    for (size_t length = 0; length <= 170; ++length, ++count) {
        batch += opening + item + std::string(length, 'x') + R"("},{"varCharValue":"b"},{}]})" + "\n";
    }
    batch += std::string(80, 't');
    StreamedRows rows;
    rows.Start(batch);
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(rows.NextRow()) << i;
    EXPECT_FALSE(rows.NextRow());
    EXPECT_EQ(rows.CompactRows(), count);

    size_t tried = 0;
    for (size_t length = 0; length <= 170; ++length) {
        // From the first item: the first text's closing quote, and the
        // empty text's, which a comma and its item's opening follow.
        const size_t first = item.size() + length;
        const size_t second = first + 3 + item.size();
        if (first / 64 != second / 64) continue;
        ++tried;
        SCOPED_TRACE(length);
        const std::string line = opening + item + std::string(length, 'x') + R"("},)" + item + R"("}]})";
        const size_t stretchEnd = opening.size() + (second / 64 + 1) * 64;
        std::string body = line;
        if (stretchEnd > line.size()) body += "\n" + std::string(stretchEnd - line.size() - 1, 't');
        EXPECT_EQ(ReadsAsItsLine(rows, body, line), StreamedRows::Tier::kCompact);
    }
    EXPECT_GT(tried, 100u);
}

TEST(Polling, BackOffSeriesAndItsBounds) {
    std::vector<int32_t> waits;
    int32_t interval = 100;
    for (int i = 0; i < 12; ++i) {
        waits.push_back(interval);
        interval = NextPollingInterval(interval, 2, 60000);
    }
    EXPECT_EQ(waits, (std::vector<int32_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 60000, 60000}));
    EXPECT_EQ(NextPollingInterval(2000000000, 1000, 60000), 60000);  // no 32-bit overflow
    EXPECT_EQ(NextPollingInterval(100, 0, 60000), 0);
    // A first pause of 0 or less (no pause) stays no pause however often the query is asked again:
    // its growing product leaves the 32-bit range downwards too.
    int32_t none = -3;
    for (int i = 0; i < 40; ++i) {
        none = NextPollingInterval(none, 2, 60000);
        ASSERT_LE(none, 0) << "after " << i + 1 << " polls";
    }
}

TEST(StreamingEndpoint, DerivedFromTheQueryEndpointOnPort444) {
    EXPECT_EQ(DeriveStreamingEndpoint("quarry.example.com"), "quarry.example.com:444");
    EXPECT_EQ(DeriveStreamingEndpoint("quarry.example.com:443"), "quarry.example.com:444");
    EXPECT_EQ(DeriveStreamingEndpoint("https://quarry.example.com:443/x"), "https://quarry.example.com:444");
    EXPECT_EQ(DeriveStreamingEndpoint("http://[::1]:8080"), "http://[::1]:444");
}

TEST(ServiceErrors, QueryErrorType1006IsASyntaxError) {
    for (int type : {1006, 1000}) {
        Tav::Quarry::Model::QuarryError error;
        error.SetErrorType(type);
        error.SetErrorMessage("boom");
        try {
            ThrowOnFailureResponse(error, "HY000");
            FAIL() << "no exception";
        } catch (const SqlException& e) {
            EXPECT_EQ(e.getSqlState(), type == 1006 ? "42000" : "HY000");
            EXPECT_EQ(std::string(e.what()), "[CorvaneQuarry][QuarryClientError]: ErrorType: " + std::to_string(type) +
                                                 ", ExceptionMessage: boom");
        }
    }
}

TEST(StreamedMetadata, CapitalisedOrLowerCamelMembers) {
    const auto upper = ReadStreamedColumns(R"({"ColumnInfo":[{"Name":"a","Type":"integer","Precision":10}]})");
    const auto lower = ReadStreamedColumns(R"({"columnInfo":[{"name":"a","type":"integer","precision":10}]})");
    for (const auto* columns : {&upper, &lower}) {
        ASSERT_EQ(columns->size(), 1u);
        EXPECT_EQ((*columns)[0].name, "a");
        EXPECT_EQ((*columns)[0].type, "integer");
        EXPECT_EQ((*columns)[0].precision, 10);
    }
    EXPECT_TRUE(ReadStreamedColumns("not json").empty());
}

TEST(ObjectStoreErrors, TheReaderWordIsAReasonNotAState) {
    const SqlException denied = SqlException::FromObjectStore("no access", "AccessDenied");
    EXPECT_EQ(denied.getSqlState(), "HY000");
    EXPECT_EQ(denied.getReason(), "AccessDenied");
}

}  // namespace

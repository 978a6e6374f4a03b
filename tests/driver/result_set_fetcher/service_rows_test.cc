// Pieces of the service result road that need no service: tab-separated
// rows, the polling back-off, the streaming endpoint and error translation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_client.h"
#include "result_set_fetcher/result_set_fetcher_base.h"
#include "result_set_fetcher/stream_result_set.h"
#include "sql_exception.h"

namespace {

TEST(TabDelimitedRows, FieldsKeepTheirTextAndTrailingEmptyFields) {
    const struct {
        const char* line;
        std::vector<std::string> fields;
        const char* json;
    } cases[] = {
        {"a\tb", {"a", "b"}, R"({"data":[{"varCharValue":"a"},{"varCharValue":"b"}]})"},
        {"a\t", {"a", ""}, R"({"data":[{"varCharValue":"a"},{"varCharValue":""}]})"},
        {"\tb", {"", "b"}, R"({"data":[{"varCharValue":""},{"varCharValue":"b"}]})"},
        {"", {}, R"({"data":[]})"},
        {"say \"hi\"\t\\d", {"say \"hi\"", "\\d"}, R"({"data":[{"varCharValue":"say \"hi\""},{"varCharValue":"\\d"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> fields;
        for (std::string_view f : SplitTabDelimited(c.line)) fields.emplace_back(f);
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(TransformTabDelimitedResponse(c.line), c.json);
    }
}

TEST(TabDelimitedRows, MissingFieldsBecomeNullNeverThePreviousRow) {
    std::vector<ColumnW> cells(3);
    for (ColumnW& cell : cells) BuildDataColumn(cell, SQL_VARCHAR, false);
    AssignTabDelimitedRow(cells, "a\tb\tc");
    EXPECT_TRUE(cells[2].is_set);
    AssignTabDelimitedRow(cells, "x\t");
    EXPECT_TRUE(cells[0].is_set);
    EXPECT_TRUE(cells[1].is_set);  // the empty trailing field is a value
    EXPECT_FALSE(cells[2].is_set);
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
            EXPECT_EQ(std::string(e.what()), "[CorvaneQuarry][QuarryClientError]: ErrorType: " +
                                                 std::to_string(type) + ", ExceptionMessage: boom");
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

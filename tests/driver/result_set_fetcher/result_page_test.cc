// Result pages read where they were received: every page the reader takes
// gives exactly the rows, update count, token and columns that the service
// model reads from the same body; every other page is left to the model.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <tav/core/tav_service_result.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/quarry/model/get_query_results_result.h>

#include "result_set_fetcher/result_page.h"

namespace {

using Tav::Quarry::Model::GetQueryResultsResult;
using Tav::Quarry::Model::ResultSetMetadata;

// The page as the service model reads it; nothing when the body is no JSON.
std::optional<GetQueryResultsResult> ModelPage(const std::string& body) {
    Tav::Utils::Json::JsonValue value(body);
    if (!value.WasParseSuccessful()) return std::nullopt;
    // The parsed body is wrapped as a successful reply, so the model goes through its own reading
    // of the JSON and serves as the reference for the page reader.
    return GetQueryResultsResult(
        Tav::TavServiceResult<Tav::Utils::Json::JsonValue>(std::move(value), {}, Tav::Http::HttpResponseCode::OK));
}

// Brings the page into the same shape as ModelRows, so that both compare with a plain ==. A
// missing value becomes nullopt and an empty one "", which keeps a mix-up of the two visible.
std::vector<std::vector<std::optional<std::string>>> PageRows(const ResultPage& page) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (std::size_t r = 0; r < page.RowCount(); ++r) {
        // The count is set anew for each row, as rows of one page may differ in length: the lower
        // camel case page has a row of two values and a row of one.
        std::size_t count = 0;
        const PageValue* values = page.RowValues(r, &count);
        std::vector<std::optional<std::string>> row;
        for (std::size_t i = 0; i < count; ++i) {
            std::string text;
            if (values[i].kind == PageValue::kEscaped) {
                DecodeJsonText(values[i].View(), text);
            } else {
                text.assign(values[i].View());
            }
            // The kind alone decides about NULL; the text assigned above is dropped for such a
            // value.
            row.push_back(values[i].kind == PageValue::kNull ? std::nullopt : std::optional<std::string>(text));
        }
        rows.push_back(row);
    }
    return rows;
}

// Whether the member was set has to be asked, because the text alone would not tell `{}` from
// `{"VarCharValue":""}`.
std::vector<std::vector<std::optional<std::string>>> ModelRows(const GetQueryResultsResult& result) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (const auto& row : result.GetResultSet().GetRows()) {
        std::vector<std::optional<std::string>> values;
        for (const auto& datum : row.GetData()) {
            values.push_back(datum.VarCharValueHasBeenSet() ? std::optional<std::string>(datum.GetVarCharValue())
                                                            : std::nullopt);
        }
        rows.push_back(values);
    }
    return rows;
}

// Joins name and type into one string per column, so order, number, names and types are compared
// at once. Other column members, such as the precision in the first page, are not.
std::vector<std::string> ColumnNames(const ResultSetMetadata& metadata) {
    std::vector<std::string> names;
    for (const auto& column : metadata.GetColumnInfo()) names.push_back(column.GetName() + ":" + column.GetType());
    return names;
}

TEST(ResultPage, PagesTakenInPlaceReadAsTheModelReadsThem) {
    // Two rows that put a missing value and an empty string side by side: "a" and NULL, then ""
    // and "x y".
    const std::string rows2 =
        R"({"Data":[{"VarCharValue":"a"},{}]},{"Data":[{"VarCharValue":""},{"VarCharValue":"x y"}]})";
    // Bodies the reader has to take itself; falling back to the model would fail the test even
    // with equal results. The update counts include a negative one, one past the 32-bit range and
    // one of 18 digits, while the refusal test below has one of 19.
    const std::string cases[] = {
        R"({"UpdateCount":0,"ResultSet":{"ResultSetMetadata":{"ColumnInfo":[{"Name":"a","Type":"varchar"},)"
        R"({"Name":"b","Type":"integer","Precision":10}]},"Rows":[)" +
            rows2 + R"(]},"NextToken":"tok"})",
        // The spacing of a formatting writer, members in another order.
        " {\"NextToken\": \"2\", \"ResultSet\": {\"Rows\": [{\"Data\": [{\"VarCharValue\": \"1\"}, {}]}],\n"
        "  \"ResultSetMetadata\": {\"ColumnInfo\": []}}, \"UpdateCount\": 5}\r\n",
        // Escapes, decoded as the model decodes them; a \u0000 ends the text.
        R"({"ResultSet":{"Rows":[{"Data":[{"VarCharValue":"say \"hi\" \\ \/ \b\f\n\r\t"},)"
        R"({"VarCharValue":"caf\u00e9 \u20AC \ud83d\ude00"},{"VarCharValue":"a\u0000b"},)"
        R"({"VarCharValue":"0123456789abcdef0123\"456789abcdef\\x"}]}]}})",
        // Raw UTF-8, raw control characters and texts longer than one scanned stretch.
        "{\"ResultSet\":{\"Rows\":[{\"Data\":[{\"VarCharValue\":\"caf\xc3\xa9 \xe2\x82\xac\"},"
        "{\"VarCharValue\":\"tab\there\x01 and a note of moderate length for row 12345\"}]}]}}",
        // The lower camel case names the model also takes.
        R"({"ResultSet":{"Rows":[{"data":[{"varCharValue":"a"},{}]},{"Data":[{"varCharValue":"b"}]}]}})",
        // Members the model does not read are skipped when they are JSON.
        R"({"Other":{"x":[1,-2.5e3,0.25E-2,true,false,null,"s\"",{}],"y":[]},"UpdateCount":-7,)"
        R"("ResultSet":{"Extra":"e","Rows":[{"Data":[]}]},"More":null})",
        R"({"UpdateCount":123456789012345678,"NextToken":"a\/b\u0041"})",
        R"({"UpdateCount":2147483648})",
        "{}",
        R"({"ResultSet":{}})",
        R"({"ResultSet":{"Rows":[]}})",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        ResultPage page;
        // The page refers to the text in `body`, so the body must stay alive and unchanged for as
        // long as the page is used.
        ASSERT_TRUE(page.Read(body));
        const auto model = ModelPage(body);
        ASSERT_TRUE(model.has_value());
        EXPECT_EQ(PageRows(page), ModelRows(*model));
        // The page tells an absent count from a count of 0, which the model's getter does not
        // show. An absent count is therefore compared as 0, and an absent token below as the empty
        // string: `{}` must give 0 and "" on both sides.
        EXPECT_EQ(page.HasUpdateCount() ? page.UpdateCount() : 0, model->GetUpdateCount());
        EXPECT_EQ(page.HasNextToken() ? page.NextToken() : "", model->GetNextToken());
        std::vector<std::string> columns;
        // The reader hands out the column metadata as its JSON text without reading the columns,
        // so the text is parsed here and given to the model's own class. Comparing the outcome
        // shows that the reader cut out exactly the right stretch.
        if (!page.MetadataText().empty()) {
            const Tav::Utils::Json::JsonValue metadata{std::string(page.MetadataText())};
            ASSERT_TRUE(metadata.WasParseSuccessful());
            columns = ColumnNames(ResultSetMetadata(metadata.View()));
        }
        // Without metadata text the list stays empty, so this also checks that the model found no
        // columns in such a page.
        EXPECT_EQ(columns, ColumnNames(model->GetResultSet().GetResultSetMetadata()));
    }
}

// A refusal does not mean that the body is broken: an update count of 1e3 is valid JSON and is
// still refused, since the reader takes only forms it is sure to read as the model does. A form
// newly accepted by the reader belongs in the test above, where its result is compared.
TEST(ResultPage, AnyOtherPageIsLeftToTheModel) {
    // Bodies with a NUL byte are joined from strings of explicit length, because a string made
    // from a plain literal would end at the NUL and lose what the case is about.
    const std::string cases[] = {
        "",
        "not json",
        "{",
        "[]",
        "{} x",
        R"({"UpdateCount":1,})",
        std::string("{}") + std::string(1, '\0'),
        std::string(R"({"NextToken":"a)") + std::string(1, '\0') + R"(b"})",
        // A member the model reads twice, or as null or of another type.
        R"({"UpdateCount":1,"UpdateCount":2})",
        R"({"UpdateCount":null})",
        R"({"UpdateCount":"1"})",
        R"({"ResultSet":null})",
        R"({"ResultSet":{"Rows":[],"Rows":[]}})",
        R"({"NextToken":null})",
        R"({"NextToken":5})",
        R"({"ResultSet":{"ResultSetMetadata":[]}})",
        R"({"ResultSet":{"ResultSetMetadata":null}})",
        // Numbers the model reads otherwise.
        R"({"UpdateCount":1.5})",
        R"({"UpdateCount":1e3})",
        R"({"UpdateCount":01})",
        R"({"UpdateCount":1234567890123456789})",
        R"({"Other":01})",
        R"({"Other":1.})",
        R"({"Other":)" + std::string(64, '1') + "}",
        R"({"Other":tru})",
        R"({"Other":)" + std::string(100, '[') + std::string(100, ']') + "}",
        // Rows and values of another form.
        R"({"ResultSet":{"Rows":{}}})",
        R"({"ResultSet":{"Rows":[{}]}})",
        R"({"ResultSet":{"Rows":[null]}})",
        R"({"ResultSet":{"Rows":[{"Data":{"a":{"VarCharValue":"x"}}}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[],"Other":1}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[],"data":[]}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[null]}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[{"VarCharValue":1}]}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[{"VarCharValue":null}]}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[{"VarCharValue":"a","Other":1}]}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[{"Other":1}]}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[{"VarCharValue":"a"},]}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[{"VarCharValue":"a"]}]}})",
        R"({"ResultSet":{"Rows":[{"Data":[{"VarCharValue":"a",{}]}]}})",
        // Escapes the model refuses or reads otherwise, and names with escapes.
        R"({"NextToken":"\a"})",
        R"({"NextToken":"\uZZZZ"})",
        R"({"NextToken":"\u12"})",
        R"({"NextToken":"\udc00"})",
        R"({"NextToken":"\ud800x"})",
        R"({"NextToken":"\ud800\u0041"})",
        R"({"NextToken":"a\"})",
        R"({"Up\u0064ateCount":1})",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        ResultPage page;
        EXPECT_FALSE(page.Read(body));
        // A refused page must look empty even when part of it had been read. In
        // `{"UpdateCount":1,}` the count is complete before the trailing comma spoils the body,
        // yet HasUpdateCount has to be false; otherwise a caller could mix half a page with the
        // model's reading.
        EXPECT_EQ(page.RowCount(), 0u);
        EXPECT_FALSE(page.HasUpdateCount());
        EXPECT_FALSE(page.HasNextToken());
        EXPECT_TRUE(page.MetadataText().empty());
    }
}

}  // namespace

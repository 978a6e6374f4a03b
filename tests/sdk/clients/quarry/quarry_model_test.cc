// The query service's model: exact request bodies and headers of the operations the driver sends,
// result and structure readers (unknown members, unknown enumeration names, two spellings, 64-bit
// values, timestamps), writers (set fields only, empty containers, left-out elements) and the
// recursive statistics shapes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <tav/core/tav_sdk.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/quarry/model/model.h>
#include <tav/quarry/quarry_field_list.h>

namespace {

using namespace Tav::Quarry::Model;
using Tav::Utils::Json::JsonValue;
using Tav::Utils::Json::JsonView;

using RawResult = Tav::TavServiceResult<JsonValue>;

// Builds a reply in the form the result classes take: a parsed body, the headers and status OK.
// The request id travels as a header, separate from the body, so a test can vary one without the
// other.
RawResult Raw(const std::string& body, const std::string& requestId = "req-1") {
  Tav::Http::HeaderValueCollection headers;
  // An empty id leaves the header out altogether, which lets a test see what a result gives when
  // the service sent none.
  if (!requestId.empty()) headers.emplace("x-crvn-requestid", requestId);
  return RawResult(JsonValue(body), std::move(headers), Tav::Http::HttpResponseCode::OK);
}

// Writes JSON without whitespace, so expected texts stay short. Request payloads are parsed first
// and then written again; the order of members survives that, so the comparisons still check it.
std::string Compact(const JsonValue& value) { return value.View().WriteCompact(); }

// The overflow store lives from SDK start-up to shut-down; the tests that need it create it.
class WithOverflowStore : public ::testing::Test {
 protected:
  // Each test gets a store of its own, created before its body runs.
  void SetUp() override { Tav::InitializeEnumOverflowContainer(); }
  // Removing the store again matters to other tests: one below asserts that no store exists and
  // would fail if this one were left behind.
  void TearDown() override { Tav::CleanupEnumOverflowContainer(); }
};

// Accepts 32 upper-case hexadecimal digits with dashes at positions 8, 13, 18 and 23, which makes
// 36 characters. Lower-case digits are refused; the UUID's version digit is not looked at.
bool IsUpperUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// ---- Requests the driver sends: exact bodies ----------------------------------------------------

TEST(QuarryModelRequestTest, StartQueryExecutionWithEveryMember) {
  // Sets the members down to the nested structures and compares the payload byte by byte: one
  // member per line, a tab per level and after each colon, and string arrays on a single line.
  StartQueryExecutionRequest request;
  request.SetQueryString("SELECT 1");
  // Replaces the random token drawn by the constructor; without this the expected body could not
  // be written down.
  request.SetClientRequestToken("token-1");
  request.SetQueryExecutionContext(QueryExecutionContext().WithDatabase("db").WithCatalog("cat"));
  ResultConfiguration resultConfiguration;
  resultConfiguration.SetOutputLocation("cask://bucket/out/");
  resultConfiguration.SetEncryptionConfiguration(
      EncryptionConfiguration().WithEncryptionOption(EncryptionOption::SSE_KEYWARD).WithKeywardKey("k1"));
  resultConfiguration.SetExpectedBucketOwner("123456789012");
  resultConfiguration.SetAclConfiguration(
      AclConfiguration().WithCaskAclOption(CaskAclOption::BUCKET_OWNER_FULL_CONTROL));
  request.SetResultConfiguration(resultConfiguration);
  request.SetWorkGroup("primary");
  request.SetExecutionParameters({"'a'", "1"});
  request.SetResultReuseConfiguration(ResultReuseConfiguration().WithResultReuseByAgeConfiguration(
      ResultReuseByAgeConfiguration().WithEnabled(true).WithMaxAgeInMinutes(60)));

  EXPECT_EQ(request.SerializePayload(),
            "{\n"
            "\t\"QueryString\":\t\"SELECT 1\",\n"
            "\t\"ClientRequestToken\":\t\"token-1\",\n"
            "\t\"QueryExecutionContext\":\t{\n"
            "\t\t\"Database\":\t\"db\",\n"
            "\t\t\"Catalog\":\t\"cat\"\n"
            "\t},\n"
            "\t\"ResultConfiguration\":\t{\n"
            "\t\t\"OutputLocation\":\t\"cask://bucket/out/\",\n"
            "\t\t\"EncryptionConfiguration\":\t{\n"
            "\t\t\t\"EncryptionOption\":\t\"SSE_KEYWARD\",\n"
            "\t\t\t\"KeywardKey\":\t\"k1\"\n"
            "\t\t},\n"
            "\t\t\"ExpectedBucketOwner\":\t\"123456789012\",\n"
            "\t\t\"AclConfiguration\":\t{\n"
            "\t\t\t\"CaskAclOption\":\t\"BUCKET_OWNER_FULL_CONTROL\"\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"WorkGroup\":\t\"primary\",\n"
            "\t\"ExecutionParameters\":\t[\"'a'\", \"1\"],\n"
            "\t\"ResultReuseConfiguration\":\t{\n"
            "\t\t\"ResultReuseByAgeConfiguration\":\t{\n"
            "\t\t\t\"Enabled\":\ttrue,\n"
            "\t\t\t\"MaxAgeInMinutes\":\t60\n"
            "\t\t}\n"
            "\t}\n"
            "}");
}

// One operation's name, serialized body, expected body and target header. The name serves both as
// the trace label and as the expected request name.
struct BodyCase {
  const char* name;
  std::string body;
  std::string expected;
  const char* target;
};

// Runs in two passes over the same requests: first the bodies, then the names and headers read
// through the common base class.
TEST(QuarryModelRequestTest, DriverOperationsSendExactBodiesAndHeaders) {
  GetQueryExecutionRequest getExecution;
  getExecution.SetQueryExecutionId("q-1");
  GetQueryResultsRequest getResults;
  getResults.SetQueryExecutionId("q-1");
  getResults.SetNextToken("t2");
  getResults.SetMaxResults(1000);
  // Here the work group is set before the token, yet the expected body lists NextToken first:
  // members are written in the model's order, not in the order of the calls.
  ListDataCatalogsRequest catalogs;
  catalogs.SetWorkGroup("wg");
  catalogs.SetNextToken("n");
  ListDatabasesRequest databases;
  databases.SetCatalogName("SprocketDataCatalog");
  databases.SetWorkGroup("wg");
  ListTableMetadataRequest tables;
  tables.SetCatalogName("c");
  tables.SetDatabaseName("d");
  // The percent sign reaches the body unchanged; nothing is percent-encoded in a JSON payload.
  tables.SetExpression("t%");
  tables.SetWorkGroup("wg");
  GetTableMetadataRequest table;
  table.SetCatalogName("c");
  table.SetDatabaseName("d");
  table.SetTableName("t");
  table.SetWorkGroup("wg");
  GetWorkGroupRequest workGroup;
  workGroup.SetWorkGroup("primary");
  ListTagsForResourceRequest tags;
  tags.SetResourceLOCUS("locus:wg/primary");
  tags.SetNextToken("n2");

  // The payloads are serialized while this table is built, so the requests must be completely
  // filled in above it.
  const BodyCase cases[] = {
      {"GetQueryExecution", getExecution.SerializePayload(), "{\n\t\"QueryExecutionId\":\t\"q-1\"\n}",
       "CorvaneQuarry.GetQueryExecution"},
      {"GetQueryResults", getResults.SerializePayload(),
       "{\n\t\"QueryExecutionId\":\t\"q-1\",\n\t\"NextToken\":\t\"t2\",\n\t\"MaxResults\":\t1000\n}",
       "CorvaneQuarry.GetQueryResults"},
      {"ListDataCatalogs", catalogs.SerializePayload(), "{\n\t\"NextToken\":\t\"n\",\n\t\"WorkGroup\":\t\"wg\"\n}",
       "CorvaneQuarry.ListDataCatalogs"},
      {"ListDatabases", databases.SerializePayload(),
       "{\n\t\"CatalogName\":\t\"SprocketDataCatalog\",\n\t\"WorkGroup\":\t\"wg\"\n}", "CorvaneQuarry.ListDatabases"},
      {"ListTableMetadata", tables.SerializePayload(),
       "{\n\t\"CatalogName\":\t\"c\",\n\t\"DatabaseName\":\t\"d\",\n\t\"Expression\":\t\"t%\",\n"
       "\t\"WorkGroup\":\t\"wg\"\n}",
       "CorvaneQuarry.ListTableMetadata"},
      {"GetTableMetadata", table.SerializePayload(),
       "{\n\t\"CatalogName\":\t\"c\",\n\t\"DatabaseName\":\t\"d\",\n\t\"TableName\":\t\"t\",\n"
       "\t\"WorkGroup\":\t\"wg\"\n}",
       "CorvaneQuarry.GetTableMetadata"},
      {"GetWorkGroup", workGroup.SerializePayload(), "{\n\t\"WorkGroup\":\t\"primary\"\n}",
       "CorvaneQuarry.GetWorkGroup"},
      {"ListTagsForResource", tags.SerializePayload(),
       "{\n\t\"ResourceLOCUS\":\t\"locus:wg/primary\",\n\t\"NextToken\":\t\"n2\"\n}",
       "CorvaneQuarry.ListTagsForResource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, c.expected);
  }

  // Must list the requests in the same order as the cases above, since the loop reads both arrays
  // with one index. A new operation needs an entry in each.
  const Tav::Quarry::QuarryRequest* requests[] = {&getExecution, &getResults, &catalogs,  &databases,
                                                  &tables,       &table,      &workGroup, &tags};
  for (size_t i = 0; i < sizeof(requests) / sizeof(requests[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Compares the characters of the two C strings, not their addresses.
    EXPECT_STREQ(requests[i]->GetServiceRequestName(), cases[i].name);
    const auto headers = requests[i]->GetHeaders();
    // Stops when the number is off; the three lookups below then account for all the headers.
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers.at("X-Crv-Target"), cases[i].target);
    EXPECT_EQ(headers.at("content-type"), "application/x-crv-json-1.1");
    EXPECT_EQ(headers.at("x-crv-api-version"), "2017-05-18");
  }
}

// Only the operation whose reply carries a token keeps its bodies out of the HTTP trace.
TEST(QuarryModelRequestTest, OnlyTheNotebookUrlOperationIsSensitive) {
  std::vector<std::string> sensitive;
// The list macro applies this to each request name: for GetWorkGroup it builds a
// GetWorkGroupRequest and, if its body is sensitive, records "GetWorkGroup".
#define QUARRY_COLLECT_SENSITIVE(Name) \
  if (Name##Request().HasSensitiveBody()) sensitive.push_back(#Name);
  // Because the names come from the shared list, an operation added to it is checked here without
  // touching the test.
  QUARRY_REQUESTS(QUARRY_COLLECT_SENSITIVE)
#undef QUARRY_COLLECT_SENSITIVE
  EXPECT_EQ(sensitive, std::vector<std::string>{"CreatePresignedNotebookUrl"});
}

// This request draws no token, so nothing at all is set. The payload is then the braces with a
// trailing newline, a form that filled objects do not have; since it is not an empty string, a
// body stream exists.
TEST(QuarryModelRequestTest, NothingSetGivesTheEmptyObjectAndKeepsTheHeaders) {
  GetQueryExecutionRequest request;
  EXPECT_EQ(request.SerializePayload(), "{\n}\n");
  EXPECT_EQ(request.GetHeaders().size(), 3u);
  // A serializable request always has a body stream when the payload is not empty.
  EXPECT_NE(request.GetBody(), nullptr);
}

// The token is drawn once, in the constructor. Two separately built requests therefore differ,
// while a copy repeats the token of its source and names the same operation to the service.
TEST(QuarryModelRequestTest, IdempotencyTokensAreDrawnAtConstructionAndKeptByCopies) {
  StartQueryExecutionRequest first;
  StartQueryExecutionRequest second;
  ASSERT_TRUE(first.ClientRequestTokenHasBeenSet());
  EXPECT_TRUE(IsUpperUuid(first.GetClientRequestToken())) << first.GetClientRequestToken();
  EXPECT_NE(first.GetClientRequestToken(), second.GetClientRequestToken());
  StartQueryExecutionRequest copy = first;
  EXPECT_EQ(copy.GetClientRequestToken(), first.GetClientRequestToken());
  // Serializing twice gives the same text, so writing a request does not draw a new token.
  EXPECT_EQ(first.SerializePayload(), first.SerializePayload());

  // Setting another field leaves the drawn token in place, and the token goes into the body
  // although no caller set it.
  first.SetQueryString("SELECT 1");
  EXPECT_EQ(first.SerializePayload(), "{\n\t\"QueryString\":\t\"SELECT 1\",\n\t\"ClientRequestToken\":\t\"" +
                                          first.GetClientRequestToken() + "\"\n}");

  // Three further requests draw a token; the other requests with a token field leave it unset.
  EXPECT_TRUE(IsUpperUuid(StopQueryExecutionRequest().GetQueryExecutionId()));
  EXPECT_TRUE(IsUpperUuid(CreateNamedQueryRequest().GetClientRequestToken()));
  // Here, as with StopQueryExecutionRequest, the token field is the id of the thing addressed. A
  // caller who forgets to set it sends a random UUID, not an empty id.
  EXPECT_TRUE(IsUpperUuid(DeleteNamedQueryRequest().GetNamedQueryId()));
  // The field exists but is unset, so the token stays out of the body unless the caller supplies
  // one.
  EXPECT_FALSE(StartSessionRequest().ClientRequestTokenHasBeenSet());
  EXPECT_EQ(StartSessionRequest().SerializePayload(), "{\n}\n");
  EXPECT_EQ(CreateNotebookRequest().SerializePayload(), "{\n}\n");
}

// What decides whether a member is written is the flag its setter raises, not the value: empty
// strings, empty lists and structures with nothing in them all appear.
TEST(QuarryModelRequestTest, SetFieldsAreWrittenEvenWhenEmpty) {
  StartQueryExecutionRequest request;
  // Fixes the token that would otherwise be random, to make the body predictable.
  request.SetClientRequestToken("t");
  request.SetQueryString("");
  request.SetExecutionParameters({});
  request.SetQueryExecutionContext(QueryExecutionContext());
  request.SetResultReuseConfiguration(ResultReuseConfiguration());
  EXPECT_EQ(Compact(JsonValue(request.SerializePayload())),
            "{\"QueryString\":\"\",\"ClientRequestToken\":\"t\",\"QueryExecutionContext\":{},"
            "\"ExecutionParameters\":[],\"ResultReuseConfiguration\":{}}");

  ListTableMetadataRequest listing;
  // Zero is a value like others and is written, not treated as absent.
  listing.SetMaxResults(0);
  EXPECT_EQ(Compact(JsonValue(listing.SerializePayload())), "{\"MaxResults\":0}");

  // An enumeration set to NOT_SET is written as "".
  ListSessionsRequest sessions;
  sessions.SetStateFilter(SessionState::NOT_SET);
  EXPECT_EQ(Compact(JsonValue(sessions.SerializePayload())), "{\"StateFilter\":\"\"}");
}

// A structure with nothing set is dropped when it is an element of an array, whereas as a plain
// member it is written as {}. The written array can therefore be shorter than the list: three
// assignments go in here and two come out.
TEST(QuarryModelRequestTest, ElementsWithNothingSetAreLeftOutOfArrays) {
  PutCapacityAssignmentConfigurationRequest request;
  request.AddCapacityAssignments(CapacityAssignment().WithWorkGroupNames({"a", "b"}));
  request.AddCapacityAssignments(CapacityAssignment());
  // Kept, unlike the element before it: its name list is empty but was set, so the element has
  // something to write.
  request.AddCapacityAssignments(CapacityAssignment().WithWorkGroupNames({}));
  EXPECT_EQ(Compact(JsonValue(request.SerializePayload())),
            "{\"CapacityAssignments\":[{\"WorkGroupNames\":[\"a\",\"b\"]},{\"WorkGroupNames\":[]}]}");

  CreateCapacityReservationRequest create;
  create.SetName("r");
  create.SetTargetDpus(24);
  // The same rule for tags: the first, untouched Tag disappears and the second is written with its
  // key alone.
  create.SetTags({Tag(), Tag().WithKey("k")});
  EXPECT_EQ(Compact(JsonValue(create.SerializePayload())),
            "{\"TargetDpus\":24,\"Name\":\"r\",\"Tags\":[{\"Key\":\"k\"}]}");

  CreateDataCatalogRequest catalog;
  // Given as b, a and written as a, b: maps come out in key order, whatever the order of
  // insertion.
  catalog.SetParameters({{"b", "2"}, {"a", "1"}});
  catalog.SetType(DataCatalogType::HIVE);
  EXPECT_EQ(Compact(JsonValue(catalog.SerializePayload())),
            "{\"Type\":\"HIVE\",\"Parameters\":{\"a\":\"1\",\"b\":\"2\"}}");

  UpdateWorkGroupRequest update;
  update.SetState(WorkGroupState::DISABLED);
  // Ten thousand million does not fit in 32 bits; it has to be written as a plain integer, without
  // an exponent or loss of digits.
  update.SetConfigurationUpdates(WorkGroupConfigurationUpdates()
                                     .WithBytesScannedCutoffPerQuery(10000000000LL)
                                     .WithRemoveBytesScannedCutoffPerQuery(true));
  EXPECT_EQ(Compact(JsonValue(update.SerializePayload())),
            "{\"ConfigurationUpdates\":{\"BytesScannedCutoffPerQuery\":10000000000,"
            "\"RemoveBytesScannedCutoffPerQuery\":true},\"State\":\"DISABLED\"}");
}

// ---- Results ------------------------------------------------------------------------------------

TEST_F(WithOverflowStore, GetQueryExecutionResultReadsWhatIsPresentAndKeepsUnknownStates) {
  // The body mixes known members with "Unknown" and "Extra", which the readers pass over without
  // an error.
  GetQueryExecutionResult result(Raw(
      R"({"QueryExecution": {"QueryExecutionId": "q", "Unknown": 1, "Status": {"State": "SUCCEEDED",
          "SubmissionDateTime": 1700000000.5},
          "Statistics": {"DataScannedInBytes": 10000000000, "ResultReuseInformation": {"ReusedPreviousResult": true}},
          "ResultConfiguration": {"OutputLocation": "cask://b/p/", "EncryptionConfiguration": {"EncryptionOption": "CSE_KEYWARD"}},
          "SubstatementType": "SELECT"}, "Extra": [1, 2]})"));
  const QueryExecution& execution = result.GetQueryExecution();
  EXPECT_EQ(result.GetRequestId(), "req-1");
  EXPECT_EQ(execution.GetQueryExecutionId(), "q");
  EXPECT_EQ(execution.GetStatus().GetState(), QueryExecutionState::SUCCEEDED);
  // Pins the numeric value as well as the name, so reordering the enumeration's members is
  // noticed.
  EXPECT_EQ(static_cast<int>(execution.GetStatus().GetState()), 3);
  // The service sends seconds with a fraction: 1700000000.5 s becomes 1700000000500 ms.
  EXPECT_EQ(execution.GetStatus().GetSubmissionDateTime().Millis(), 1700000000500LL);
  // A member absent from the reply keeps its flag down, which is how a caller tells "not sent"
  // from a default value.
  EXPECT_FALSE(execution.GetStatus().CompletionDateTimeHasBeenSet());
  EXPECT_EQ(execution.GetStatistics().GetDataScannedInBytes(), 10000000000LL);
  EXPECT_TRUE(execution.GetStatistics().GetResultReuseInformation().GetReusedPreviousResult());
  EXPECT_EQ(execution.GetResultConfiguration().GetEncryptionConfiguration().GetEncryptionOption(),
            EncryptionOption::CSE_KEYWARD);
  EXPECT_EQ(execution.GetSubstatementType(), "SELECT");
  EXPECT_FALSE(execution.WorkGroupHasBeenSet());

  // PAUSED is not a member of the enumeration. The mapper uses the hash of the name as the
  // enumeration value and keeps the text in the overflow store, from which the next lines get it
  // back.
  GetQueryExecutionResult paused(Raw(R"({"QueryExecution": {"Status": {"State": "PAUSED"}}})"));
  const QueryExecutionState state = paused.GetQueryExecution().GetStatus().GetState();
  EXPECT_EQ(static_cast<int>(state), Tav::Utils::HashingUtils::HashString("PAUSED"));
  EXPECT_EQ(QueryExecutionStateMapper::GetNameForQueryExecutionState(state), "PAUSED");
  // Matching is by exact name.
  EXPECT_NE(QueryExecutionStateMapper::GetQueryExecutionStateForName("queued"), QueryExecutionState::QUEUED);
  // An unknown name read back into a request is written unchanged.
  ListSessionsRequest sessions;
  sessions.SetStateFilter(SessionStateMapper::GetSessionStateForName("HIBERNATING"));
  EXPECT_EQ(Compact(JsonValue(sessions.SerializePayload())), "{\"StateFilter\":\"HIBERNATING\"}");
}

// A plain TEST and not one on the fixture, because it needs the store to be missing.
TEST(QuarryModelResultTest, WithoutTheOverflowStoreUnknownNamesAreNotSet) {
  EXPECT_EQ(Tav::GetEnumOverflowContainer(), nullptr);
  // With nowhere to keep the text, an unknown name turns into NOT_SET and cannot be recovered
  // later.
  EXPECT_EQ(QueryExecutionStateMapper::GetQueryExecutionStateForName("PAUSED"), QueryExecutionState::NOT_SET);
  // A number with no known name gives an empty string, not a failure.
  EXPECT_EQ(QueryExecutionStateMapper::GetNameForQueryExecutionState(static_cast<QueryExecutionState>(12345)), "");
  EXPECT_EQ(QueryExecutionStateMapper::GetNameForQueryExecutionState(QueryExecutionState::NOT_SET), "");
  // Known names are resolved without the store.
  EXPECT_EQ(QueryExecutionStateMapper::GetQueryExecutionStateForName("CANCELLED"), QueryExecutionState::CANCELLED);
  // Every member of every enumeration maps to itself and back.
  EXPECT_EQ(CalculationExecutionStateMapper::GetNameForCalculationExecutionState(
                CalculationExecutionStateMapper::GetCalculationExecutionStateForName("CANCELING")),
            "CANCELING");
  // Pins the member's number, which changes if one is inserted before it or the list is reordered.
  EXPECT_EQ(static_cast<int>(CapacityReservationStatusMapper::GetCapacityReservationStatusForName("UPDATE_PENDING")),
            6);
}

TEST(QuarryModelResultTest, GetQueryResultsReadsBothSpellingsNullsAndSixtyFourBitCounts) {
  // Each cell covers one case: both spellings, the lower-case one alone, no member, null, and an
  // empty string. The empty second argument leaves out the request id header.
  GetQueryResultsResult result(Raw(
      R"({"UpdateCount": 5000000000, "NextToken": "next",
          "ResultSet": {"ResultSetMetadata": {"columnInfo": [{"name": "c", "type": "varchar",
              "nullable": "NULLABLE", "precision": 2147483647, "Name": "C"}]},
            "Rows": [{"Data": [{"VarCharValue": "x", "varCharValue": "y"}, {"varCharValue": "y"},
                               {}, {"VarCharValue": null}, {"VarCharValue": ""}]},
                     {"data": [{"varCharValue": "1"}, {}]},
                     {"Data": [], "data": [{}]}]}})",
      ""));
  // Above the 32-bit range, so the count has to be read as a 64-bit integer.
  EXPECT_EQ(result.GetUpdateCount(), 5000000000LL);
  EXPECT_EQ(result.GetNextToken(), "next");
  EXPECT_EQ(result.GetRequestId(), "");
  const auto& columns = result.GetResultSet().GetResultSetMetadata().GetColumnInfo();
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].GetName(), "C");  // the PascalCase member wins
  EXPECT_EQ(columns[0].GetType(), "varchar");
  EXPECT_EQ(columns[0].GetNullable(), ColumnNullable::NULLABLE);
  EXPECT_EQ(columns[0].GetPrecision(), 2147483647);
  // Whichever spelling was read, the PascalCase one is written, in declaration order: Precision
  // comes before Nullable although the reply had them the other way round.
  EXPECT_EQ(Compact(columns[0].Jsonize()),
            "{\"Name\":\"C\",\"Type\":\"varchar\",\"Precision\":2147483647,\"Nullable\":\"NULLABLE\"}");

  const auto& rows = result.GetResultSet().GetRows();
  ASSERT_EQ(rows.size(), 3u);
  const auto& cells = rows[0].GetData();
  // An empty {} still takes up a place in the row. Dropping it, as the writers do with empty
  // elements, would shift the cells after it to the wrong columns.
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[0].GetVarCharValue(), "x");
  EXPECT_EQ(cells[1].GetVarCharValue(), "y");
  EXPECT_FALSE(cells[2].VarCharValueHasBeenSet());  // NULL
  EXPECT_FALSE(cells[3].VarCharValueHasBeenSet());  // NULL
  EXPECT_TRUE(cells[4].VarCharValueHasBeenSet());   // empty string
  ASSERT_EQ(rows[1].GetData().size(), 2u);
  EXPECT_EQ(rows[1].GetData()[0].GetVarCharValue(), "1");
  EXPECT_FALSE(rows[1].GetData()[1].VarCharValueHasBeenSet());
  // This row holds both "Data": [] and "data": [{}]. The PascalCase member wins even though it is
  // empty, so the lower-case one is not used to fill it.
  EXPECT_TRUE(rows[2].GetData().empty());

  // ResultSet itself has no second spelling; ints beyond 32 bits clamp.
  ResultSet lower{JsonView(JsonValue(R"({"rows": [{"Data": []}]})"))};
  // The lower-case "rows" is ignored here, while a row's "data" and the metadata's "columnInfo"
  // are accepted.
  EXPECT_TRUE(lower.GetRows().empty());
  ColumnInfo big{JsonView(JsonValue(R"({"Precision": 4294967296, "Scale": -4294967296})"))};
  // 4294967296 is 2^32; cut down to its low 32 bits it would be 0, but it is held at the largest
  // int instead.
  EXPECT_EQ(big.GetPrecision(), 2147483647);
  // The smallest int is written as a subtraction because 2147483648 does not itself fit in an int.
  EXPECT_EQ(big.GetScale(), -2147483647 - 1);
}

TEST(QuarryModelResultTest, CatalogAndWorkGroupResultsFromTheShapesTheServiceSends) {
  ListDataCatalogsResult catalogs(Raw(R"({"DataCatalogsSummary": [{"CatalogName": "a", "Type": "SPROCKET"},
      {"CatalogName": "b", "Type": "HIVE"}], "NextToken": "n"})"));
  // Guards the index below: with fewer elements, reading [1] would go out of bounds.
  ASSERT_EQ(catalogs.GetDataCatalogsSummary().size(), 2u);
  EXPECT_EQ(catalogs.GetDataCatalogsSummary()[1].GetType(), DataCatalogType::HIVE);
  EXPECT_EQ(catalogs.GetNextToken(), "n");

  // A reply without members is not an error; the getters give an empty list and an empty string.
  ListDataCatalogsResult empty(Raw("{}"));
  EXPECT_TRUE(empty.GetDataCatalogsSummary().empty());
  EXPECT_EQ(empty.GetNextToken(), "");

  GetTableMetadataResult table(Raw(R"({"TableMetadata": {"Name": "t", "CreateTime": 1700000000.1239,
      "Columns": [{"Name": "a", "Type": "int"}], "PartitionKeys": [], "Parameters": {"k": "v", "a": "b"}}})"));
  const TableMetadata& metadata = table.GetTableMetadata();
  // The digits past the millisecond are cut off, not rounded: .1239 s gives 123 ms and not 124.
  EXPECT_EQ(metadata.GetCreateTime().Millis(), 1700000000123LL);
  ASSERT_EQ(metadata.GetColumns().size(), 1u);
  // An empty array in the reply still counts as set; the reply without table metadata further down
  // leaves the flag lowered.
  EXPECT_TRUE(metadata.PartitionKeysHasBeenSet());
  // The time is written from the stored value, so .1239 comes back as .123, and the parameters
  // return in key order.
  EXPECT_EQ(Compact(metadata.Jsonize()),
            "{\"Name\":\"t\",\"CreateTime\":1700000000.123,\"Columns\":[{\"Name\":\"a\",\"Type\":\"int\"}],"
            "\"PartitionKeys\":[],\"Parameters\":{\"a\":\"b\",\"k\":\"v\"}}");
  GetTableMetadataResult noTable(Raw("{}"));
  EXPECT_TRUE(noTable.GetTableMetadata().GetColumns().empty());
  EXPECT_FALSE(noTable.GetTableMetadata().PartitionKeysHasBeenSet());

  GetWorkGroupResult workGroup(Raw(R"({"WorkGroup": {"Name": "primary", "State": "ENABLED",
      "Configuration": {"EngineVersion": {"EffectiveEngineVersion": "Quarry engine version 3"}}}})"));
  EXPECT_EQ(workGroup.GetWorkGroup().GetState(), WorkGroupState::ENABLED);
  EXPECT_EQ(workGroup.GetWorkGroup().GetConfiguration().GetEngineVersion().GetEffectiveEngineVersion(),
            "Quarry engine version 3");

  ListTagsForResourceResult tags(Raw(R"({"Tags": [{"Key": "k", "Value": "v"}], "NextToken": ""})"));
  ASSERT_EQ(tags.GetTags().size(), 1u);
  EXPECT_EQ(tags.GetTags()[0].GetValue(), "v");

  // A body that is not an object gives defaults and the request id; results without body fields
  // ignore the body.
  StartQueryExecutionResult notObject(Raw("[1, 2]", "rid"));
  // The body is an array, so no member can be read from it, yet the request id is there because it
  // comes from the headers.
  EXPECT_EQ(notObject.GetQueryExecutionId(), "");
  EXPECT_EQ(notObject.GetRequestId(), "rid");
  StopQueryExecutionResult stopped(Raw(R"({"anything": 1})", "rid2"));
  EXPECT_EQ(stopped.GetRequestId(), "rid2");
  // A string member that holds a number reads as "".
  StartQueryExecutionResult wrongType(Raw(R"({"QueryExecutionId": 5})"));
  EXPECT_EQ(wrongType.GetQueryExecutionId(), "");
}

TEST(QuarryModelStructureTest, ErrorShapesReadAndWriteInDeclarationOrder) {
  InvalidRequestException invalid{JsonView(JsonValue(R"({"Message": "m", "QuarryErrorCode": "E"})"))};
  // Read with Message first and written with QuarryErrorCode first: the input's order is not
  // remembered.
  EXPECT_EQ(Compact(invalid.Jsonize()), "{\"QuarryErrorCode\":\"E\",\"Message\":\"m\"}");
  TooManyRequestsException throttled(
      JsonView(JsonValue(R"({"Message": "m", "Reason": "CONCURRENT_QUERY_LIMIT_EXCEEDED"})")));
  EXPECT_EQ(throttled.GetReason(), ThrottleReason::CONCURRENT_QUERY_LIMIT_EXCEEDED);
  // The temporary JsonValue is gone once this declaration ends, while the getters run afterwards,
  // so a structure must have copied what it needs in its constructor. The same holds for the other
  // structures built this way.
  PreparedStatement statement{JsonView(JsonValue(R"({"WorkGroup": "w", "LastModifiedTime": 1700000000.5})"))};
  // The member is called WorkGroupName, so "WorkGroup" in the input matches nothing and is missing
  // from the written text too.
  EXPECT_FALSE(statement.WorkGroupNameHasBeenSet());
  EXPECT_EQ(Compact(statement.Jsonize()), "{\"LastModifiedTime\":1700000000.5}");
  ExecutorsSummary executor{JsonView(JsonValue(R"({"StartDateTime": 9007199254740993, "ExecutorSize": 4})"))};
  // A double cannot hold this value and would turn it into 9007199254740992, so the check fails if
  // the reader or writer goes through floating point.
  EXPECT_EQ(executor.GetStartDateTime(), 9007199254740993LL);  // 2^53 + 1, exact
  EXPECT_EQ(Compact(executor.Jsonize()), "{\"StartDateTime\":9007199254740993,\"ExecutorSize\":4}");
  // EngineVersion is a plain string in this result but a structure in SessionSummary below; the
  // two must not be merged into one type.
  GetSessionResult session(Raw(R"({"EngineVersion": "3"})"));
  EXPECT_EQ(session.GetEngineVersion(), "3");
  SessionSummary summary{JsonView(JsonValue(R"({"EngineVersion": {"SelectedEngineVersion": "AUTO"}})"))};
  EXPECT_EQ(Compact(summary.Jsonize()), "{\"EngineVersion\":{\"SelectedEngineVersion\":\"AUTO\"}}");
  ApplicationDPUSizes sizes{JsonView(JsonValue(R"({"SupportedDPUSizes": [1, 2, 4]})"))};
  EXPECT_EQ(Compact(sizes.Jsonize()), "{\"SupportedDPUSizes\":[1,2,4]}");
}

// Written timestamps carry every microsecond the date holds (replies are read to the millisecond).
TEST(QuarryModelStructureTest, TimestampsAreWrittenToTheMicrosecond) {
  // Microseconds since 1970 and the seconds expected in the JSON: 1700000000000001 becomes
  // 1700000000.000001. Zeros after the point are kept, trailing ones dropped, so 500000
  // microseconds give ".5".
  const struct {
    int64_t micros;
    const char* written;
  } cases[] = {
      {1700000000123456LL, "1700000000.123456"},
      {1700000000000001LL, "1700000000.000001"},
      {1700000000500000LL, "1700000000.5"},
      {123456LL, "0.123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // Built from the clock's time point and not from JSON, since reading a reply would keep only
    // the milliseconds.
    const Tav::Utils::DateTime date{std::chrono::system_clock::time_point(std::chrono::microseconds(c.micros))};
    TableMetadata table;
    table.SetName("t");
    table.SetCreateTime(date);
    EXPECT_EQ(Compact(table.Jsonize()), std::string("{\"Name\":\"t\",\"CreateTime\":") + c.written + "}");
    // A second structure, with two times in one object, shows that the precision is not special to
    // the table's CreateTime.
    QueryExecutionStatus status;
    status.SetSubmissionDateTime(date);
    status.SetCompletionDateTime(date);
    EXPECT_EQ(Compact(status.Jsonize()),
              std::string("{\"SubmissionDateTime\":") + c.written + ",\"CompletionDateTime\":" + c.written + "}");
  }
}

TEST(QuarryModelStructureTest, StageTreesReadAndWriteRecursively) {
  // Both recursive shapes in one text: a stage holding stages, and a plan node holding nodes three
  // levels deep. One sub-stage is empty, and another has an empty list of its own.
  const std::string text =
      R"({"StageId": 0, "State": "anything at all", "QueryStagePlan": {"Name": "root",
          "Children": [{"Name": "c1", "Children": [{"Name": "c2", "Children": [{"Name": "c3"}]}]}],
          "RemoteSources": ["b", "a"]},
        "SubStages": [{"StageId": 1, "SubStages": [{"StageId": 3}]}, {}, {"StageId": 2, "SubStages": []}]})";
  QueryStage stage{JsonView(JsonValue(text))};
  // A stage's state is a free string, not an enumeration, so arbitrary text comes through without
  // the overflow store.
  EXPECT_EQ(stage.GetState(), "anything at all");
  // Reading keeps the empty {} as the second element, so there are three here; writing leaves it
  // out, and two remain.
  ASSERT_EQ(stage.GetSubStages().size(), 3u);
  ASSERT_EQ(stage.GetSubStages()[0].GetSubStages().size(), 1u);
  EXPECT_EQ(stage.GetSubStages()[0].GetSubStages()[0].GetStageId(), 3);
  // An empty "SubStages" array counts as set and is written back as []. On the leaf checked next
  // the member was absent, so it stays unset and ends the nesting there.
  EXPECT_TRUE(stage.GetSubStages()[2].SubStagesHasBeenSet());
  EXPECT_FALSE(stage.GetSubStages()[0].GetSubStages()[0].SubStagesHasBeenSet());
  const QueryStagePlanNode& plan = stage.GetQueryStagePlan();
  // Follows the chain root, c1, c2 down to c3, which shows that the reader does not stop at a
  // fixed depth.
  EXPECT_EQ(plan.GetChildren()[0].GetChildren()[0].GetChildren()[0].GetName(), "c3");
  EXPECT_EQ(plan.GetRemoteSources()[0], "b");
  // Written back: same nesting and order; the sub-stage with nothing set is left out.
  EXPECT_EQ(Compact(stage.Jsonize()),
            "{\"StageId\":0,\"State\":\"anything at all\",\"QueryStagePlan\":{\"Name\":\"root\","
            "\"Children\":[{\"Name\":\"c1\",\"Children\":[{\"Name\":\"c2\",\"Children\":[{\"Name\":\"c3\"}]}]}],"
            "\"RemoteSources\":[\"b\",\"a\"]},\"SubStages\":[{\"StageId\":1,\"SubStages\":[{\"StageId\":3}]},"
            "{\"StageId\":2,\"SubStages\":[]}]}");

  QueryRuntimeStatistics statistics{JsonView(JsonValue(R"({"Timeline": {"QueryQueueTimeInMillis": 5}})"))};
  // The part that was not sent stays unset, and the written text below therefore holds the
  // timeline alone.
  EXPECT_FALSE(statistics.RowsHasBeenSet());
  EXPECT_EQ(Compact(statistics.Jsonize()), "{\"Timeline\":{\"QueryQueueTimeInMillis\":5}}");
}

}  // namespace

// The role service's model: the decorated-role request's exact body and headers, request
// bodies of the other kinds of member, result readers (timestamps, lists read twice, request-id-only
// results, the unparsed stream), shape round trips, enumeration mappers with the overflow store, the
// error mapping and the endpoint rule set.
#include <gtest/gtest.h>

#include "support/endpoint_rules.h"
#include "support/sdk_scope.h"

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

#include <tav/core/client/client_configuration.h>
#include <tav/core/tav_sdk.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/corbel/corbel_endpoint_provider.h>
#include <tav/corbel/corbel_endpoint_rules.h>
#include <tav/corbel/corbel_error_marshaller.h>
#include <tav/corbel/corbel_errors.h>
#include <tav/corbel/model/model.h>

namespace {

using namespace Tav::Corbel;
using namespace Tav::Corbel::Model;
using Tav::Utils::Json::JsonValue;

using RawResult = Tav::TavServiceResult<JsonValue>;

// Builds a reply in the form the result constructors take: parsed body, headers and status 200. An
// empty requestId leaves the header out altogether instead of sending it empty.
RawResult Raw(const std::string& body, const std::string& requestId = "req-1") {
  Tav::Http::HeaderValueCollection headers;
  if (!requestId.empty()) headers.emplace("x-crvn-requestid", requestId);
  return RawResult(JsonValue(body), std::move(headers), Tav::Http::HttpResponseCode::OK);
}

// The body as compact JSON text (the order of members kept).
std::string Compact(const std::string& body) { return JsonValue(body).View().WriteCompact(); }
// Takes what a shape's Jsonize returns. The overload above is for request bodies, which are text
// and must be parsed first to lose their tabs and line breaks.
std::string Compact(const JsonValue& value) { return value.View().WriteCompact(); }

// For tests that need unknown names kept. The cleanup after each one lets CorbelEnumerationTest,
// which has no fixture, run without a store in the same process.
class WithOverflowStore : public ::testing::Test {
 protected:
  void SetUp() override { Tav::InitializeEnumOverflowContainer(); }
  void TearDown() override { Tav::CleanupEnumOverflowContainer(); }
};

// ---- the decorated-role request and result ------------------------------------------------------

TEST(CorbelRoleRequestTest, BodyHoldsTheSetMembersInOrderAndTheHeadersTheServiceAsks) {
  AssumeDecoratedRoleWithSAMLRequest full;
  full.SetDurationSeconds(900);  // set first, written last
  full.SetSAMLAssertion("PHNhbWw+\"q\"/+=");
  full.SetRoleLocus("locus:role/r");
  full.SetPrincipalLocus("locus:idp/p");
  // Here the printed form itself counts, tabs and line breaks included. A quote is escaped; slash,
  // plus and equals sign are not.
  EXPECT_EQ(full.SerializePayload(),
            "{\n"
            "\t\"SAMLAssertion\":\t\"PHNhbWw+\\\"q\\\"/+=\",\n"
            "\t\"RoleLocus\":\t\"locus:role/r\",\n"
            "\t\"PrincipalLocus\":\t\"locus:idp/p\",\n"
            "\t\"DurationSeconds\":\t900\n"
            "}");
  // Whether a member is written depends on its having been set, not on its value: the empty
  // assertion appears, while the untouched principal and duration are absent.
  AssumeDecoratedRoleWithSAMLRequest noDuration;
  noDuration.SetSAMLAssertion("");
  noDuration.SetRoleLocus("r");
  EXPECT_EQ(Compact(noDuration.SerializePayload()), R"({"SAMLAssertion":"","RoleLocus":"r"})");
  // A request with nothing set still sends an object. Its text ends in a line break, which the
  // body with members above does not.
  EXPECT_EQ(AssumeDecoratedRoleWithSAMLRequest().SerializePayload(), "{\n}\n");

  EXPECT_STREQ(full.GetServiceRequestName(), "AssumeDecoratedRoleWithSAML");
  const auto headers = full.GetHeaders();
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.at("content-type"), "application/json");
  EXPECT_EQ(headers.at("x-crv-api-version"), "2017-03-31");
  // The answer belongs to the request type: this one carries the SAML assertion, which the client
  // test requires to stay out of the log.
  EXPECT_TRUE(full.HasSensitiveBody());
  EXPECT_FALSE(GetCBTagRequest().HasSensitiveBody());
}

TEST(CorbelRoleResultTest, RepliesAreReadMemberByMember) {
  const struct {
    const char* body;
    const char* accessKey;
    // Milliseconds since the epoch: 1.9999 seconds are 1999.9 ms and are cut to 1999, and -1.5
    // seconds give -1500.
    int64_t expirationMs;
  } cases[] = {
      {R"({"AccessKeyId":"AK","SecretAccessKey":"S","SessionToken":"T","Expiration":1.9999})", "AK", 1999},
      {R"({"AccessKeyId":"AK","Expiration":"2030-01-01T00:00:00Z"})", "AK", 0},  // not a number: the epoch
      {R"({"AccessKeyId":null,"Expiration":null})", "", 0},
      {R"({"accessKeyId":"lower","Expiration":-1.5})", "", -1500},
      {"{}", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const AssumeDecoratedRoleWithSAMLResult result(Raw(c.body));
    // Member names are matched by case, so accessKeyId is ignored. A null counts as absent, and an
    // empty body reads like an empty object.
    EXPECT_EQ(result.GetAccessKeyId(), c.accessKey);
    EXPECT_EQ(result.GetExpiration().Millis(), c.expirationMs);
    // True in every row, even where the expiration was missing or a string, so this flag does not
    // tell whether a reply held an expiration.
    EXPECT_TRUE(result.GetExpiration().WasParseSuccessful());
    EXPECT_EQ(result.GetRequestId(), "req-1");
  }
  // The table compares neither the secret nor the token, so its first row is read again for them.
  const AssumeDecoratedRoleWithSAMLResult full(Raw(cases[0].body));
  EXPECT_EQ(full.GetSecretAccessKey(), "S");
  EXPECT_EQ(full.GetSessionToken(), "T");
  EXPECT_TRUE(AssumeDecoratedRoleWithSAMLResult(Raw("{}", "")).GetRequestId().empty());
}

// ---- other requests: every kind of member ----------------------------------------------------------

TEST(CorbelRequestTest, EveryKindOfMemberIsWrittenOnlyWhenSet) {
  UpdateTableStorageOptimizerRequest optimizer;
  // Added first but written second: the outer map follows the order of the enumeration, where
  // COMPACTION comes earlier, and the inner one the order of its keys, so a stands before z.
  optimizer.AddStorageOptimizerConfig(OptimizerType::GARBAGE_COLLECTION, {{"z", "1"}, {"a", "2"}});
  optimizer.AddStorageOptimizerConfig(OptimizerType::COMPACTION, {{"enabled", "true"}});
  UpdateTableStorageOptimizerRequest emptyMap;
  // Passing an empty map still marks the member as set, which is what puts an empty object into
  // the body.
  emptyMap.SetStorageOptimizerConfig({});
  GetWorkUnitResultsRequest workUnit;
  // This is 2^32, the first value that 32 bits cannot hold; cut to 32 bits it would be 0.
  workUnit.SetWorkUnitId(4294967296LL);
  GetTableObjectsRequest objects;
  // The cast selects the constructor that takes milliseconds; 1500 of them are written as 1.5
  // seconds.
  objects.SetQueryAsOfTime(Tav::Utils::DateTime(static_cast<int64_t>(1500)));
  objects.SetMaxResults(2147483647);
  ListCBTagsRequest tags;
  // NOT_SET assigned by the caller counts as set, so the member goes out with an empty name
  // instead of being left out.
  tags.SetResourceShareType(ResourceShareType::NOT_SET);
  GrantPermissionsRequest grant;
  grant.SetPrincipal(DataLakePrincipal());
  grant.SetResource(Resource().WithCatalog(CatalogResource()).WithTable(TableResource().WithTableWildcard({})));
  grant.SetPermissions({Permission::DELETE_, Permission::ALL});
  grant.SetPermissionsWithGrantOption({});
  UpdateTableObjectsRequest write;
  // The empty first operation is not written, so the body's list has one element and the second
  // operation arrives as the first. Empty shapes that are direct members, as in grant above, stay
  // as empty objects.
  write.SetWriteOperations({WriteOperation(), WriteOperation().WithDeleteObject(DeleteObjectInput().WithUri("u"))});
  GetCBTagRequest twice;
  twice.SetTagKey("first");
  twice.SetTagKey("second");
  // The length 10 is needed because the literal has a NUL after three characters; built without
  // it, the string would end there and the check would prove nothing. CatalogId is set last here
  // but written before TagKey.
  twice.SetCatalogId(std::string("cat\0hidden", 10));

  const struct {
    const char* what;
    std::string body;
    const char* expected;
  } cases[] = {
      {"map by optimizer value, pairs by key", optimizer.SerializePayload(),
       R"({"StorageOptimizerConfig":{"COMPACTION":{"enabled":"true"},"GARBAGE_COLLECTION":{"a":"2","z":"1"}}})"},
      {"set empty map", emptyMap.SerializePayload(), R"({"StorageOptimizerConfig":{}})"},
      {"64-bit integer", workUnit.SerializePayload(), R"({"WorkUnitId":4294967296})"},
      {"timestamp and 32-bit", objects.SerializePayload(), R"({"QueryAsOfTime":1.5,"MaxResults":2147483647})"},
      {"unset enumeration", tags.SerializePayload(), R"({"ResourceShareType":""})"},
      {"empty shapes and lists", grant.SerializePayload(),
       R"({"Principal":{},"Resource":{"Catalog":{},"Table":{"TableWildcard":{}}},"Permissions":["DELETE","ALL"],)"
       R"("PermissionsWithGrantOption":[]})"},
      {"empty element left out", write.SerializePayload(), R"({"WriteOperations":[{"DeleteObject":{"Uri":"u"}}]})"},
      {"last value, text to its NUL", twice.SerializePayload(), R"({"CatalogId":"cat","TagKey":"second"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The compact form drops white space but keeps the order of members, so that order is part of
    // the check.
    EXPECT_EQ(Compact(c.body), c.expected);
  }
  EXPECT_EQ(StartTransactionRequest().SerializePayload(), "{\n}\n");
  EXPECT_STREQ(GetWorkUnitResultsRequest().GetServiceRequestName(), "GetWorkUnitResults");
}

// ---- results -------------------------------------------------------------------------------------

TEST(CorbelResultTest, ListsTimestampsAndRequestIdOnlyResults) {
  // A reply read twice into one result does not double its lists.
  GetCBTagResult tag(Raw(R"({"TagKey":"k","TagValues":["a",1,"b"]})"));
  // Assigning a reply replaces the list: three values, not six. The XML shapes in
  // cask_shapes_test.cc append in the same situation, so habits from one reader do not carry over
  // to the other.
  tag = Raw(R"({"TagKey":"k","TagValues":["a",1,"b"]})");
  ASSERT_EQ(tag.GetTagValues().size(), 3u);
  // The number 1 is not a string. It becomes an empty entry instead of being skipped, so b keeps
  // its index 2.
  EXPECT_EQ(tag.GetTagValues()[1], "");
  EXPECT_EQ(tag.GetTagValues()[2], "b");

  const AddCBTagsToResourceResult failures(
      Raw(R"({"Failures":[{"CBTag":{"TagKey":"k"},"Error":{"ErrorCode":"E"}},{},{"Error":null}]})"));
  // An empty object counts as an element when read, although an empty shape in a list is left out
  // when written. A list can therefore get shorter by being read and written again, as
  // DataLakeAdmins does in the shape table below.
  ASSERT_EQ(failures.GetFailures().size(), 3u);
  EXPECT_EQ(failures.GetFailures()[0].GetCBTag().GetTagKey(), "k");
  EXPECT_FALSE(failures.GetFailures()[2].ErrorHasBeenSet());

  const GetQueryStatisticsResult iso(Raw(
      R"({"QuerySubmissionTime":"2024-03-05T06:07:08Z","ExecutionStatistics":{"DataScannedBytes":9007199254740993}})"));
  // This member accepts a date as text, while the role's Expiration reads only numbers and stays
  // at the epoch for the same kind of text.
  EXPECT_TRUE(iso.GetQuerySubmissionTime().WasParseSuccessful());
  EXPECT_EQ(iso.GetQuerySubmissionTime().Millis(), 1709618828000LL);
  // This is 2^53 + 1, the first whole number a double cannot hold; read through a double, it would
  // end in 2 instead of 3.
  EXPECT_EQ(iso.GetExecutionStatistics().GetDataScannedBytes(), 9007199254740993LL);
  // Text that is no date is reported through the parse flag; the result itself is still built, so
  // callers have to ask.
  EXPECT_FALSE(GetQueryStatisticsResult(Raw(R"({"QuerySubmissionTime":"yesterday"})"))
                   .GetQuerySubmissionTime()
                   .WasParseSuccessful());

  // A result that holds only the request id never looks at the body.
  const GrantPermissionsResult grant(Raw(R"({"Failures":[1,2],"RequestId":"body"})", "from-header"));
  // The body has a RequestId of its own and a Failures list that would not fit; neither is looked
  // at, and the header decides.
  EXPECT_EQ(grant.GetRequestId(), "from-header");

  // The streamed result takes the body over unread; a move leaves the source empty.
  auto* stream = Tav::New<std::stringstream>("test", "raw rows");
  // The stream is handed over here by raw pointer, and the test does not free it afterwards.
  Tav::TavServiceResult<Tav::Utils::Stream::ResponseStream> raw(
      Tav::Utils::Stream::ResponseStream(stream), {{"x-crvn-requestid", "s-1"}}, Tav::Http::HttpResponseCode::OK);
  GetWorkUnitResultsResult first(std::move(raw));
  GetWorkUnitResultsResult second(std::move(first));
  EXPECT_EQ(second.GetRequestId(), "s-1");
  // A moved-from string is in general left unspecified, so the emptiness checked here has to come
  // from the result's own move.
  EXPECT_TRUE(first.GetRequestId().empty());
  std::string text;
  // The text is complete from its first character, so neither the constructor nor the move has
  // read from the stream.
  std::getline(second.GetBody().GetUnderlyingStream(), text);
  EXPECT_EQ(text, "raw rows");
}

TEST_F(WithOverflowStore, AnUnknownQueryStateIsKeptByItsHash) {
  const GetQueryStateResult state(Raw(R"({"State":"PAUSED","Error":"e"})"));
  EXPECT_EQ(static_cast<int>(state.GetState()), Tav::Utils::HashingUtils::HashString("PAUSED"));
  // The way back from hash to name needs the store; without it an unknown value has an empty name.
  EXPECT_EQ(QueryStateStringMapper::GetNameForQueryStateString(state.GetState()), "PAUSED");
  // The wire name is ERROR; only the enumerator has the trailing underscore.
  EXPECT_EQ(GetQueryStateResult(Raw(R"({"State":"ERROR"})")).GetState(), QueryStateString::ERROR_);
}

// ---- shapes --------------------------------------------------------------------------------------

TEST(CorbelShapeTest, ShapesReadAndWriteTheSameMembers) {
  // Each row reads a text or sets a member, writes it and compares the compact result. The
  // timestamps show that precision is lost on reading and not on writing: 1.2345 seconds are read
  // as 1234 ms and written as 1.234, while a time set from 1700000000123456 microseconds is
  // written as 1700000000.123456.
  const struct {
    const char* what;
    std::string written;
    const char* expected;
  } cases[] = {
      {"null, wrong case and unknown members are not read",
       Compact(
           DatabaseResource(JsonValue(R"({"CatalogId":null,"catalogid":"x","Name":"db","Other":1})").View()).Jsonize()),
       R"({"Name":"db"})"},
      {"empty shapes keep only their flag",
       Compact(Resource(JsonValue(R"({"Catalog":{"x":1},"Table":{"TableWildcard":{"y":2}}})").View()).Jsonize()),
       R"({"Catalog":{},"Table":{"TableWildcard":{}}})"},
      {"timestamps keep whole milliseconds",
       Compact(PrincipalResourcePermissions(JsonValue(R"({"LastUpdated":1.2345})").View()).Jsonize()),
       R"({"LastUpdated":1.234})"},
      {"maps in key order, non-strings empty, false booleans written",
       Compact(DataLakeSettings(JsonValue(R"({"Parameters":{"b":"2","a":"1","n":3},"AllowExternalDataFiltering":false,)"
                                          R"("DataLakeAdmins":[{"DataLakePrincipalIdentifier":"p"},{}]})")
                                    .View())
                   .Jsonize()),
       R"({"DataLakeAdmins":[{"DataLakePrincipalIdentifier":"p"}],"Parameters":{"a":"1","b":"2","n":""},)"
       R"("AllowExternalDataFiltering":false})"},
      {"64-bit integers exactly, maximum before minimum",
       Compact(WorkUnitRange(JsonValue(R"({"WorkUnitIdMin":1,"WorkUnitIdMax":9223372036854775807})").View()).Jsonize()),
       R"({"WorkUnitIdMax":9223372036854775807,"WorkUnitIdMin":1})"},
      {"timestamps set by the caller keep their microseconds",
       Compact(TransactionDescription()
                   .WithTransactionStartTime(Tav::Utils::DateTime(
                       std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456LL))))
                   .Jsonize()),
       R"({"TransactionStartTime":1700000000.123456})"},
      {"a request's timestamp keeps its microseconds",
       Compact(GetTableObjectsRequest()
                   .WithQueryAsOfTime(Tav::Utils::DateTime(
                       std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000000001LL))))
                   .SerializePayload()),
       R"({"QueryAsOfTime":1700000000.000001})"},
      {"a transaction with only a start time",
       Compact(TransactionDescription(JsonValue(R"({"TransactionStartTime":2,"TransactionStatus":"COMMITTED"})").View())
                   .Jsonize()),
       R"({"TransactionStatus":"COMMITTED","TransactionStartTime":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.written, c.expected);
  }
  // A request prints an empty object when nothing is set, but a shape gives a value that is not an
  // object, so code that uses Jsonize directly must allow for that.
  EXPECT_FALSE(TaggedTable().Jsonize().View().IsObject());  // nothing set: no object at all
}

// ---- enumerations --------------------------------------------------------------------------------

TEST_F(WithOverflowStore, EnumerationNamesMapBothWaysAndUnknownNamesSurvive) {
  EXPECT_EQ(PermissionMapper::GetPermissionForName("DELETE"), Permission::DELETE_);
  // A fixed number, here and for ERROR_ below, catches an enumerator inserted ahead of it.
  EXPECT_EQ(static_cast<int>(Permission::DELETE_), 5);
  EXPECT_EQ(PermissionMapper::GetNameForPermission(Permission::DELETE_), "DELETE");
  EXPECT_EQ(static_cast<int>(QueryStateString::ERROR_), 3);
  EXPECT_EQ(ApplicationStatusMapper::GetApplicationStatusForName("DISABLED"), ApplicationStatus::DISABLED);
  EXPECT_EQ(TransactionStatusFilterMapper::GetTransactionStatusFilterForName("ABORTED"),
            TransactionStatusFilter::ABORTED);

  const EnableStatus lower = EnableStatusMapper::GetEnableStatusForName("enabled");
  // The near miss is not corrected to ENABLED. It keeps a value and spelling of its own, so
  // writing it back gives what was read.
  EXPECT_NE(lower, EnableStatus::ENABLED);
  EXPECT_EQ(static_cast<int>(lower), Tav::Utils::HashingUtils::HashString("enabled"));
  EXPECT_EQ(EnableStatusMapper::GetNameForEnableStatus(lower), "enabled");
  EXPECT_EQ(EnableStatusMapper::GetEnableStatusForName(""), EnableStatus::NOT_SET);
  EXPECT_EQ(EnableStatusMapper::GetNameForEnableStatus(EnableStatus::NOT_SET), "");
}

TEST(CorbelEnumerationTest, WithoutTheOverflowStoreUnknownNamesAreNotSet) {
  EXPECT_EQ(ResourceTypeMapper::GetResourceTypeForName("VIEW"), ResourceType::NOT_SET);
  EXPECT_EQ(ResourceTypeMapper::GetNameForResourceType(static_cast<ResourceType>(99)), "");
  // Known names do not depend on the store; only unknown ones such as VIEW are lost without it.
  EXPECT_EQ(ResourceTypeMapper::GetNameForResourceType(ResourceType::TABLE), "TABLE");
}

// ---- errors and endpoint rules -------------------------------------------------------------------

// (The core table's own names, found once the SDK is started, are shown through the client.)
TEST(CorbelErrorsTest, NamesMapByHashAndFallBackToTheCoreTable) {
  // Mapper and marshaller have separate columns because the marshaller can also turn to the core
  // table. Here both give the same codes: the service's own number for a known name and 100 for
  // the rest, including a known name in the wrong case.
  const struct {
    const char* name;
    int mapper;
    int marshaller;
    bool retryable;
  } cases[] = {
      {"OperationTimeoutException", 136, 136, false}, {"TransactionCommittedException", 142, 142, false},
      {"ExpiredException", 132, 132, false},          {"expiredexception", 100, 100, false},
      {"NoSuchThingException", 100, 100, false},      {nullptr, 100, 100, false},
  };
  Tav::Client::CorbelErrorMarshaller marshaller;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // The last row passes a null pointer, which must be handled like an unknown name and not be
    // read.
    const auto mapped = CorbelErrorMapper::GetErrorForName(c.name);
    EXPECT_EQ(static_cast<int>(mapped.GetErrorType()), c.mapper);
    EXPECT_FALSE(mapped.ShouldRetry());
    // The mapper supplies the code and the retry flag but leaves the name empty. An outcome from
    // the client does carry the name, so it has to be filled in after this step.
    EXPECT_TRUE(mapped.GetExceptionName().empty());
    const auto found = marshaller.FindErrorByName(c.name);
    EXPECT_EQ(static_cast<int>(found.GetErrorType()), c.marshaller);
    EXPECT_EQ(found.ShouldRetry(), c.retryable);
  }
}

TEST(CorbelEndpointRulesTest, EveryBranchOfTheRuleSet) {
  // Lives to the end of the test, so the SDK stays started while the endpoint rules are evaluated.
  const QuarryTest::SdkScope sdk;
  // The size counts the terminating NUL, hence 3501 against 3500. The strlen check also shows that
  // no NUL stands inside the text. A changed rule set needs its new length in all three lines.
  EXPECT_EQ(CorbelEndpointRules::RulesBlobStrLen, 3500u);
  EXPECT_EQ(CorbelEndpointRules::RulesBlobSize, 3501u);
  EXPECT_EQ(std::strlen(CorbelEndpointRules::GetRulesBlob()), 3500u);

  // The columns are region, custom endpoint, FIPS, dual stack and the expected URL or error text.
  // A custom endpoint is dealt with first: it works without a region and keeps its port and path,
  // but excludes FIPS and dual stack. Without one a region is required, and the region's partition
  // then decides: cn-north-1 has a separate domain for dual stack, while us-iso-east-1 has no dual
  // stack and refuses it, with a different message when FIPS is asked for as well.
  quarry_test::ExpectEndpointRules<Endpoint::CorbelEndpointProvider>({
      {"us-east-1", "https://override.example:8443/base", true, false,
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"", "https://override.example", false, true,
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
      {"", "https://override.example:8443/base", false, false, "https://override.example:8443/base"},
      {"", "", false, false, "Invalid Configuration: Missing Region"},
      {"us-east-1", "", false, false, "https://corbel-access.us-east-1.corvane-cloud.com"},
      {"us-east-1", "", true, false, "https://corbel-access-fips.us-east-1.corvane-cloud.com"},
      {"cn-north-1", "", false, true, "https://corbel-access.cn-north-1.api.corvane-cloud.com.cn"},
      {"cn-north-1", "", true, true, "https://corbel-access-fips.cn-north-1.api.corvane-cloud.com.cn"},
      {"us-iso-east-1", "", true, true,
       "FIPS and DualStack are enabled, but this partition does not support one or both"},
      {"us-iso-east-1", "", false, true, "DualStack is enabled but this partition does not support DualStack"},
  });
}

}  // namespace

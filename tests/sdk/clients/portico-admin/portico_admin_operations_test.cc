// The admin client's operations where they differ from a plain call: each operation of the model
// table failing at endpoint resolution under its own name, a listing that returns one page and its
// token, a retried call that reports no retries, failed calls that hold the empty result, results
// that hold only the request id, and the operations without a result.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <tav/portico_admin/portico_admin_client.h>
#include <tav/portico_admin/portico_admin_endpoint_provider.h>

#include "portico_admin_service_support.h"
#include "support/service_client_fixture.h"

namespace {

using namespace Tav::PorticoAdmin;
using namespace Tav::PorticoAdmin::Model;
using PorticoAdminTest::Answer;
using PorticoAdminTest::LocalAdminService;
using PorticoAdminTest::LogScope;
using PorticoAdminTest::ReceivedBy;
using Tav::Utils::Logging::LogLevel;

// Fails every resolution with the rule set's kind of message.
class FailingEndpointProvider : public Endpoint::PorticoAdminEndpointProvider {
 public:
  // Ignores the parameters and returns an error whose type, exception name and final true all
  // differ from what the test expects of the client. Only the message is expected to come through,
  // which shows that the client wraps the failure in an error of its own.
  Tav::Endpoint::ResolveEndpointOutcome ResolveEndpoint(const Tav::Endpoint::EndpointParameters&) const override {
    return Tav::Client::TAVError<Tav::Client::CoreErrors>(Tav::Client::CoreErrors::INVALID_PARAMETER_VALUE, "Rules",
                                                          kMessage, true);
  }
  // Shared with the test, which looks for this text both in the returned error and in the log
  // line.
  static constexpr const char* kMessage = "Invalid Configuration: Missing Region";
};

class PorticoAdminOperationsTest
    : public quarry_test::ServiceClientFixture<PorticoAdminOperationsTest, LocalAdminService> {
 public:
  // Public because the fixture template is a base of this class and could not call a protected
  // member of it.
  static LocalAdminService* StartFake() { return new LocalAdminService(); }

 protected:
  // The default of no retries keeps the number of requests the fake receives equal to the number
  // of calls, which the tests count on when they index into ReceivedBy.
  static std::unique_ptr<PorticoAdminClient> Client(long retries = 0) {
    return std::make_unique<PorticoAdminClient>(
        Tav::Auth::TAVCredentials(LocalAdminService::kAccessKey, LocalAdminService::kSecretKey), Retrying(retries));
  }
};

TEST_F(PorticoAdminOperationsTest, EveryOperationFailsAtEndpointResolutionUnderItsOwnName) {
  const auto names = PorticoAdminTest::TableOperations();
  auto ops = PorticoAdminTest::Operations();
  ASSERT_EQ(names.size(), 73u);
  // Any credentials will do, since resolution fails before a request is sent; the check at the end
  // of the test confirms that the fake received nothing.
  PorticoAdminClient client(Tav::Auth::TAVCredentials("a", "b"), std::make_shared<FailingEndpointProvider>(),
                            Tav::Client::GenericClientConfiguration<false>(Configuration()));
  // Runs all operations at two log levels: at Error each failure leaves one line, at Fatal the
  // same failures must leave none. The returned errors have to be the same in both passes.
  for (const LogLevel level : {LogLevel::Error, LogLevel::Fatal}) {
    // Created inside the loop, so each level starts with a log of its own.
    LogScope logs(level);
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      // Looks the call up by its table name; at() throws if the operation has no callable, so none
      // can be left out unnoticed.
      const Answer answer = ops.at(name)(client);
      EXPECT_FALSE(answer.success);
      EXPECT_EQ(answer.errorType, 103);
      EXPECT_EQ(answer.exception, "CoreErrors::ENDPOINT_RESOLUTION_FAILURE");
      EXPECT_EQ(answer.message, FailingEndpointProvider::kMessage);
      EXPECT_FALSE(answer.retryable);
      EXPECT_EQ(answer.retryCount, 0);
      // Accepts both forms because operations without a result have no request id to report.
      EXPECT_TRUE(answer.requestId.empty() || answer.requestId == "<none>");
    }
    const auto lines = logs.log->Lines();
    if (level == LogLevel::Fatal) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // Checked before the loop below indexes lines by the position of the name. Calls run one after
    // the other, so line i belongs to operation i and carries its name as the tag.
    ASSERT_EQ(lines.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(lines[i].level, LogLevel::Error);
      EXPECT_EQ(lines[i].tag, names[i]);
      EXPECT_EQ(lines[i].text, FailingEndpointProvider::kMessage);
    }
  }
  EXPECT_TRUE(ReceivedBy(*s_fake).empty());
}

TEST_F(PorticoAdminOperationsTest, AListingReturnsOnePageAndItsTokenWithoutFollowingIt) {
  auto client = Client();
  const auto page =
      client->ListAccountAssignments(ListAccountAssignmentsRequest().WithInstanceLocus("i").WithMaxResults(1));
  ASSERT_TRUE(page.IsSuccess()) << page.GetError().GetMessage();
  ASSERT_EQ(page.GetResult().GetAccountAssignments().size(), 1u);
  EXPECT_EQ(page.GetResult().GetAccountAssignments()[0].GetPrincipalType(), PrincipalType::GROUP);
  EXPECT_EQ(page.GetResult().GetNextToken(), "page-2");
  EXPECT_EQ(page.GetResult().GetRequestId(), "req-ListAccountAssignments");
  const auto received = ReceivedBy(*s_fake);
  // The reply holds a token for a further page, and still only one request arrived: asking for
  // "page-2" is left to the caller.
  ASSERT_EQ(received.size(), 1u);
  // Just the two fields that were set are sent; there is no NextToken key for a first page.
  EXPECT_EQ(received[0].body, "{\n\t\"InstanceLocus\":\t\"i\",\n\t\"MaxResults\":\t1\n}");
}

TEST_F(PorticoAdminOperationsTest, ARetriedCallReportsRetryCountZero) {
  auto client = Client(2);
  // The token text tells the fake to fail the first attempt and answer the second.
  const auto outcome = client->ListInstances(ListInstancesRequest().WithNextToken("retry-once:instances"));
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().GetMessage();
  // The outcome of a success does not reveal that a retry took place. Only the two requests
  // counted at the fake show it, so this value is no measure of the attempts made.
  EXPECT_EQ(outcome.GetRetryCount(), 0);
  EXPECT_EQ(ReceivedBy(*s_fake).size(), 2u);  // 500, then 200
}

TEST_F(PorticoAdminOperationsTest, FailedCallsHoldTheEmptyResult) {
  auto client = Client();
  // A successful call first, so that the empty fields checked after the failure stand against
  // fields known to be filled by the same operation.
  const auto described = client->DescribeInstance(DescribeInstanceRequest().WithInstanceLocus("i"));
  ASSERT_TRUE(described.IsSuccess());
  EXPECT_EQ(described.GetResult().GetName(), "corp");
  EXPECT_EQ(described.GetResult().GetStatus(), InstanceStatus::ACTIVE);
  EXPECT_EQ(described.GetResult().GetCreatedDate().Millis(), 1700000000250LL);
  EXPECT_EQ(described.GetResult().GetRequestId(), "req-DescribeInstance");

  // The failed reply carries a request id too; the result stays empty all the same.
  const auto failed =
      client->DescribeInstance(DescribeInstanceRequest().WithInstanceLocus("error:ValidationException"));
  ASSERT_FALSE(failed.IsSuccess());
  EXPECT_EQ(failed.GetError().GetExceptionName(), "ValidationException");
  EXPECT_EQ(failed.GetError().GetMessage(), "the service says no");
  EXPECT_EQ(failed.GetRetryCount(), 0);
  EXPECT_EQ(failed.GetResult().GetName(), "");
  EXPECT_EQ(failed.GetResult().GetRequestId(), "");
  // The part after "error:" names the exception that the fake answers with, here one that belongs
  // to the core errors.
  const auto method = client->GetApplicationAuthenticationMethod(
      GetApplicationAuthenticationMethodRequest().WithApplicationLocus("error:ResourceNotFoundException"));
  ASSERT_FALSE(method.IsSuccess());
  // The service's error enum has the core errors under the same numbers, so a cast is enough to
  // compare them.
  EXPECT_EQ(method.GetError().GetErrorType(),
            static_cast<PorticoAdminErrors>(Tav::Client::CoreErrors::RESOURCE_NOT_FOUND));
  // Walks three levels into a result that was never filled. Each getter returns a default object,
  // and the document at the end holds no node at all.
  EXPECT_EQ(method.GetResult().GetAuthenticationMethod().GetWarden().GetActorPolicy().View().GetNode(), nullptr);
}

TEST_F(PorticoAdminOperationsTest, RequestIdOnlyResultsAndOperationsWithoutAResult) {
  auto client = Client();
  const auto detached = client->DetachManagedPolicyFromPermissionSet(
      DetachManagedPolicyFromPermissionSetRequest().WithInstanceLocus("i"));
  ASSERT_TRUE(detached.IsSuccess());
  EXPECT_EQ(detached.GetResult().GetRequestId(), "req-DetachManagedPolicyFromPermissionSet");  // not the body's

  // The grant is set but has nothing in it, so the request has to carry it as an empty object to
  // show which kind of grant is meant.
  const auto granted = client->PutApplicationGrant(PutApplicationGrantRequest()
                                                       .WithApplicationLocus("app")
                                                       .WithGrantType(GrantType::refresh_token)
                                                       .WithGrant(Grant().WithRefreshToken(RefreshTokenGrant())));
  EXPECT_TRUE(granted.IsSuccess());
  const auto refused =
      client->PutApplicationGrant(PutApplicationGrantRequest().WithApplicationLocus("error:ConflictException"));
  EXPECT_FALSE(refused.IsSuccess());
  // Compared as a number, since this error belongs to the service.
  EXPECT_EQ(static_cast<int>(refused.GetError().GetErrorType()), 129);

  const auto received = ReceivedBy(*s_fake);
  // The detach call, the accepted grant and the refused one, in this order, which makes index 1
  // the accepted grant.
  ASSERT_EQ(received.size(), 3u);
  // Pins the layout of nested empty objects: the inner one closes on its own line at its parent's
  // depth.
  EXPECT_EQ(received[1].body,
            "{\n\t\"ApplicationLocus\":\t\"app\",\n\t\"Grant\":\t{\n\t\t\"RefreshToken\":\t{\n\t\t}\n\t},\n"
            "\t\"GrantType\":\t\"refresh_token\"\n}");
}

}  // namespace

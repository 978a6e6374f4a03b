/*
 * Checks the signer that puts a bearer token into the authorization header, the null signer that
 * leaves requests and messages as they are, and the clock skew that signers apply to their
 * timestamps. FixedTokenProvider hands the signer a token chosen by the test and counts how often
 * it is asked. The clock is fixed, so a token can be made to expire exactly now or a second later.
 * Refusals are judged by the return value, the log and the absence of the header.
 */
#include <gtest/gtest.h>

#include <tav/core/auth/signer/tav_auth_bearer_signer.h>
#include <tav/core/http/standard/standard_http_request.h>

#include "auth_test_support.h"

using Tav::Auth::TAVBearerToken;
using Tav::Client::TAVAuthBearerSigner;
using Tav::Client::TAVNullSigner;
using Tav::Http::HttpMethod;
using Tav::Http::Standard::StandardHttpRequest;

namespace {

// Returns the same token however often it is asked, expired or not, so judging the token is left
// to the signer. The counter shows whether the signer got as far as asking.
class FixedTokenProvider : public Tav::Auth::TAVBearerTokenProviderBase {
 public:
  explicit FixedTokenProvider(TAVBearerToken token) : m_token(std::move(token)) {}
  TAVBearerToken GetTAVBearerToken() override {
    ++calls;
    return m_token;
  }
  int calls = 0;

 private:
  TAVBearerToken m_token;
};

class BearerSignerTest : public ::testing::Test {
 protected:
  TavTest::FixedClock m_clock{TavTest::kFixedMillis};
  // The same instant the fixture's clock is set to, so a token made to expire at Now() has no time
  // left when the signer checks it.
  Tav::Utils::DateTime Now() const { return Tav::Utils::DateTime(TavTest::kFixedMillis); }
};

TEST_F(BearerSignerTest, RefusalsLeaveTheRequestAlone) {
  TavTest::ScopedCapture log;
  // The token has a second to live and would pass, so the refusal below is due to the plain http
  // scheme. The scheme is checked before the provider is asked, hence zero calls.
  auto valid = std::make_shared<FixedTokenProvider>(TAVBearerToken("tok", Now() + std::chrono::milliseconds(1000)));
  TAVAuthBearerSigner signer(valid);
  StandardHttpRequest http("http://h/", HttpMethod::HTTP_GET);
  EXPECT_FALSE(signer.SignRequest(http));
  EXPECT_FALSE(http.HasHeader("authorization"));
  EXPECT_EQ(0, valid->calls);
  EXPECT_TRUE(log->Contains("HTTPS scheme must be used with a bearer token authorization"));

  // This request is reused for the three refusals that follow, so the last check covers them
  // together.
  StandardHttpRequest https("https://h/", HttpMethod::HTTP_GET);
  TAVAuthBearerSigner none(nullptr);
  EXPECT_FALSE(none.SignRequest(https));
  EXPECT_TRUE(log->Contains("Unexpected nullptr TAVAuthBearerSigner::m_bearerTokenProvider"));

  // A token expiring right now counts as expired; so does an empty one.
  TAVAuthBearerSigner expired(std::make_shared<FixedTokenProvider>(TAVBearerToken("tok", Now())));
  EXPECT_FALSE(expired.SignRequest(https));
  TAVAuthBearerSigner empty(std::make_shared<FixedTokenProvider>(TAVBearerToken("", Now() + std::chrono::hours(1))));
  EXPECT_FALSE(empty.SignRequest(https));
  EXPECT_TRUE(log->Contains("Invalid bearer token to use: expired or empty"));
  EXPECT_FALSE(https.HasHeader("authorization"));
}

TEST_F(BearerSignerTest, SignsAndPresignsWithTheHeader) {
  auto provider =
      std::make_shared<FixedTokenProvider>(TAVBearerToken("tok", Tav::Utils::DateTime(TavTest::kFixedMillis + 1000)));
  TAVAuthBearerSigner signer(provider);
  // The check uses the local clock, whatever the skew.
  signer.SetClockSkew(std::chrono::minutes(10));
  StandardHttpRequest request("https://h/p?q=1", HttpMethod::HTTP_GET);
  // The old value has to be replaced, not kept and not joined with the new one.
  request.SetHeaderValue("authorization", "old");
  EXPECT_TRUE(signer.SignRequest(request, "any-region", "any-service", false));
  EXPECT_EQ("Bearer tok", request.GetHeaderValue("authorization"));
  StandardHttpRequest presigned("https://h/p?q=1", HttpMethod::HTTP_GET);
  // Presigning does the same as signing: the token goes into the header and the query string stays
  // as it was. The one-second lifetime passed here leaves no trace in the URL.
  EXPECT_TRUE(signer.PresignRequest(presigned, "r", "s", 1));
  EXPECT_EQ("Bearer tok", presigned.GetHeaderValue("authorization"));
  EXPECT_EQ("?q=1", presigned.GetUri().GetQueryString());
  Tav::Utils::Event::Message message;
  std::string prior;
  // Event messages have no bearer form, so signing one reports failure.
  EXPECT_FALSE(signer.SignEventMessage(message, prior));
  EXPECT_STREQ("Bearer", signer.GetName());
}

TEST(NullSigner, ChangesNothing) {
  TAVNullSigner signer;
  StandardHttpRequest request("https://h/p?q=1", HttpMethod::HTTP_GET);
  // A copy of the headers taken before the calls, to compare with at the end.
  const auto before = request.GetHeaders();
  EXPECT_TRUE(signer.SignRequest(request));
  EXPECT_TRUE(signer.SignRequest(request, false));
  EXPECT_TRUE(signer.SignRequest(request, "r", false));
  EXPECT_TRUE(signer.SignRequest(request, "r", "s", false));
  // Signing succeeds by doing nothing, but presigning reports failure in its three forms, since no
  // presigned URL is produced.
  EXPECT_FALSE(signer.PresignRequest(request, 1));
  EXPECT_FALSE(signer.PresignRequest(request, "r", 1));
  EXPECT_FALSE(signer.PresignRequest(request, "r", "s", 1));
  Tav::Utils::Event::Message message;
  std::string prior = "p";
  EXPECT_TRUE(signer.SignEventMessage(message, prior));
  // The prior signature is passed by reference and could be overwritten; it has to come back as it
  // went in.
  EXPECT_EQ("p", prior);
  EXPECT_TRUE(message.GetEventHeaders().empty());
  EXPECT_EQ(before, request.GetHeaders());
  EXPECT_EQ("?q=1", request.GetUri().GetQueryString());
  EXPECT_STREQ("NullSigner", signer.GetName());
}

TEST(SignerClockSkew, SigningTimestampFollowsSkew) {
  TavTest::FixedClock clock(TavTest::kFixedMillis);
  TAVNullSigner signer;
  signer.SetClockSkew(std::chrono::milliseconds(300000));
  EXPECT_EQ(TavTest::kFixedMillis + 300000, signer.GetSigningTimestamp().Millis());
  // A new skew replaces the old one. If the two were added up, +300000 and -300000 would cancel
  // and the timestamp would equal the fixed time.
  signer.SetClockSkew(std::chrono::milliseconds(-300000));
  EXPECT_EQ(TavTest::kFixedMillis - 300000, signer.GetSigningTimestamp().Millis());
  EXPECT_EQ(-300000, signer.GetClockSkewOffset().count());
}

}  // namespace

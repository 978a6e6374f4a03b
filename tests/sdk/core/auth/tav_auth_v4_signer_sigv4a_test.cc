/*
 * Runs the signer in its asymmetric mode against a fake runtime that the fixture installs through
 * a process-wide setter. The signer turns an HTTP request into a message and a config and hands
 * both to the runtime, which edits a copy and passes it to a completion callback. The tests look
 * at both ends of that path: what the runtime was given, and which headers or query parameters
 * came back onto the request. Failure cases check that the request gains no authorization header.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/http/standard/standard_http_request.h>

#include "auth_test_support.h"

using Tav::Auth::SigV4aMessage;
using Tav::Auth::SigV4aSignatureType;
using Tav::Auth::SigV4aSigningConfig;
using Tav::Client::TAVAuthV4Signer;
using Tav::Http::HttpMethod;
using Tav::Http::Standard::StandardHttpRequest;

namespace {

// Stands in for the runtime's asymmetric signer: records what it was given and answers with
// signature headers or query parameters, an error code, or a refusal to start.
class FakeRuntimeSigner : public Tav::Auth::SigV4aRuntimeSigner {
 public:
  // The completion runs inside this call, before it returns, so a test can read the results as
  // soon as the signer returns.
  bool SignRequest(const SigV4aMessage& request, const SigV4aSigningConfig& config,
                   const std::function<void(const SigV4aMessage&, int)>& completion) override {
    // Counting and recording come before the refusal check, so a refused attempt is counted too.
    ++calls;
    seenRequest = request;
    seenConfig = config;
    // A refusal returns without calling completion, so the false result is the signer's sole sign
    // of failure.
    if (refuse) return false;
    SigV4aMessage signedRequest = request;
    if (config.signatureType == SigV4aSignatureType::HttpRequestViaHeaders) {
      signedRequest.headers.emplace_back("X-Crv-Date", "20260304T050607Z");
      signedRequest.headers.emplace_back("X-Crv-Region-Set", config.region);
      // The blanks around the value are deliberate: HeaderSignatureCopiedBack expects them to be
      // trimmed on the way back.
      signedRequest.headers.emplace_back("Authorization", " TAV4-ECDSA-P256-SHA256 Credential=x, Signature=3045 ");
    } else {
      // The path holds the whole URL, so a URL with ?versionId=1 gets its new parameters after an
      // ampersand, and one without a query after a question mark.
      signedRequest.path += (signedRequest.path.find('?') == std::string::npos ? "?" : "&");
      signedRequest.path += "X-Crv-Algorithm=TAV4-ECDSA-P256-SHA256&X-Crv-Signature=3045";
    }
    // With a non-zero error code the completion still receives a fully signed copy, so the failure
    // test shows that the signer ignores that copy.
    completion(signedRequest, errorCode);
    return true;
  }
  int calls = 0;
  bool refuse = false;
  int errorCode = 0;
  SigV4aMessage seenRequest;
  SigV4aSigningConfig seenConfig;
};

class SigV4aTest : public ::testing::Test {
 protected:
  void SetUp() override { Tav::Auth::SetSigV4aRuntimeSigner(m_runtime); }
  // The installed runtime is global and would outlive the fixture, so it is cleared for the next
  // test.
  void TearDown() override { Tav::Auth::SetSigV4aRuntimeSigner(nullptr); }
  // The region is a wildcard set, which asymmetric signing allows and which must reach the runtime
  // unchanged.
  TAVAuthV4Signer Signer(const char* service = "quarry") {
    return TAVAuthV4Signer(std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>("AKID", "SECRET", "TOKEN"),
                           service, "us-east-*", TAVAuthV4Signer::PayloadSigningPolicy::PerRequest, true,
                           Tav::Auth::TAVSigningAlgorithm::AsymmetricV4);
  }

  TavTest::FixedClock m_clock{TavTest::kFixedMillis};
  std::shared_ptr<FakeRuntimeSigner> m_runtime = std::make_shared<FakeRuntimeSigner>();
};

TEST_F(SigV4aTest, HeaderSignatureCopiedBack) {
  auto signer = Signer();
  // The skew is added to the fixed clock, so the runtime must see a signing time exactly 1000 ms
  // later.
  signer.SetClockSkew(std::chrono::milliseconds(1000));
  EXPECT_STREQ("AsymmetricSignatureV4", signer.GetName());
  StandardHttpRequest request("https://quarry.tav/a b?x=1", HttpMethod::HTTP_POST);
  request.SetHeaderValue("user-agent", "ua");
  request.AddContentBody(std::make_shared<std::stringstream>("{}"));
  ASSERT_TRUE(signer.SignRequest(request, false));

  const SigV4aSigningConfig& config = m_runtime->seenConfig;
  EXPECT_EQ(1, config.signingAlgorithm);
  EXPECT_EQ(SigV4aSignatureType::HttpRequestViaHeaders, config.signatureType);
  EXPECT_EQ("us-east-*", config.region);
  EXPECT_EQ("quarry", config.service);
  EXPECT_EQ(TavTest::kFixedMillis + 1000, config.signingTimepoint.Millis());
  EXPECT_TRUE(config.useDoubleUriEncode);
  EXPECT_TRUE(config.shouldNormalizeUriPath);
  EXPECT_FALSE(config.omitSessionToken);
  EXPECT_EQ("UNSIGNED-PAYLOAD", config.signedBodyValue);
  EXPECT_TRUE(config.signedBodyHeaderSet);
  EXPECT_EQ(Tav::Auth::SignedBodyHeaderType::XCrvContentSha256, config.signedBodyHeader);
  EXPECT_EQ(0u, config.expirationInSeconds);
  EXPECT_EQ("AKID", config.accessKeyId);
  EXPECT_EQ("TOKEN", config.sessionToken);
  // The mixed-case spelling shows that the filter leaves this header out whatever the casing of
  // the request.
  EXPECT_FALSE(config.shouldSignHeader("User-Agent"));
  EXPECT_FALSE(config.shouldSignHeader("x-crvn-trace-id"));
  EXPECT_TRUE(config.shouldSignHeader("host"));
  EXPECT_EQ("POST", m_runtime->seenRequest.method);
  // The runtime gets the full URL with the space encoded once; useDoubleUriEncode travels
  // separately in the config.
  EXPECT_EQ("https://quarry.tav/a%20b?x=1", m_runtime->seenRequest.path);

  // What the runtime put on its copy comes back, lower-cased and trimmed; the rest stays.
  EXPECT_EQ("TAV4-ECDSA-P256-SHA256 Credential=x, Signature=3045", request.GetHeaderValue("authorization"));
  EXPECT_EQ("us-east-*", request.GetHeaderValue("x-crv-region-set"));
  EXPECT_EQ("ua", request.GetHeaderValue("user-agent"));
  EXPECT_EQ("AKID", request.GetSigningAccessKey());

  // With the body signed and a body present, the runtime hashes the body itself.
  StandardHttpRequest withBody("https://quarry.tav/", HttpMethod::HTTP_POST);
  withBody.AddContentBody(std::make_shared<std::stringstream>("{}"));
  ASSERT_TRUE(signer.SignRequest(withBody, true));
  EXPECT_EQ("", m_runtime->seenConfig.signedBodyValue);
  StandardHttpRequest noBody("http://quarry.tav/", HttpMethod::HTTP_GET);
  ASSERT_TRUE(signer.SignRequest(noBody, false));
  // Over plain HTTP a payload is not left unsigned even though signBody is false, and with no body
  // the known hash of empty input is used.
  EXPECT_EQ(Tav::Auth::EMPTY_STRING_SHA256, m_runtime->seenConfig.signedBodyValue);
}

TEST_F(SigV4aTest, PresignCopiesQueryBack) {
  auto cask = Signer("cask");
  StandardHttpRequest request("https://b.cask.tav/k?versionId=1", HttpMethod::HTTP_GET);
  ASSERT_TRUE(cask.PresignRequest(request, 900));
  // For cask a presigned URL carries the unsigned marker, while quarry below gets the hash of an
  // empty payload.
  EXPECT_EQ("UNSIGNED-PAYLOAD", m_runtime->seenConfig.signedBodyValue);
  EXPECT_FALSE(m_runtime->seenConfig.signedBodyHeaderSet);
  EXPECT_EQ(900u, m_runtime->seenConfig.expirationInSeconds);
  EXPECT_EQ(SigV4aSignatureType::HttpRequestViaQueryParams, m_runtime->seenConfig.signatureType);
  EXPECT_EQ("?versionId=1&X-Crv-Algorithm=TAV4-ECDSA-P256-SHA256&X-Crv-Signature=3045",
            request.GetUri().GetQueryString());
  // In query mode nothing may leak into the headers; the signature travels in the URL alone.
  EXPECT_FALSE(request.HasHeader("authorization"));

  auto quarry = Signer("quarry");
  StandardHttpRequest other("https://quarry.tav/", HttpMethod::HTTP_GET);
  ASSERT_TRUE(quarry.PresignRequest(other, 60));
  EXPECT_EQ(Tav::Auth::EMPTY_STRING_SHA256, m_runtime->seenConfig.signedBodyValue);
}

// Goes through four failures in turn: an error code, a refusal to start, a signature type that is
// not supported, and no runtime at all.
TEST_F(SigV4aTest, FailuresLeaveTheRequestAsItWas) {
  TavTest::ScopedCapture log;
  auto signer = Signer();
  StandardHttpRequest request("https://quarry.tav/", HttpMethod::HTTP_GET);
  m_runtime->errorCode = 1;
  EXPECT_FALSE(signer.SignRequest(request));
  EXPECT_FALSE(request.HasHeader("authorization"));
  EXPECT_TRUE(
      log->Contains("Encountered internal error during signing process with TAV signature version 4 (Asymmetric):"));

  // The error code is reset so that the refusal alone causes the next failure.
  m_runtime->errorCode = 0;
  m_runtime->refuse = true;
  EXPECT_FALSE(signer.SignRequest(request));
  EXPECT_FALSE(request.HasHeader("authorization"));

  // The count is 2 here, one errored and one refused attempt. It must stay 2, which shows that the
  // signature type is checked before the runtime is called.
  const int calls = m_runtime->calls;
  EXPECT_FALSE(signer.SignRequestWithSigV4a(request, "r", "s", false, 0, SigV4aSignatureType::HttpRequestViaChunk));
  EXPECT_EQ(calls, m_runtime->calls);
  EXPECT_TRUE(
      log->Contains("The signature type should be either \"HttpRequestViaHeaders\" or \"HttpRequestViaQueryParams\""));

  Tav::Auth::SetSigV4aRuntimeSigner(nullptr);
  EXPECT_FALSE(signer.SignRequest(request));
}

}  // namespace

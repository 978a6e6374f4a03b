/*
 * Checks which signers the two providers hold, how they are looked up by name, and what happens on
 * unknown names, duplicates and null. The signers are identified by name and address and are not
 * asked to sign, so dummy credentials or a null token provider are enough.
 */
#include <gtest/gtest.h>

#include <tav/core/auth/signer/tav_auth_bearer_signer.h>
#include <tav/core/auth/signer/tav_auth_signer_provider.h>

#include "auth_test_support.h"
#include "fake_http_support.h"

namespace {

TEST(SignerProviders, DefaultProviderFilesFourSigners) {
  TavTest::ScopedCapture log;
  auto credentials = std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>("A", "S");
  Tav::Auth::DefaultAuthSignerProvider provider(credentials, "quarry", "us-east-2");
  const char* names[] = {"SignatureV4", "AsymmetricSignatureV4", "EventStreamSignatureV4", "NullSigner"};
  // Collects addresses to show that the four names lead to four separate objects and not to one
  // signer under several names.
  std::set<Tav::Client::TAVAuthSigner*> distinct;
  for (const char* name : names) {
    auto signer = provider.GetSigner(name);
    ASSERT_TRUE(signer) << name;
    EXPECT_STREQ(name, signer->GetName());
    distinct.insert(signer.get());
  }
  EXPECT_EQ(4u, distinct.size());
  EXPECT_EQ(credentials, provider.GetCredentialsProvider());
  EXPECT_FALSE(provider.GetSigner("Bearer"));
  // Lookup is case-sensitive, so the lower-case spelling finds nothing.
  EXPECT_FALSE(provider.GetSigner("signaturev4"));
  EXPECT_TRUE(log->Contains("Request's signer: 'Bearer' is not found in the signer's map."));
}

TEST(SignerProviders, SingleSignerFormAndLaterDuplicates) {
  auto bearer = std::make_shared<Tav::Client::TAVAuthBearerSigner>(nullptr);
  Tav::Auth::DefaultAuthSignerProvider provider(bearer);
  auto firstNull = provider.GetSigner("NullSigner");
  // The provider already has a signer of this name, and the first one stays. Adding null is
  // ignored.
  provider.AddSigner(std::make_shared<Tav::Client::TAVNullSigner>());
  provider.AddSigner(nullptr);
  EXPECT_EQ(firstNull, provider.GetSigner("NullSigner"));
  EXPECT_EQ(bearer, provider.GetSigner("Bearer"));
  EXPECT_FALSE(provider.GetSigner("SignatureV4"));
  EXPECT_FALSE(provider.GetCredentialsProvider());
  // Even without a signer to file, the null signer is available.
  Tav::Auth::DefaultAuthSignerProvider empty(nullptr);
  EXPECT_TRUE(empty.GetSigner("NullSigner"));
}

TEST(SignerProviders, BearerProvider) {
  // With metadata disabled and HTTP answered by a 404, building the default credentials chain
  // below does not depend on the machine or the network.
  TavTest::ScopedEnv env("TAV_DROVER_METADATA_DISABLED", "true");
  TavTest::FakeHttp http([](const TavTest::FakeExchange&) { return TavTest::FakeReply{404, ""}; });
  TavTest::ScopedCapture log;
  Tav::Auth::BearerTokenAuthSignerProvider provider(nullptr);
  EXPECT_STREQ("Bearer", provider.GetSigner("Bearer")->GetName());
  EXPECT_STREQ("NullSigner", provider.GetSigner("NullSigner")->GetName());
  // A new default credentials chain on every call.
  EXPECT_NE(provider.GetCredentialsProvider(), provider.GetCredentialsProvider());
  // Null is ignored here too, and the later lookup still works.
  provider.AddSigner(nullptr);
  EXPECT_FALSE(provider.GetSigner("Other"));
  EXPECT_TRUE(log->Contains("Request's signer: 'Other' is not found in the signer's map."));
}

}  // namespace

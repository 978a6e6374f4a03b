// The object store's endpoint provider over its rule set: built-in parameters from the
// configuration, virtual-hosted and path-style addressing, the global endpoint, custom endpoints,
// directory buckets and their signers, and the refusals with their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tav/cask/cask_endpoint_provider.h>

#include "support/sdk_scope.h"

namespace {

using Tav::Cask::CaskClientConfiguration;
using Tav::Cask::US_EAST_1_REGIONAL_ENDPOINT_OPTION;
using Tav::Cask::Endpoint::CaskEndpointProvider;
using Tav::Endpoint::EndpointParameter;

// The fixture adds nothing of its own, so the set-up that both tests rely on has to come from
// SdkSuite.
class CaskEndpointTest : public QuarryTest::SdkSuite {};

// One row of the table: a client configuration, the parameters of one request and the outcome to
// expect. A null url marks a refusal, and then only message is compared; signer and signingRegion
// are read for resolved rows alone.
struct Case {
  const char* name;
  // Goes into the client configuration, not into the request parameters, so it reaches the rules
  // only through InitBuiltInParameters.
  const char* region;
  const char* endpoint;  // override; "" none
  bool virtualHosting;
  // Decides the host for us-east-1: LEGACY gives results.cask.corvane-cloud.com, while REGIONAL
  // gives results.cask.us-east-1.corvane-cloud.com. Both sign for us-east-1.
  US_EAST_1_REGIONAL_ENDPOINT_OPTION option;
  // What a single request adds to the built-in parameters. It may be empty, and then the URL is
  // the bare service host with no bucket in it.
  std::vector<EndpointParameter> parameters;
  const char* url;  // nullptr: refused with `message`
  const char* message;
  const char* signer;
  // Can differ from the configured region: tav-global is signed for us-east-1, and fips-us-east-2
  // is signed for us-east-2 once the marker has moved into the host as cask-fips.
  const char* signingRegion;
};

TEST_F(CaskEndpointTest, ResolutionTable) {
  using O = US_EAST_1_REGIONAL_ENDPOINT_OPTION;
  // Has no dot, so it can stand as a single host label. Rows that need a dotted, directory or
  // malformed name build their own parameter.
  const EndpointParameter bucket("Bucket", "results");
  // For a directory bucket the zone is the middle part of the name: data--usw2-az1--x-cask leads
  // to the host part caskexpress-usw2-az1. Turning session authentication off leaves that URL as
  // it is and changes only the signer, from CaskExpressSigner to SignatureV4.
  const Case cases[] = {
      {"regional",
       "eu-west-1",
       "",
       true,
       O::REGIONAL,
       {bucket},
       "https://results.cask.eu-west-1.corvane-cloud.com",
       "",
       "SignatureV4",
       "eu-west-1"},
      {"legacy us-east-1 goes global",
       "us-east-1",
       "",
       true,
       O::LEGACY,
       {bucket},
       "https://results.cask.corvane-cloud.com",
       "",
       "SignatureV4",
       "us-east-1"},
      {"regional us-east-1",
       "us-east-1",
       "",
       true,
       O::REGIONAL,
       {bucket},
       "https://results.cask.us-east-1.corvane-cloud.com",
       "",
       "SignatureV4",
       "us-east-1"},
      {"global pseudo-region",
       "tav-global",
       "",
       true,
       O::REGIONAL,
       {bucket},
       "https://results.cask.corvane-cloud.com",
       "",
       "SignatureV4",
       "us-east-1"},
      {"path-style",
       "eu-west-1",
       "",
       false,
       O::REGIONAL,
       {bucket},
       "https://cask.eu-west-1.corvane-cloud.com/results",
       "",
       "SignatureV4",
       "eu-west-1"},
      {"dotted bucket goes into the path",
       "eu-west-1",
       "",
       true,
       O::REGIONAL,
       {EndpointParameter("Bucket", "a.b")},
       "https://cask.eu-west-1.corvane-cloud.com/a.b",
       "",
       "SignatureV4",
       "eu-west-1"},
      {"fips marker",
       "fips-us-east-2",
       "",
       true,
       O::REGIONAL,
       {bucket},
       "https://results.cask-fips.us-east-2.corvane-cloud.com",
       "",
       "SignatureV4",
       "us-east-2"},
      {"override without scheme",
       "eu-west-1",
       "store.example:9000",
       true,
       O::REGIONAL,
       {bucket},
       "https://results.store.example:9000",
       "",
       "SignatureV4",
       "eu-west-1"},
      {"IP override puts the bucket in the path",
       "eu-west-1",
       "http://127.0.0.1:9000",
       true,
       O::REGIONAL,
       {bucket},
       "http://127.0.0.1:9000/results",
       "",
       "SignatureV4",
       "eu-west-1"},
      {"https override",
       "eu-west-1",
       "https://store.example",
       true,
       O::REGIONAL,
       {bucket},
       "https://results.store.example",
       "",
       "SignatureV4",
       "eu-west-1"},
      {"no bucket",
       "eu-west-1",
       "",
       true,
       O::REGIONAL,
       {},
       "https://cask.eu-west-1.corvane-cloud.com",
       "",
       "SignatureV4",
       "eu-west-1"},
      {"directory bucket",
       "us-west-2",
       "",
       true,
       O::REGIONAL,
       {EndpointParameter("Bucket", "data--usw2-az1--x-cask")},
       "https://data--usw2-az1--x-cask.caskexpress-usw2-az1.us-west-2.caskexpress.corvane-cloud.com",
       "",
       "CaskExpressSigner",
       "us-west-2"},
      {"directory bucket, sessions off",
       "us-west-2",
       "",
       true,
       O::REGIONAL,
       {EndpointParameter("Bucket", "data--usw2-az1--x-cask"),
        EndpointParameter("DisableCaskExpressSessionAuth", true)},
       "https://data--usw2-az1--x-cask.caskexpress-usw2-az1.us-west-2.caskexpress.corvane-cloud.com",
       "",
       "SignatureV4",
       "us-west-2"},
      {"dotted directory bucket",
       "us-west-2",
       "",
       true,
       O::REGIONAL,
       {EndpointParameter("Bucket", "a.b--usw2-az1--x-cask")},
       nullptr,
       "CaskExpress bucket name is not a valid virtual hostable name.",
       "",
       ""},
      {"dual-stack with override",
       "eu-west-1",
       "https://store.example",
       true,
       O::REGIONAL,
       {bucket, EndpointParameter("UseDualStack", true)},
       nullptr,
       "Cannot set dual-stack in combination with a custom endpoint.",
       "",
       ""},
      {"accelerate path-style",
       "eu-west-1",
       "",
       true,
       O::REGIONAL,
       {EndpointParameter("Bucket", "a.b"), EndpointParameter("Accelerate", true)},
       nullptr,
       "Path-style addressing cannot be used with Cask Accelerate",
       "",
       ""},
      {"invalid resource name",
       "eu-west-1",
       "",
       true,
       O::REGIONAL,
       {EndpointParameter("Bucket", "locus:nonsense")},
       nullptr,
       "Invalid LOCUS: `locus:nonsense` was not a valid LOCUS",
       "",
       ""},
      {"fips in the cn partition",
       "cn-north-1",
       "",
       true,
       O::REGIONAL,
       {bucket, EndpointParameter("UseFIPS", true)},
       nullptr,
       "Partition does not support FIPS",
       "",
       ""},
  };
  // Configuration and provider are built anew for each row, so built-in parameters set for one row
  // cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tav::Client::ClientConfiguration general;
    general.region = c.region;
    // Rows without an override pass an empty string here and still expect the regional or global
    // host, so empty has to count as no override.
    general.endpointOverride = c.endpoint;
    // Virtual hosting and the us-east-1 option are constructor arguments here; region and override
    // come in through the general configuration.
    const CaskClientConfiguration config(general, Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy::Never,
                                         c.virtualHosting, c.option);
    CaskEndpointProvider provider;
    // Must come before ResolveEndpoint, because the request parameters carry no region. A provider
    // that skips this step ends in the missing-region refusal checked by the next test.
    provider.InitBuiltInParameters(config);
    const auto resolved = provider.ResolveEndpoint(c.parameters);
    if (c.url == nullptr) {
      // A fatal assertion, since the error is read next and means something only after a refusal.
      // It leaves the whole test, so later rows do not run; the URL that was wrongly resolved is
      // printed.
      ASSERT_FALSE(resolved.IsSuccess()) << resolved.GetResult().GetURL();
      EXPECT_EQ(resolved.GetError().GetMessage(), c.message);
      continue;
    }
    ASSERT_TRUE(resolved.IsSuccess()) << resolved.GetError().GetMessage();
    EXPECT_EQ(resolved.GetResult().GetURL(), c.url);
    // The attributes are optional and are dereferenced on the next line, which would be undefined
    // behaviour if they were empty.
    ASSERT_TRUE(resolved.GetResult().GetAttributes().has_value());
    // Refers into resolved, which lives until the end of this iteration.
    const auto& scheme = resolved.GetResult().GetAttributes()->authScheme;
    EXPECT_EQ(scheme.GetName(), c.signer);
    // The signing region is optional too; value_or turns an absent one into an ordinary mismatch
    // with the expected text.
    EXPECT_EQ(scheme.GetSigningRegion().value_or(""), c.signingRegion);
  }
}

// InitBuiltInParameters is not called here, so the rules see the bucket and nothing else.
TEST_F(CaskEndpointTest, NoRegionAndUnsetContextParameters) {
  CaskEndpointProvider provider;
  const auto resolved = provider.ResolveEndpoint({EndpointParameter("Bucket", "results")});
  ASSERT_FALSE(resolved.IsSuccess());
  EXPECT_EQ(resolved.GetError().GetMessage(), "A region must be set when sending requests to Cask.");
  // Reading a context parameter that was not set yields a placeholder with this name, so callers
  // can tell it apart by name.
  EXPECT_EQ(provider.GetClientContextParameters().GetForcePathStyle().GetName(), "PARAMETER_NOT_SET");
}

}  // namespace

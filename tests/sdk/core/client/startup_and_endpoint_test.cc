/*
 * Covers starting and stopping the SDK, then the region and endpoint helpers that turn
 * configuration into a request address. The start-up tests share one process-wide init count, so
 * each test has to pair its successful InitAPI calls with ShutdownAPI calls and leave the count at
 * 0 for the next. They observe the effects through a capturing log, the count and the enum
 * overflow container. The endpoint tests are plain input and output checks on regions, parameters,
 * JSON attributes, host prefixes, decoding and the partition table.
 */
#include <gtest/gtest.h>

#include <tav/core/client/client_configuration.h>
#include <tav/core/endpoint/endpoint_provider.h>
#include <tav/core/endpoint/tav_endpoint.h>
#include <tav/core/endpoint/tav_partitions.h>
#include <tav/core/region.h>
#include <tav/core/tav_sdk.h>
#include <tav/core/utils/json/json_serializer.h>

#include "../utils/test_support.h"

namespace {

using Tav::Utils::Logging::LogLevel;

// The lambda holds its own shared pointer, so the log stays alive as long as the options do, and
// every start-up with these options is handed the same log object for the test to read.
Tav::SDKOptions Logged(std::shared_ptr<TavTest::CapturingLogSystem> log) {
  Tav::SDKOptions options;
  options.loggingOptions.logLevel = LogLevel::Trace;
  options.loggingOptions.createLogSystem = [log] { return log; };
  return options;
}

TEST(SdkStartupCycles, CountingAcrossRepeatedCycles) {
  auto log = std::make_shared<TavTest::CapturingLogSystem>();
  const Tav::SDKOptions options = Logged(log);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    Tav::InitAPI(options);
    // The second call only raises the count, and the log reports the 1 that was there before it.
    // Two shutdowns are therefore needed to stop the SDK.
    Tav::InitAPI(options);
    EXPECT_EQ(2, Tav::InitAPICount());
    EXPECT_TRUE(log->Contains("Tavkit is already initialized 1 times. Consequent calls to InitAPI are ignored."));
    EXPECT_TRUE(log->Contains("Initiate Tavkit with Version:1.11.245"));
    // The core error table is up: names resolve.
    EXPECT_EQ(Tav::Client::CoreErrors::THROTTLING,
              Tav::Client::CoreErrorsMapper::GetErrorForName("Throttling").GetErrorType());
    Tav::ShutdownAPI(options);
    // The message gives the count before it is lowered, so it says 2 while InitAPICount returns 1
    // right after.
    EXPECT_TRUE(log->Contains("Tavkit: this call to ShutdownAPI is ignored, current init count = 2"));
    EXPECT_EQ(1, Tav::InitAPICount());
    // The overflow container has to survive until the last matching shutdown; the null check below
    // holds only once the count is 0.
    EXPECT_NE(nullptr, Tav::GetEnumOverflowContainer());
    Tav::ShutdownAPI(options);
    EXPECT_EQ(0, Tav::InitAPICount());
    EXPECT_EQ(nullptr, Tav::GetEnumOverflowContainer());
  }
  Tav::SDKOptions off;
  Tav::ShutdownAPI(off);  // without a start-up: only logged, the count stays 0
  EXPECT_EQ(0, Tav::InitAPICount());
}

TEST(SdkStartupCycles, VersionMismatchIsLoggedAndTheSdkWorks) {
  auto log = std::make_shared<TavTest::CapturingLogSystem>();
  Tav::SDKOptions options = Logged(log);
  // The library reports 1.11.245, so patch 244 imitates an application built against different
  // headers. The mismatch is logged, but start-up continues and the count still becomes 1.
  options.sdkVersion.patch = 244;
  Tav::InitAPI(options);
  EXPECT_TRUE(log->Contains("Tavkit version mismatch detected."));
  EXPECT_TRUE(log->Contains("However, the caller application had been built for Tavkit version 1.11.244; "));
  EXPECT_EQ(1, Tav::InitAPICount());
  Tav::ShutdownAPI(options);
}

TEST(SdkStartupCycles, AFailedStepUndoesTheStartUp) {
  Tav::SDKOptions options;
  // The exception passes through InitAPI to the caller. The failed start-up must leave the count
  // at 0 and no overflow container, which is why no ShutdownAPI call follows it.
  options.httpOptions.createHttpClientFactory = []() -> std::shared_ptr<Tav::Http::HttpClientFactory> {
    throw std::runtime_error("no factory");
  };
  EXPECT_THROW(Tav::InitAPI(options), std::runtime_error);
  EXPECT_EQ(0, Tav::InitAPICount());
  EXPECT_EQ(nullptr, Tav::GetEnumOverflowContainer());
  // With the throwing hook removed the same options can be used again, which shows that nothing
  // from the failed attempt blocks a new start-up.
  options.httpOptions.createHttpClientFactory = nullptr;
  Tav::InitAPI(options);  // a later start-up starts cleanly
  EXPECT_EQ(1, Tav::InitAPICount());
  Tav::ShutdownAPI(options);
}

TEST(RegionNames, SignerRegionAndFips) {
  // One fips affix is removed at most, the prefix before the suffix: fips-a-fips becomes a-fips.
  // The hyphen is part of the affix, so fips alone is unchanged, while fips- leaves an empty name.
  // The pseudo region tav-global signs as us-east-1.
  const std::pair<const char*, const char*> cases[] = {{"tav-global", "us-east-1"},
                                                       {"fips-us-east-1", "us-east-1"},
                                                       {"us-east-1-fips", "us-east-1"},
                                                       {"fips-", ""},
                                                       {"fips", "fips"},
                                                       {"fips-a-fips", "a-fips"}};
  for (const auto& c : cases) EXPECT_EQ(c.second, Tav::Region::ComputeSignerRegion(c.first)) << c.first;
  // The affix test follows the same hyphen rule as the stripping above, so fips- counts even
  // though no region name remains.
  EXPECT_TRUE(Tav::Region::IsFipsRegion("fips-"));
  EXPECT_FALSE(Tav::Region::IsFipsRegion("fips"));
}

TEST(Endpoint, BuiltInParametersFromConfiguration) {
  struct Case {
    const char* region;
    const char* override_;
    const char* expectRegion;
    bool fips;
    const char* endpoint;
  };
  // A fips affix moves out of the region into the UseFIPS flag, and the match is case-sensitive:
  // FIPS-us-east-1 stays whole with the flag off. An empty region becomes region-not-set. An
  // override without a scheme gets https, while one that names http keeps it.
  const Case cases[] = {{"fips-us-east-1", "", "us-east-1", true, nullptr},
                        {"us-east-1-fips", "", "us-east-1", true, nullptr},
                        {"FIPS-us-east-1", "", "FIPS-us-east-1", false, nullptr},
                        {"", "x.local:8080", "region-not-set", false, "https://x.local:8080"},
                        {"eu-west-1", "http://y.local", "eu-west-1", false, "http://y.local"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    Tav::Client::ClientConfiguration config(true, "legacy", true);
    config.region = c.region;
    config.endpointOverride = c.override_;
    Tav::Endpoint::BuiltInParameters parameters;
    parameters.SetFromClientConfiguration(config);
    EXPECT_EQ(c.expectRegion, parameters.GetParameter("Region").stringValue);
    EXPECT_EQ(c.fips, parameters.GetParameter("UseFIPS").boolValue);
    // A null endpoint in the table means that the row makes no statement about the Endpoint
    // parameter.
    if (c.endpoint) {
      EXPECT_EQ(c.endpoint, parameters.GetParameter("Endpoint").stringValue);
    }
  }
  Tav::Endpoint::BuiltInParameters parameters;
  parameters.SetStringParameter("Region", "a");
  parameters.SetBooleanParameter("UseFIPS", false);
  // Setting a name again replaces the old entry instead of adding a second one, and the new value
  // ends up last: after these three calls the list is UseFIPS, then Region with b.
  parameters.SetStringParameter("Region", "b");
  ASSERT_EQ(2u, parameters.GetAllParameters().size());
  EXPECT_EQ("b", parameters.GetAllParameters().back().stringValue);
  // Looking up an unknown name does not fail; it returns a placeholder whose name is
  // PARAMETER_NOT_SET, so callers can test for that name.
  EXPECT_EQ("PARAMETER_NOT_SET", parameters.GetParameter("Nope").name);
}

TEST(Endpoint, AttributesPrefixAndPercentDecoding) {
  using Tav::Internal::Endpoint::EndpointAttributes;
  // Both schemes are supported, and sigv4a wins although it is listed second.
  EXPECT_EQ("AsymmetricSignatureV4",
            EndpointAttributes::BuildEndpointAttributesFromJson(
                R"({"authSchemes":[{"name":"sigv4"},{"name":"sigv4a","signingRegionSet":["*","x"]}]})")
                .authScheme.name);
  // The unsupported bearer entry does not displace the scheme already chosen, and the unknown foo
  // attribute does not stop backend from being read.
  const auto kept = EndpointAttributes::BuildEndpointAttributesFromJson(
      R"({"authSchemes":[{"name":"sigv4a"},{"name":"bearer"}],"backend":"b","foo":1})");
  EXPECT_EQ("AsymmetricSignatureV4", kept.authScheme.name);
  EXPECT_EQ("b", kept.backend);
  EXPECT_EQ(
      "", EndpointAttributes::BuildEndpointAttributesFromJson(R"({"authSchemes":[{"name":"none"}]})").authScheme.name);
  const auto scheme = EndpointAttributes::BuildEndpointAttributesFromJson(
      R"({"authSchemes":[{"name":"sigv4","signingName":"quarry","signingRegion":"us-west-2","disableDoubleEncoding":true}]})");
  EXPECT_EQ("quarry", scheme.authScheme.signingName.value());
  EXPECT_EQ("us-west-2", scheme.authScheme.signingRegion.value());
  // Fields missing from the JSON stay unset, which callers can tell apart from an empty value.
  EXPECT_FALSE(scheme.authScheme.signingRegionSet.has_value());

  Tav::Endpoint::TAVEndpoint endpoint;
  endpoint.SetURL("https://svc.us-east-1.corvane-cloud.com/");
  // The result is an optional error, so no value means success. The second call finds the prefix
  // in place and must not produce data.data. at the front.
  EXPECT_FALSE(endpoint.AddPrefixIfMissing("data.").has_value());
  EXPECT_FALSE(endpoint.AddPrefixIfMissing("data.").has_value());
  EXPECT_EQ("data.svc.us-east-1.corvane-cloud.com", endpoint.GetURI().GetAuthority());
  // An underscore is not valid in a host label, so the call returns an error, and the authority
  // checked below is still the one from before.
  const auto bad = endpoint.AddPrefixIfMissing("bad_");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(Tav::Client::CoreErrors::ENDPOINT_RESOLUTION_FAILURE, bad->GetErrorType());
  EXPECT_EQ("data.svc.us-east-1.corvane-cloud.com", endpoint.GetURI().GetAuthority());

  // Without a percent sign the text comes back unchanged, plus included; in a+%2B the plus turns
  // into a space. Invalid digits as in %zz are kept, a cut-off escape at the end is dropped, and
  // in %%41 the first percent sign stays while %41 becomes A.
  const std::pair<const char*, const char*> decodes[] = {{"a+b", "a+b"}, {"a+%2B", "a +"}, {"%zz", "%zz"},
                                                         {"x%", "x"},    {"%%41", "%A"},   {"%4", ""}};
  for (const auto& d : decodes) EXPECT_EQ(d.second, Tav::Endpoint::PercentDecode(d.first)) << d.first;
}

TEST(Endpoint, PartitionsTable) {
  const std::string blob = Tav::Endpoint::TAVPartitions::GetPartitionsBlob();
  // The string length leaves out the terminating null and the blob size counts it, hence the
  // difference of one in the next check.
  EXPECT_EQ(Tav::Endpoint::TAVPartitions::PartitionsBlobStrLen, blob.size());
  EXPECT_EQ(blob.size() + 1, Tav::Endpoint::TAVPartitions::PartitionsBlobSize);
  const Tav::Utils::Json::JsonValue json(blob);
  ASSERT_TRUE(json.WasParseSuccessful());
  EXPECT_EQ("1.1", json.View().GetString("version"));
  EXPECT_EQ(7u, json.View().GetArray("partitions").GetLength());
  EXPECT_TRUE(Tav::Endpoint::IsPartitionHost("quarry.us-east-1.corvane-cloud.com"));
  // A partition suffix needs a label in front of it and has to end the host, so neither the bare
  // suffix nor one followed by another domain is accepted.
  EXPECT_FALSE(Tav::Endpoint::IsPartitionHost("corvane-cloud.com"));
  EXPECT_FALSE(Tav::Endpoint::IsPartitionHost("quarry.corvane-cloud.com.evil.example"));
}

}  // namespace

// The object store's error marshalling: its own error names before the core's, and the region and
// host that a redirecting or refusing reply names in its headers or body.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <tav/cask/cask_client_error_marshaller.h>
#include <tav/cask/cask_error_marshaller.h>
#include <tav/cask/cask_errors.h>
#include <tav/core/utils/xml/xml_serializer.h>

namespace {

using Tav::Client::CaskErrorMarshaller;
using Tav::Client::CoreErrors;
using Tav::Client::TAVError;
using Tav::Utils::Xml::XmlDocument;

// One reply and what should be read from it. An empty region or endpoint means that no source
// supplied one.
struct Case {
  const char* name;
  // Header names are written in lower case. An empty map leaves the body as the only source.
  std::map<std::string, std::string> headers;
  const char* body;  // nullptr: no body
  const char* region;
  const char* endpoint;
};

TEST(CaskErrorMarshallerTest, RegionAndEndpointComeFromTheFirstSourceThatHasThem) {
  // The region can also be cut from the location host: in bkt.cask-eu-west-1.corvane-cloud.com the
  // label before the suffix gives eu-west-1, and cask-fips-us-east-2 gives us-east-2. A host
  // without the suffix, or with no label before it, still counts as the endpoint but yields no
  // region.
  const Case cases[] = {
      {"header beats body",
       {{"x-crv-bucket-region", "eu-west-1"}},
       "<Error><Code>PermanentRedirect</Code><Region>us-west-2</Region></Error>",
       "eu-west-1",
       ""},
      {"body region and endpoint",
       {},
       "<Error><Region>us-west-2</Region><Endpoint>https://b.cask-us-west-2.corvane-cloud.com/x</Endpoint></Error>",
       "us-west-2",
       "b.cask-us-west-2.corvane-cloud.com"},
      {"location label",
       {{"location", "https://bkt.cask-eu-west-1.corvane-cloud.com/key"}},
       nullptr,
       "eu-west-1",
       "bkt.cask-eu-west-1.corvane-cloud.com"},
      {"location fips label",
       {{"location", "https://bkt.cask-fips-us-east-2.corvane-cloud.com:443/"}},
       nullptr,
       "us-east-2",
       "bkt.cask-fips-us-east-2.corvane-cloud.com"},
      {"location without the suffix",
       {{"location", "https://elsewhere.example.net/k"}},
       nullptr,
       "",
       "elsewhere.example.net"},
      {"suffix at the start", {{"location", "https://.corvane-cloud.com/k"}}, nullptr, "", ".corvane-cloud.com"},
      {"location beats body endpoint",
       {{"location", "http://a.example/"}},
       "<Error><Endpoint>https://b.example/</Endpoint></Error>",
       "",
       "a.example"},
      {"nothing", {{"x-other", "1"}}, "<Error><Code>AccessDenied</Code></Error>", "", ""},
  };
  const CaskErrorMarshaller marshaller;
  for (const Case& c : cases) {
    // A new error of type UNKNOWN for each row, so nothing from an earlier reply remains and the
    // results rest on headers and body alone.
    TAVError<CoreErrors> error(CoreErrors::UNKNOWN, false);
    error.SetResponseHeaders(c.headers);
    // Rows without a body leave the error with no XML payload at all, a state both extractors have
    // to cope with.
    if (c.body != nullptr) error.SetXmlPayload(XmlDocument::CreateFromXmlString(c.body));
    EXPECT_EQ(marshaller.ExtractRegion(error), c.region) << c.name;
    EXPECT_EQ(marshaller.ExtractEndpoint(error), c.endpoint) << c.name;
  }
}

TEST(CaskErrorMarshallerTest, ServiceNamesFirstThenTheCoreTable) {
  // Fills the static core table that FindErrorByName falls back on, so it has to run before the
  // lookups of names the service does not define itself.
  Tav::Client::CoreErrorsMapper::InitCoreErrorsMapper();
  const CaskErrorMarshaller marshaller;
  // Service errors travel in the CoreErrors type, so the value is compared as an integer.
  EXPECT_EQ(static_cast<int>(marshaller.FindErrorByName("NoSuchKey").GetErrorType()), 133);
  EXPECT_FALSE(marshaller.FindErrorByName("NoSuchKey").ShouldRetry());
  EXPECT_EQ(static_cast<int>(marshaller.FindErrorByName("AccessDenied").GetErrorType()), 15);
  // An empty name still gets an error type of its own instead of failing the lookup.
  EXPECT_EQ(static_cast<int>(marshaller.FindErrorByName("").GetErrorType()), 100);
  // The checks above are non-fatal, so this cleanup is reached even when one of them fails.
  Tav::Client::CoreErrorsMapper::CleanupCoreErrorsMapper();
}

}  // namespace

namespace {

// The client's own marshaller passes a retry host on only under the configured endpoint or the
// partition of the configured region, and never for a reply that names plain http.
TEST(CaskErrorMarshallerTest, RetryHostsStayWithTheEndpointOrPartitionOverHttps) {
  // Hosts are matched by whole labels at the end of the name. With store.example configured,
  // bkt.store.example passes but notstore.example does not; corvane-cloud.com.example.net fails
  // because the partition's suffix is not at its end.
  struct Retry {
    const char* endpoint;
    // Selects the partition, not a single region: a client in eu-west-1 may be sent to eu-west-2,
    // whereas cn-north-1 accepts hosts under corvane-cloud.com.cn and refuses those under
    // corvane-cloud.com.
    const char* region;
    std::map<std::string, std::string> headers;
    const char* body;
    // Empty when the host is withheld, so the caller sees the same result as for a reply that
    // names no host.
    const char* expected;
  } cases[] = {
      {"",
       "eu-west-1",
       {{"location", "https://b.cask.eu-west-2.corvane-cloud.com/k"}},
       nullptr,
       "b.cask.eu-west-2.corvane-cloud.com"},
      {"",
       "eu-west-1",
       {{"location", "https://b.cask.dualstack.eu-west-1.api.corvane-cloud.com/k"}},
       nullptr,
       "b.cask.dualstack.eu-west-1.api.corvane-cloud.com"},
      {"", "eu-west-1", {{"location", "https://collector.example.net/k"}}, nullptr, ""},
      {"", "eu-west-1", {{"location", "https://corvane-cloud.com.example.net/"}}, nullptr, ""},
      {"", "eu-west-1", {{"location", "http://b.cask.eu-west-1.corvane-cloud.com/k"}}, nullptr, ""},
      {"",
       "cn-north-1",
       {{"location", "https://b.cask.cn-north-1.corvane-cloud.com.cn/"}},
       nullptr,
       "b.cask.cn-north-1.corvane-cloud.com.cn"},
      {"", "cn-north-1", {{"location", "https://b.cask.us-east-1.corvane-cloud.com/"}}, nullptr, ""},
      {"",
       "fips-us-east-2",
       {},
       "<Error><Endpoint>https://b.cask-fips.us-east-2.corvane-cloud.com</Endpoint></Error>",
       "b.cask-fips.us-east-2.corvane-cloud.com"},
      {"", "us-east-1", {}, "<Error><Endpoint>http://b.cask.us-east-1.corvane-cloud.com</Endpoint></Error>", ""},
      {"https://store.example:9443",
       "us-east-1",
       {{"location", "https://bkt.store.example/k"}},
       nullptr,
       "bkt.store.example"},
      {"store.example", "us-east-1", {{"location", "https://store.example/k"}}, nullptr, "store.example"},
      {"https://store.example", "us-east-1", {{"location", "https://notstore.example/k"}}, nullptr, ""},
      {"https://store.example",
       "us-east-1",
       {{"location", "https://b.cask.us-east-1.corvane-cloud.com/k"}},
       nullptr,
       "b.cask.us-east-1.corvane-cloud.com"},
  };
  for (const Retry& c : cases) {
    // Built per row, because the allowed endpoint and region are fixed at construction.
    const Tav::Cask::CaskClientErrorMarshaller marshaller(c.endpoint, c.region);
    TAVError<CoreErrors> error(CoreErrors::UNKNOWN, false);
    error.SetResponseHeaders(c.headers);
    if (c.body != nullptr) error.SetXmlPayload(XmlDocument::CreateFromXmlString(c.body));
    // An override widens the choice and does not replace the partition: the last row configures
    // store.example and still gets b.cask.us-east-1.corvane-cloud.com.
    EXPECT_EQ(marshaller.ExtractEndpoint(error), c.expected) << c.endpoint << " " << c.region;
  }
}

}  // namespace

// The object store's rule set branch by branch, with every parameter given by the caller: directory
// buckets, on-premises bucket aliases, access points, multi-region access points, object-sprocket
// access points and operations, on-premises access points, and the refusals with their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tav/cask/cask_endpoint_provider.h>

#include "support/sdk_scope.h"

namespace {

using Tav::Cask::Endpoint::CaskEndpointProvider;
using Tav::Endpoint::EndpointParameter;

// The suite is driven by a table: Cases() lists parameters with the expected outcome, and the
// single test passes each row to the provider directly. No client takes part and no request is
// sent, so the made-up host names in the rows need not exist.
class CaskEndpointRulesTest : public QuarryTest::SdkSuite {};

// Expected signing: signer, signing name, signing region (or region set for "sigv4a"), backend.
struct Signing {
  // Also decides how the row is read: null means that a refusal is expected, and then the other
  // three fields are not looked at.
  const char* signer;
  const char* name;
  // Holds a single region for most signers. For the asymmetric signer it is the region set, where
  // "*" in the multi-region row stands for every region.
  const char* region;
  // Empty for everything but directory buckets. It has to be an empty text and not null in a row
  // that resolves, because the test compares it.
  const char* backend;
};

struct Case {
  // Shown with each failure of the row, so it should single the row out among its neighbours.
  const char* title;
  // Holds only what the row sets. Whatever is left out falls to the rule set's own defaults, as
  // with UseLocusRegion, which a single access point row sets to false to bring out the region
  // mismatch.
  std::vector<EndpointParameter> parameters;
  const char* result;  // the URL, or the refusal's message when `signing.signer` is null
  Signing signing;
};

// The explicit std::string matters. A const char* converts to bool by a built-in conversion, which
// C++ prefers to the conversion to std::string, so a bare pointer could end up as the boolean true
// instead of the text.
EndpointParameter P(const char* name, const char* value) { return EndpointParameter(name, std::string(value)); }
// Separate from the text form so that P("UseFIPS", true) yields a boolean parameter. Both
// overloads match their argument exactly, which leaves no room for a conversion between them.
EndpointParameter P(const char* name, bool value) { return EndpointParameter(name, value); }

// Marks a row as a refusal. It goes with a message in the result field, never with a URL, since
// the null signer is what the test branches on.
const Signing kRefused = {nullptr, nullptr, nullptr, nullptr};

// The name packs several fields together. After "shop-" comes the hardware letter, here o, then
// the annex id op-0123456789abcd, twenty digits, the region part usw2x and the suffix. The
// expected host repeats the first two as hw-o-op-0123456789abcd.
const char kRackO[] = "shop-oop-0123456789abcd01234567890123456789usw2x--annex-cask";
// The same name with hardware letter e. Its host has just hw-e, without the annex id, although the
// id is still checked: the row with a dot inside it is refused.
const char kRackE[] = "shop-eop-0123456789abcd01234567890123456789usw2x--annex-cask";
const char kRackBeta[] = "shop-eop-0123456789abcd01234567890123456789betax--annex-cask";

// Builds the whole table anew on each call and returns it by value. Rows that differ in one
// parameter stand next to each other, so a failure points at the rule for that parameter; a new
// rule is best covered by a row that resolves and one that is refused.
std::vector<Case> Cases() {
  // Short forms for the two parameters that nearly every row has. Rows whose bucket is a resource
  // name or a constant call P directly.
  const auto R = [](const char* region) { return P("Region", region); };
  const auto B = [](const char* bucket) { return P("Bucket", bucket); };
  // The fields between the colons are partition, service, region, account and resource. Here they
  // are tav, cask, us-west-2, 123456789012 and accesspoint:reports, and the expected host joins
  // name and account as reports-123456789012. The refusal rows below spoil one field at a time.
  const std::string ap = "locus:tav:cask:us-west-2:123456789012:accesspoint:reports";
  // A row keeps its title and result as bare pointers, so these must point to literals or to
  // strings that outlive the function. Parameter values are under no such rule, because P copies
  // the text it gets from c_str() into a string at once.
  static std::string apText, mrap, sprocket, annexAp;
  apText = ap;
  // The region field between the two colons is empty, which makes this a multi-region name: the
  // host has no region and the signature covers the region set "*". The dot in mfzwi23gnjvgw.mrap
  // is allowed here, while an underscore, as in a_b, is refused.
  mrap = "locus:tav:cask::123456789012:accesspoint:mfzwi23gnjvgw.mrap";
  // Has the shape of an ordinary access point but another service name, and its own rules. An
  // empty region is an error here and not a multi-region name, and dual-stack is refused although
  // FIPS is accepted.
  sprocket = "locus:tav:cask-object-sprocket:us-west-2:123456789012:accesspoint:tidy";
  // The resource has four components: annex, the annex id, accesspoint and the name. The host puts
  // them in another order, shelf-123456789012.an-0123456789abcdef0. Rows below cut the resource
  // short, add a fifth component or change the third, and each gets its own message.
  annexAp = "locus:tav:cask-annex:us-west-2:123456789012:annex:an-0123456789abcdef0:accesspoint:shelf";
  // For directory buckets, whose names carry the zone: d--usw2-az10--x-cask gives the host part
  // caskexpress-usw2-az10. With a custom endpoint the bucket goes in front of a host name such as
  // localhost, but into the path after an IP address.
  const Signing ex = {"CaskExpressSigner", "caskexpress", "us-west-2", "CaskExpress"};
  // Used when session authentication is switched off and for the control endpoint, where the
  // bucket moves into the path. Only the signer changes; the signing name and the backend stay
  // those of a directory bucket.
  const Signing exPlain = {"SignatureV4", "caskexpress", "us-west-2", "CaskExpress"};
  // FIPS, dual-stack and a custom endpoint change the host of an access point but not how the
  // request is signed, so all three rows share this value.
  const Signing apSign = {"SignatureV4", "cask", "us-west-2", ""};
  const Signing sprocketSign = {"SignatureV4", "cask-object-sprocket", "us-west-2", ""};
  // Shared by the on-premises access points. The bucket aliases sign under the same service name
  // but spell it out in their own rows.
  const Signing annexSign = {"SignatureV4", "cask-annex", "us-west-2", ""};
  // The order follows the precedence of the rules. The first group fails whatever the bucket is:
  // "bkt" would resolve by itself, yet Accelerate with FIPS is refused. Next come ordinary
  // buckets, where FIPS with dual-stack yields cask-fips.dualstack in the host, and then the
  // special names. A name that only resembles one falls back to the ordinary rule:
  // short--annex-cask has the suffix but not the length, so it becomes a plain host prefix.
  return {
      // ---- conflicts before any bucket rule
      {"no region", {B("bkt")}, "A region must be set when sending requests to Cask.", kRefused},
      {"accelerate with fips",
       {R("us-west-2"), B("bkt"), P("Accelerate", true), P("UseFIPS", true)},
       "Accelerate cannot be used with FIPS",
       kRefused},
      {"custom endpoint with fips",
       {R("us-west-2"), B("bkt"), P("Endpoint", "https://h.example"), P("UseFIPS", true)},
       "A custom endpoint cannot be combined with FIPS",
       kRefused},
      {"custom endpoint with accelerate",
       {R("us-west-2"), B("bkt"), P("Endpoint", "https://h.example"), P("Accelerate", true)},
       "A custom endpoint cannot be combined with Cask Accelerate",
       kRefused},
      {"bad custom endpoint",
       {R("us-west-2"), B("bkt"), P("Endpoint", "ftp://h.example")},
       "Custom endpoint `ftp://h.example` was not a valid URI",
       kRefused},
      {"region not a DNS name", {R("us west"), B("bkt")}, "Invalid region: region was not a valid DNS name.", kRefused},
      {"accelerate in the cn partition",
       {R("cn-north-1"), B("bkt"), P("Accelerate", true)},
       "Cask Accelerate cannot be used in this region",
       kRefused},
      // ---- ordinary buckets
      {"fips and dual-stack",
       {R("us-west-2"), B("bkt"), P("UseFIPS", true), P("UseDualStack", true)},
       "https://bkt.cask-fips.dualstack.us-west-2.corvane-cloud.com",
       {"SignatureV4", "cask", "us-west-2", ""}},
      {"accelerate",
       {R("us-west-2"), B("bkt"), P("Accelerate", true)},
       "https://bkt.cask-accelerate.corvane-cloud.com",
       {"SignatureV4", "cask", "us-west-2", ""}},
      {"dual-stack accelerate",
       {R("us-west-2"), B("bkt"), P("Accelerate", true), P("UseDualStack", true)},
       "https://bkt.cask-accelerate.dualstack.corvane-cloud.com",
       {"SignatureV4", "cask", "us-west-2", ""}},
      {"key and prefix change nothing",
       {R("us-west-2"), B("bkt"), P("Key", "k/x"), P("Prefix", "p")},
       "https://bkt.cask.us-west-2.corvane-cloud.com",
       {"SignatureV4", "cask", "us-west-2", ""}},
      {"plain-http custom endpoint keeps a dotted bucket in the host",
       {R("us-west-2"), B("a.b"), P("Endpoint", "http://store.local:9000")},
       "http://a.b.store.local:9000",
       {"SignatureV4", "cask", "us-west-2", ""}},
      {"path-style custom endpoint",
       {R("us-west-2"), B("bkt"), P("ForcePathStyle", true), P("Endpoint", "https://h.example/base")},
       "https://h.example/base/bkt",
       {"SignatureV4", "cask", "us-west-2", ""}},
      {"path-style resource name",
       {R("us-west-2"), P("Bucket", apText.c_str()), P("ForcePathStyle", true)},
       "Path-style addressing cannot be used with LOCUS buckets",
       kRefused},
      // ---- directory buckets
      {"zone id of nine characters",
       {R("us-west-2"), B("d--usw2-az10--x-cask")},
       "https://d--usw2-az10--x-cask.caskexpress-usw2-az10.us-west-2.caskexpress.corvane-cloud.com",
       ex},
      {"fips zone",
       {R("us-west-2"), B("d--usw2-az1--x-cask"), P("UseFIPS", true)},
       "https://d--usw2-az1--x-cask.caskexpress-fips-usw2-az1.us-west-2.caskexpress.corvane-cloud.com",
       ex},
      {"express custom endpoint",
       {R("us-west-2"), B("d--usw2-az1--x-cask"), P("Endpoint", "http://localhost:8080")},
       "http://d--usw2-az1--x-cask.localhost:8080",
       ex},
      {"express IP endpoint",
       {R("us-west-2"), B("d--usw2-az1--x-cask"), P("Endpoint", "http://127.0.0.1:8080")},
       "http://127.0.0.1:8080/d--usw2-az1--x-cask",
       ex},
      {"express session auth off",
       {R("us-west-2"), B("d--usw2-az1--x-cask"), P("DisableCaskExpressSessionAuth", true)},
       "https://d--usw2-az1--x-cask.caskexpress-usw2-az1.us-west-2.caskexpress.corvane-cloud.com",
       exPlain},
      {"express control with a bucket",
       {R("us-west-2"), B("d--usw2-az1--x-cask"), P("UseCaskExpressControlEndpoint", true)},
       "https://caskexpress-control.us-west-2.caskexpress.corvane-cloud.com/d--usw2-az1--x-cask",
       exPlain},
      {"express control without a bucket",
       {R("us-west-2"), P("UseCaskExpressControlEndpoint", true), P("UseFIPS", true)},
       "https://caskexpress-control-fips.us-west-2.caskexpress.corvane-cloud.com",
       exPlain},
      {"express dual-stack",
       {R("us-west-2"), B("d--usw2-az1--x-cask"), P("UseDualStack", true)},
       "CaskExpress does not support Dual-stack.",
       kRefused},
      {"express accelerate",
       {R("us-west-2"), B("d--usw2-az1--x-cask"), P("Accelerate", true)},
       "CaskExpress does not support Cask Accelerate.",
       kRefused},
      {"express without a zone",
       {R("us-west-2"), B("plain--x-cask")},
       "Unrecognized CaskExpress bucket name format.",
       kRefused},
      // ---- on-premises bucket aliases
      {"rack alias, hardware o",
       {R("us-west-2"), P("Bucket", kRackO)},
       "https://shop-oop-0123456789abcd01234567890123456789usw2x--annex-cask.hw-o-op-0123456789abcd.cask-annex."
       "us-west-2.corvane-cloud.com",
       {"SignatureV4", "cask-annex", "us-west-2", ""}},
      {"rack alias, hardware e",
       {R("us-west-2"), P("Bucket", kRackE)},
       "https://shop-eop-0123456789abcd01234567890123456789usw2x--annex-cask.hw-e.cask-annex.us-west-2."
       "corvane-cloud.com",
       {"SignatureV4", "cask-annex", "us-west-2", ""}},
      {"rack alias, beta with an endpoint",
       {R("us-west-2"), P("Bucket", kRackBeta), P("Endpoint", "http://rack.example:81")},
       "https://shop-eop-0123456789abcd01234567890123456789betax--annex-cask.hw-e.rack.example:81",
       {"SignatureV4", "cask-annex", "us-west-2", ""}},
      {"rack alias, beta needs an endpoint",
       {R("us-west-2"), P("Bucket", kRackBeta)},
       "Expected a endpoint to be specified but no endpoint was found",
       kRefused},
      {"rack alias, unknown hardware",
       {R("us-west-2"), P("Bucket", "shop-xop-0123456789abcd01234567890123456789usw2x--annex-cask")},
       "Unrecognized hardware type: \"Expected hardware type o or e but got x\"",
       kRefused},
      {"rack alias, bad annex id",
       {R("us-west-2"), P("Bucket", "shop-eop-0123456789ab.d01234567890123456789usw2x--annex-cask")},
       "Invalid LOCUS: The annex Id must only contain a-z, A-Z, 0-9 and `-`.",
       kRefused},
      {"too short for a rack alias",
       {R("us-west-2"), P("Bucket", "short--annex-cask")},
       "https://short--annex-cask.cask.us-west-2.corvane-cloud.com",
       {"SignatureV4", "cask", "us-west-2", ""}},
      // ---- access points
      {"access point",
       {R("us-west-2"), P("Bucket", apText.c_str())},
       "https://reports-123456789012.cask-accesspoint.us-west-2.corvane-cloud.com",
       apSign},
      {"access point, fips and dual-stack",
       {R("us-west-2"), P("Bucket", apText.c_str()), P("UseFIPS", true), P("UseDualStack", true)},
       "https://reports-123456789012.cask-accesspoint-fips.dualstack.us-west-2.corvane-cloud.com",
       apSign},
      {"access point, custom endpoint",
       {R("us-west-2"), P("Bucket", apText.c_str()), P("Endpoint", "https://ap.example")},
       "https://reports-123456789012.ap.example",
       apSign},
      {"access point, accelerate",
       {R("us-west-2"), P("Bucket", apText.c_str()), P("Accelerate", true)},
       "Access Points do not support Cask Accelerate",
       kRefused},
      {"access point, region mismatch",
       {R("eu-west-1"), P("Bucket", apText.c_str()), P("UseLocusRegion", false)},
       "Invalid configuration: region from LOCUS `us-west-2` does not match client region `eu-west-1` and "
       "UseLocusRegion is `false`",
       kRefused},
      {"access point, other partition",
       {R("cn-north-1"), P("Bucket", apText.c_str())},
       "Client was configured for partition `tav-cn` but LOCUS (`locus:tav:cask:us-west-2:123456789012:accesspoint:"
       "reports`) has `tav`",
       kRefused},
      {"access point, disabled",
       {R("us-west-2"), P("Bucket", apText.c_str()), P("DisableAccessPoints", true)},
       "Access points are not supported for this operation",
       kRefused},
      {"access point, two components",
       {R("us-west-2"), P("Bucket", "locus:tav:cask:us-west-2:123456789012:accesspoint:reports:extra")},
       "Invalid LOCUS: The LOCUS may only contain a single resource component after `accesspoint`.",
       kRefused},
      {"access point, other service",
       {R("us-west-2"), P("Bucket", "locus:tav:quarry:us-west-2:123456789012:accesspoint:r")},
       "Invalid LOCUS: The LOCUS was not for the Cask service, found: quarry",
       kRefused},
      {"access point, bad account",
       {R("us-west-2"), P("Bucket", "locus:tav:cask:us-west-2:12_34:accesspoint:r")},
       "Invalid LOCUS: The account id may only contain a-z, A-Z, 0-9 and `-`. Found: `12_34`",
       kRefused},
      {"access point, bad name",
       {R("us-west-2"), P("Bucket", "locus:tav:cask:us-west-2:123456789012:accesspoint:r_1")},
       "Invalid LOCUS: The access point name may only contain a-z, A-Z, 0-9 and `-`. Found: `r_1`",
       kRefused},
      {"access point, no name",
       {R("us-west-2"), P("Bucket", "locus:tav:cask:us-west-2:123456789012:accesspoint")},
       "Invalid LOCUS: Expected a resource of the format `accesspoint:<accesspoint name>` but no name was provided",
       kRefused},
      {"unrecognised type",
       {R("us-west-2"), P("Bucket", "locus:tav:cask:us-west-2:123456789012:table:t")},
       "Invalid LOCUS: Unrecognized format: locus:tav:cask:us-west-2:123456789012:table:t (type: table)",
       kRefused},
      // ---- multi-region access points
      {"mrap",
       {R("us-west-2"), P("Bucket", mrap.c_str())},
       "https://mfzwi23gnjvgw.mrap.accesspoint.cask-global.corvane-cloud.com",
       {"AsymmetricSignatureV4", "cask", "*", ""}},
      {"mrap disabled",
       {R("us-west-2"), P("Bucket", mrap.c_str()), P("DisableMultiRegionAccessPoints", true)},
       "Invalid configuration: Multi-Region Access Point LOCUSs are disabled.",
       kRefused},
      {"mrap with fips",
       {R("us-west-2"), P("Bucket", mrap.c_str()), P("UseFIPS", true)},
       "Cask MRAP does not support FIPS",
       kRefused},
      {"mrap with dual-stack",
       {R("us-west-2"), P("Bucket", mrap.c_str()), P("UseDualStack", true)},
       "Cask MRAP does not support dual-stack",
       kRefused},
      {"mrap in another partition",
       {R("cn-north-1"), P("Bucket", mrap.c_str())},
       "Client was configured for partition `tav-cn` but bucket referred to partition `tav`",
       kRefused},
      {"mrap with a bad name",
       {R("us-west-2"), P("Bucket", "locus:tav:cask::123456789012:accesspoint:a_b")},
       "Invalid Access Point Name",
       kRefused},
      // ---- object sprocket
      {"object sprocket access point",
       {R("us-west-2"), P("Bucket", sprocket.c_str())},
       "https://tidy-123456789012.cask-object-sprocket.us-west-2.corvane-cloud.com",
       sprocketSign},
      {"object sprocket fips",
       {R("us-west-2"), P("Bucket", sprocket.c_str()), P("UseFIPS", true)},
       "https://tidy-123456789012.cask-object-sprocket-fips.us-west-2.corvane-cloud.com",
       sprocketSign},
      {"object sprocket dual-stack",
       {R("us-west-2"), P("Bucket", sprocket.c_str()), P("UseDualStack", true)},
       "Cask Object Sprocket does not support Dual-stack",
       kRefused},
      {"object sprocket without region",
       {R("us-west-2"), P("Bucket", "locus:tav:cask-object-sprocket::123456789012:accesspoint:tidy")},
       "Invalid LOCUS: bucket LOCUS is missing a region",
       kRefused},
      {"object sprocket without account",
       {R("us-west-2"), P("Bucket", "locus:tav:cask-object-sprocket:us-west-2::accesspoint:tidy")},
       "Invalid LOCUS: Missing account id",
       kRefused},
      {"object sprocket, other type",
       {R("us-west-2"), P("Bucket", "locus:tav:cask-object-sprocket:us-west-2:123456789012:bucket:tidy")},
       "Invalid LOCUS: Object Sprocket LOCUSs only support `accesspoint` locus types, but found: `bucket`",
       kRefused},
      {"object sprocket operation",
       {R("us-west-2"), P("UseObjectSprocketEndpoint", true)},
       "https://cask-object-sprocket.us-west-2.corvane-cloud.com",
       {"SignatureV4", "cask-object-sprocket", "us-west-2", ""}},
      {"object sprocket operation, custom endpoint",
       {R("us-west-2"), P("UseObjectSprocketEndpoint", true), P("Endpoint", "https://sp.example/x")},
       "https://sp.example/x",
       {"SignatureV4", "cask-object-sprocket", "us-west-2", ""}},
      {"object sprocket operation, accelerate",
       {R("us-west-2"), P("UseObjectSprocketEndpoint", true), P("Accelerate", true)},
       "Cask Object Sprocket does not support Cask Accelerate",
       kRefused},
      // ---- on-premises access points
      {"annex access point",
       {R("us-west-2"), P("Bucket", annexAp.c_str())},
       "https://shelf-123456789012.an-0123456789abcdef0.cask-annex.us-west-2.corvane-cloud.com",
       annexSign},
      {"annex access point, custom endpoint",
       {R("us-west-2"), P("Bucket", annexAp.c_str()), P("Endpoint", "http://rack.example:81")},
       "https://shelf-123456789012.an-0123456789abcdef0.rack.example:81",
       annexSign},
      {"annex access point, fips",
       {R("us-west-2"), P("Bucket", annexAp.c_str()), P("UseFIPS", true)},
       "Cask Annex does not support FIPS",
       kRefused},
      {"annex access point, sub resources",
       {R("us-west-2"), P("Bucket", "locus:tav:cask-annex:us-west-2:123456789012:annex:an-1:accesspoint:shelf:more")},
       "Invalid Locus: Annex Access Point LOCUS contains sub resources",
       kRefused},
      {"annex access point, bad annex id",
       {R("us-west-2"), P("Bucket", "locus:tav:cask-annex:us-west-2:123456789012:annex:an_1:accesspoint:shelf")},
       "Invalid LOCUS: The annex Id may only contain a-z, A-Z, 0-9 and `-`. Found: `an_1`",
       kRefused},
      {"annex access point, three components",
       {R("us-west-2"), P("Bucket", "locus:tav:cask-annex:us-west-2:123456789012:annex:an-1")},
       "Invalid LOCUS: Expected a 4-component resource",
       kRefused},
      {"annex access point, wrong annex type",
       {R("us-west-2"), P("Bucket", "locus:tav:cask-annex:us-west-2:123456789012:annex:an-1:bucket:shelf")},
       "Expected an annex type `accesspoint`, found bucket",
       kRefused},
      {"annex access point, no name",
       {R("us-west-2"), P("Bucket", "locus:tav:cask-annex:us-west-2:123456789012:annex:an-1:accesspoint")},
       "Invalid LOCUS: expected an access point name",
       kRefused},
  };
}

TEST_F(CaskEndpointRulesTest, BranchesAndMessages) {
  // One provider serves all rows, so a row that passes alone but fails here would mean that a
  // resolution depends on the ones before it.
  CaskEndpointProvider provider;
  // The loop keeps the returned table alive until it ends, so the reference c stays valid in every
  // pass.
  for (const Case& c : Cases()) {
    // Adds the title to any failure reported until the end of this pass, including those followed
    // by continue.
    SCOPED_TRACE(c.title);
    const auto resolved = provider.ResolveEndpoint(c.parameters);
    if (c.signing.signer == nullptr) {
      // Reports the URL that came back where a refusal was expected, then goes on with the next
      // row. An ASSERT would leave the test and hide the results of the rows after it.
      if (resolved.IsSuccess()) {
        ADD_FAILURE() << resolved.GetResult().GetURL();
        continue;
      }
      // The whole message is compared, including the values quoted from the input such as the
      // account `12_34`, so a change of wording in the rules has to be matched in the table.
      EXPECT_EQ(resolved.GetError().GetMessage(), c.result);
      continue;
    }
    // Checked before GetResult is used, and the refusal's message is reported, which usually names
    // the rule that was hit by mistake.
    if (!resolved.IsSuccess()) {
      ADD_FAILURE() << resolved.GetError().GetMessage();
      continue;
    }
    EXPECT_EQ(resolved.GetResult().GetURL(), c.result);
    // This one does end the test, because the next line dereferences the optional and that is
    // undefined when it is empty.
    ASSERT_TRUE(resolved.GetResult().GetAttributes().has_value());
    const auto& attributes = *resolved.GetResult().GetAttributes();
    EXPECT_EQ(attributes.authScheme.GetName(), c.signing.signer);
    // A missing name turns into an empty text, so it shows up as an ordinary mismatch with the
    // expected name.
    EXPECT_EQ(attributes.authScheme.GetSigningName().value_or(""), c.signing.name);
    // The asymmetric signer covers a set of regions and the others a single one, so the expected
    // region is compared with whichever of the two applies. In the multi-region row that is "*"
    // from the set.
    const auto& region = attributes.authScheme.GetName() == "AsymmetricSignatureV4"
                             ? attributes.authScheme.GetSigningRegionSet()
                             : attributes.authScheme.GetSigningRegion();
    EXPECT_EQ(region.value_or(""), c.signing.region);
    EXPECT_EQ(attributes.backend, c.signing.backend);
    // Required of every row that resolves, whatever its signer. With false as the fallback, an
    // endpoint that leaves the flag out fails just like one that sets it to false. Encoding the
    // path a second time for signing would give another signature for keys with escaped
    // characters, such as a space sent as %20.
    EXPECT_TRUE(attributes.authScheme.GetDisableDoubleEncoding().value_or(false));
  }
}

}  // namespace

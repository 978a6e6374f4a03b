// The token service's generated model: form-encoded request bodies byte for byte, the two request
// headers, and results read from XML replies (where the result element is looked for, unescaping,
// numbers and dates, first-of-a-name, missing elements) with the shapes' query writers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <tav/core/http/uri.h>
#include <tav/core/utils/date_time.h>
#include <tav/pylon/model/model.h>
#include <tav/pylon/pylon_field_list.h>

namespace {

using namespace Tav::Pylon::Model;

// Builds the input of the result constructors straight from XML text, with no headers and status
// OK, so these tests need neither a client nor a server.
Tav::TavServiceResult<Tav::Utils::Xml::XmlDocument> Reply(const std::string& xml) {
  return Tav::TavServiceResult<Tav::Utils::Xml::XmlDocument>(Tav::Utils::Xml::XmlDocument::CreateFromXmlString(xml), {},
                                                             Tav::Http::HttpResponseCode::OK);
}

const char kAssertion[] = "PHNhbWw+dGVzdC8/Pz0=";  // base64 with "+", "/" and "="

// Compares whole bodies, so an extra, lost or reordered field fails as clearly as a wrong value.
// The SAML row calls its setters in an order unlike that of the expected body, which shows that
// the field order is fixed by the request and not by the caller.
TEST(PylonRequestTest, BodiesAreTheOperationPairTheSetFieldsInOrderAndTheVersion) {
  // List elements are numbered from 1. In the tags row the second tag has nothing set and writes
  // nothing, yet the third is still number 3. An empty string and a zero count as set and are
  // sent, giving "RoleSessionName=" and "DurationSeconds=0", whereas an empty list leaves no
  // trace. Escaping works on bytes: the accented letter is two bytes in UTF-8 and becomes %C3%A9.
  const struct {
    const char* what;
    std::string body;
    const char* expected;
  } cases[] = {
      {"SAML, every member",
       AssumeRoleWithSAMLRequest()
           .WithDurationSeconds(3600)
           .WithPolicy("{\"a\": 1}")
           .AddPolicyLocuss(PolicyDescriptorType().WithLocus("locus:policy/d1"))
           .AddPolicyLocuss(PolicyDescriptorType().WithLocus("locus:policy/d2"))
           .WithSAMLAssertion(kAssertion)
           .WithPrincipalLocus("locus:idp/corp")
           .WithRoleLocus("locus:role/r")
           .SerializePayload(),
       "Action=AssumeRoleWithSAML&RoleLocus=locus%3Arole%2Fr&PrincipalLocus=locus%3Aidp%2Fcorp&"
       "SAMLAssertion=PHNhbWw%2BdGVzdC8%2FPz0%3D&PolicyLocuss.member.1.locus=locus%3Apolicy%2Fd1&"
       "PolicyLocuss.member.2.locus=locus%3Apolicy%2Fd2&Policy=%7B%22a%22%3A%201%7D&DurationSeconds=3600&"
       "Version=2011-06-15"},
      {"web identity",
       AssumeRoleWithWebIdentityRequest()
           .WithRoleLocus("r")
           .WithRoleSessionName("s")
           .WithWebIdentityToken("eyJ.a-b_c~d")
           .WithProviderId("idp.example")
           .SerializePayload(),
       "Action=AssumeRoleWithWebIdentity&RoleLocus=r&RoleSessionName=s&WebIdentityToken=eyJ.a-b_c~d&"
       "ProviderId=idp.example&Version=2011-06-15"},
      {"duration only", GetSessionTokenRequest().WithDurationSeconds(900).SerializePayload(),
       "Action=GetSessionToken&DurationSeconds=900&Version=2011-06-15"},
      {"no members", GetCallerIdentityRequest().SerializePayload(), "Action=GetCallerIdentity&Version=2011-06-15"},
      {"provided context",
       AssumeRoleRequest()
           .WithRoleLocus("r")
           .WithRoleSessionName("s")
           .AddProvidedContexts(ProvidedContext().WithProviderLocus("p").WithContextAssertion("c"))
           .SerializePayload(),
       "Action=AssumeRole&RoleLocus=r&RoleSessionName=s&ProvidedContexts.member.1.ProviderLocus=p&"
       "ProvidedContexts.member.1.ContextAssertion=c&Version=2011-06-15"},
      {"empty string, zero duration, empty list",
       AssumeRoleRequest()
           .WithRoleSessionName("")
           .WithDurationSeconds(0)
           .WithTags({})
           .WithTransitiveTagKeys({"a b", "c"})
           .SerializePayload(),
       "Action=AssumeRole&RoleSessionName=&DurationSeconds=0&TransitiveTagKeys.member.1=a%20b&"
       "TransitiveTagKeys.member.2=c&Version=2011-06-15"},
      {"negative duration", GetSessionTokenRequest().WithDurationSeconds(-5).SerializePayload(),
       "Action=GetSessionToken&DurationSeconds=-5&Version=2011-06-15"},
      {"tags: a missing value, an empty element keeps its number",
       AssumeRoleRequest()
           .AddTags(Tag().WithKey("k1"))
           .AddTags(Tag())
           .AddTags(Tag().WithKey("k3").WithValue("x3"))
           .SerializePayload(),
       "Action=AssumeRole&Tags.member.1.Key=k1&Tags.member.3.Key=k3&Tags.member.3.Value=x3&Version=2011-06-15"},
      {"federation: Policy before the list",
       GetFederationTokenRequest()
           .WithName("n")
           .WithPolicy("p")
           .AddPolicyLocuss(PolicyDescriptorType().WithLocus("d"))
           .SerializePayload(),
       "Action=GetFederationToken&Name=n&Policy=p&PolicyLocuss.member.1.locus=d&Version=2011-06-15"},
      {"UTF-8, ampersand and equals sign",
       DecodeAuthorizationMessageRequest().WithEncodedMessage("caf\xC3\xA9&x=y").SerializePayload(),
       "Action=DecodeAuthorizationMessage&EncodedMessage=caf%C3%A9%26x%3Dy&Version=2011-06-15"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the rows share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.body, c.expected);
  }
}

TEST(PylonRequestTest, HeadersAndPresignedQueryCarryTheFormAndTheVersion) {
  // Being const, the request can be asked for headers, query and body without being altered.
  const AssumeRoleRequest request = AssumeRoleRequest().WithRoleLocus("r");
  const Tav::Http::HeaderValueCollection headers = request.GetHeaders();
  // Comparing the whole collection also rules out further headers. The extra parentheses keep the
  // macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(headers, (Tav::Http::HeaderValueCollection{{"content-type", "application/x-www-form-urlencoded"},
                                                       {"x-crv-api-version", "2011-06-15"}}));
  EXPECT_STREQ(request.GetServiceRequestName(), "AssumeRole");

  // Starts without a query, so what is found afterwards was added by the request alone.
  Tav::Http::URI uri("https://pylon.corvane-cloud.com/");
  request.PutToPresignedUrl(uri);
  // The returned text includes the leading "?", followed by the same pairs that would form the
  // body.
  EXPECT_EQ(uri.GetQueryString(), "?Action=AssumeRole&RoleLocus=r&Version=2011-06-15");
  // Serialising changes nothing: the same text again.
  EXPECT_EQ(request.SerializePayload(), request.SerializePayload());
}

// The operations that hand out keys and session tokens, or take an assertion or a web identity token,
// keep both bodies out of the HTTP trace; the others do not.
TEST(PylonRequestTest, CredentialOperationsAreSensitive) {
  // Filled in the order of the PYLON_REQUESTS list, so the expected names below have to follow
  // that order too.
  std::vector<std::string> sensitive;
// Asks a default-constructed request, which shows that the answer does not depend on a field being
// set. The macro argument serves twice, pasted into the type name and turned into the string that
// is collected.
#define PYLON_COLLECT_SENSITIVE(Name) \
  if (Name##Request().HasSensitiveBody()) sensitive.push_back(#Name);
  // An operation added to the list is checked without further work here. If its bodies are
  // sensitive, its name must also be added to the expected vector.
  PYLON_REQUESTS(PYLON_COLLECT_SENSITIVE)
#undef PYLON_COLLECT_SENSITIVE
  EXPECT_EQ(sensitive, (std::vector<std::string>{"AssumeRole", "AssumeRoleWithSAML", "AssumeRoleWithWebIdentity",
                                                 "GetFederationToken", "GetSessionToken"}));
}

// Covers the places a result can be read from: inside a response wrapper, as the root itself, in a
// wrapper that lacks it, and in an empty document. The request id is looked for beside the result
// element or inside a root that is the result.
TEST(PylonResultTest, TheResultElementIsTheRootOrItsFirstChildOfThatName) {
  const AssumeRoleResult wrapped(
      Reply("<AssumeRoleResponse xmlns=\"https://pylon.corvane-cloud.com/doc/2011-06-15/\">"
            "<AssumeRoleResult>"
            "<Credentials><AccessKeyId>AKID</AccessKeyId><SecretAccessKey>se&amp;cret</SecretAccessKey>"
            "<SessionToken>tok</SessionToken><Expiration> 2024-05-01T12:00:00Z </Expiration></Credentials>"
            "<Credentials><AccessKeyId>SECOND</AccessKeyId></Credentials>"
            "<AssumedRoleUser><AssumedRoleId>ARO:s</AssumedRoleId><Locus>locus:role/r/s</Locus></AssumedRoleUser>"
            "<PackedPolicySize> 6 </PackedPolicySize><SourceIdentity>&amp;lt;me&gt;</SourceIdentity>"
            "</AssumeRoleResult>"
            "<ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata></AssumeRoleResponse>"));
  const Credentials& credentials = wrapped.GetCredentials();
  EXPECT_EQ(credentials.GetAccessKeyId(), "AKID");  // the first Credentials element only
  EXPECT_EQ(credentials.GetSecretAccessKey(), "se&cret");
  EXPECT_EQ(credentials.GetSessionToken(), "tok");
  // The spaces around the date in the reply must not disturb parsing, and the same goes for the
  // number two checks below.
  EXPECT_EQ(credentials.GetExpiration().ToGmtString(Tav::Utils::DateFormat::ISO_8601), "2024-05-01T12:00:00Z");
  EXPECT_EQ(wrapped.GetAssumedRoleUser().GetLocus(), "locus:role/r/s");
  EXPECT_EQ(wrapped.GetPackedPolicySize(), 6);
  // Traced: "&amp;lt;me&gt;" has no "&lt;" in it at first, so "&gt;" becomes ">" and "&amp;" then
  // becomes "&", giving "&lt;me>". Decoding "&amp;" first would unescape twice and give "<me>".
  EXPECT_EQ(wrapped.GetSourceIdentity(), "&lt;me>");  // "&amp;" is decoded after "&lt;"
  EXPECT_EQ(wrapped.GetResponseMetadata().GetRequestId(), "req-1");

  // No wrapper here: the root is the result element, and the metadata is read as its child.
  const GetCallerIdentityResult bare(
      Reply("<GetCallerIdentityResult><UserId>u</UserId><Account>123</Account><Locus>a</Locus>"
            "<ResponseMetadata><RequestId>req-2</RequestId></ResponseMetadata></GetCallerIdentityResult>"));
  EXPECT_EQ(bare.GetUserId(), "u");
  EXPECT_EQ(bare.GetAccount(), "123");
  EXPECT_EQ(bare.GetResponseMetadata().GetRequestId(), "req-2");

  // A wrapper without the result element: defaults, but the metadata is read.
  const AssumeRoleWithSAMLResult other(
      Reply("<R><Other/><ResponseMetadata><RequestId>req-3</RequestId></ResponseMetadata></R>"));
  EXPECT_FALSE(other.GetCredentials().AccessKeyIdHasBeenSet());
  EXPECT_EQ(other.GetPackedPolicySize(), 0);
  EXPECT_EQ(other.GetResponseMetadata().GetRequestId(), "req-3");

  // An empty document leaves everything at its defaults.
  const GetSessionTokenResult empty(Tav::TavServiceResult<Tav::Utils::Xml::XmlDocument>{});
  // A service result built from nothing holds an empty document, and reading it must neither fail
  // nor mark a field as set.
  EXPECT_FALSE(empty.GetCredentials().SessionTokenHasBeenSet());
  EXPECT_TRUE(empty.GetResponseMetadata().GetRequestId().empty());
}

// Element names must match to the letter, while the text inside is read with tolerance: content
// that does not parse gives a default or an invalid date, not an error.
TEST(PylonResultTest, FieldsAreMatchedExactlyAndReadLeniently) {
  // The number is read from the front after blanks, and what follows is ignored, so "6abc" gives
  // 6; with no leading digits, as in "abc", the value is 0.
  const struct {
    const char* size;
    int expected;
  } sizes[] = {{"6", 6}, {" 6 ", 6}, {"6abc", 6}, {"abc", 0}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.size);
    const GetFederationTokenResult result(Reply(std::string("<GetFederationTokenResult><PackedPolicySize>") + s.size +
                                                "</PackedPolicySize></GetFederationTokenResult>"));
    EXPECT_EQ(result.GetPackedPolicySize(), s.expected);
  }

  const GetSessionTokenResult partial(
      Reply("<GetSessionTokenResponse><GetSessionTokenResult><credentials><AccessKeyId>x</AccessKeyId></credentials>"
            "</GetSessionTokenResult></GetSessionTokenResponse>"));
  EXPECT_FALSE(partial.GetCredentials().AccessKeyIdHasBeenSet());  // names are case-sensitive

  // The fields of a shape are tracked one by one, so a reply with just some of them leaves the
  // others unset and empty.
  const GetSessionTokenResult onlyToken(
      Reply("<GetSessionTokenResult><Credentials><SessionToken>t</SessionToken>"
            "<Expiration>not a date</Expiration></Credentials></GetSessionTokenResult>"));
  EXPECT_FALSE(onlyToken.GetCredentials().AccessKeyIdHasBeenSet());
  EXPECT_TRUE(onlyToken.GetCredentials().GetAccessKeyId().empty());
  EXPECT_TRUE(onlyToken.GetCredentials().SessionTokenHasBeenSet());
  EXPECT_TRUE(onlyToken.GetCredentials().ExpirationHasBeenSet());  // set, although it does not parse
  // Being set says that the element was present, not that its text was a date, so code using the
  // expiration needs this second check.
  EXPECT_FALSE(onlyToken.GetCredentials().GetExpiration().WasParseSuccessful());
}

// Calls the writers directly, without a request around them, to pin how names are put together and
// which fields are left out.
TEST(PylonShapeTest, WritersEmitTheSetFieldsUnderTheirPrefix) {
  Credentials credentials;
  credentials.SetAccessKeyId("AK");
  credentials.SetExpiration(Tav::Utils::DateTime("2024-05-01T12:00:00Z", Tav::Utils::DateFormat::ISO_8601));
  std::ostringstream single;
  // Each pair ends with "&", including the last, so that writers can follow one another and a
  // request can append its version. The secret key and the session token were not set and
  // therefore do not appear.
  credentials.OutputToStream(single, "Credentials");
  EXPECT_EQ(single.str(), "Credentials.AccessKeyId=AK&Credentials.Expiration=2024-05-01T12%3A00%3A00Z&");

  std::ostringstream indexed;
  // The name is prefix, index, suffix and then the field: "Tags.member.", 7, ".x" and ".Key" give
  // "Tags.member.7.x.Key". The empty tag with index 8 adds nothing, not even a separator.
  Tag().WithKey("a b").OutputToStream(indexed, "Tags.member.", 7, ".x");
  Tag().OutputToStream(indexed, "Tags.member.", 8, "");
  EXPECT_EQ(indexed.str(), "Tags.member.7.x.Key=a%20b&");

  // A shape read from XML writes back what it read.
  const Tav::Utils::Xml::XmlDocument document = Tav::Utils::Xml::XmlDocument::CreateFromXmlString(
      "<AssumedRoleUser><Locus>l</Locus><AssumedRoleId>i</AssumedRoleId></AssumedRoleUser>");
  std::ostringstream user;
  // The XML has the two elements in the opposite order, so the output order comes from the writer
  // and not from the document.
  AssumedRoleUser(document.GetRootElement()).OutputToStream(user, "U");
  EXPECT_EQ(user.str(), "U.AssumedRoleId=i&U.Locus=l&");
}

}  // namespace

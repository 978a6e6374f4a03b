/*
 * Checks the symmetric signer mainly by comparison with a separate Python computation. A test
 * signs or presigns a request, describes the same request in a ReferenceInput, and Reference()
 * runs the script and returns the expected authorization header or query string. Both sides must
 * use the same instant, so the fixture pins the clock and the script's date is a matching
 * constant. The remaining tests compare with literal strings and cover payload policies,
 * checksums, clock skew and what reaches the log.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/utils/crypto/crc32.h>
#include <tav/core/utils/json/json_serializer.h>

#include "auth_test_support.h"

using Tav::Client::TAVAuthV4Signer;
using Tav::Http::HttpMethod;
using Tav::Http::Standard::StandardHttpRequest;
using Policy = TAVAuthV4Signer::PayloadSigningPolicy;

namespace {

// An independent SigV4 computation written from the algorithm's description: canonical request,
// string to sign, derived key, signature, and for presigning the final query string.
const char kReference[] = R"PY(
import hashlib, hmac, json, sys, urllib.parse

spec = json.load(open(sys.argv[1]))

def strict(s):
    return urllib.parse.quote(s, safe='-._~')

def legacy(s):
    return urllib.parse.quote(s, safe='$&,-.:=@_~')

def canonical_path(path, escape_twice):
    segments = [s for s in path.split('/') if s]
    if escape_twice:
        segments = [strict(legacy(s)) for s in segments]
    else:
        segments = [strict(s) for s in segments]
    out = '/' + '/'.join(segments)
    if segments and path.endswith('/'):
        out += '/'
    return out

def canonical_query(pairs):
    if not pairs:
        return ''
    return '&'.join(k + '=' + v for k, v in sorted(pairs))

def canonical_headers(headers):
    lines, names = '', []
    for name in sorted(headers):
        if name in ('user-agent', 'x-crvn-trace-id'):
            continue
        value = ' '.join(headers[name].split(' ')).strip()
        while '  ' in value:
            value = value.replace('  ', ' ')
        lines += name + ':' + value + '\n'
        names.append(name)
    return lines, ';'.join(names)

def hm(key, data):
    return hmac.new(key, data.encode(), hashlib.sha256).digest()

date = spec['date']
day = date[:8]
scope = day + '/' + spec['region'] + '/' + spec['service'] + '/tav4_request'
headers = {k.lower(): v for k, v in spec['headers'].items()}
query = [tuple(p) for p in spec['query']]
body = spec['body']
unsigned_services = ('cask', 'cask-object-sprocket')

if spec['presign']:
    query.append(('X-Crv-Expires', str(spec['expires'])))
    if spec['token']:
        query.append(('X-Crv-Security-Token', strict(spec['token'])))
    query.append(('X-Crv-Date', date))
    block, signed = canonical_headers(headers)
    query.append(('X-Crv-SignedHeaders', strict(signed)))
    query.append(('X-Crv-Algorithm', 'TAV4-HMAC-SHA256'))
    query.append(('X-Crv-Credential', strict(spec['akid'] + '/' + scope)))
    payload = 'UNSIGNED-PAYLOAD' if spec['service'] in unsigned_services else hashlib.sha256(b'').hexdigest()
else:
    if spec['signBody']:
        payload = hashlib.sha256(body.encode()).hexdigest()
    else:
        payload = 'UNSIGNED-PAYLOAD'
    if spec['token']:
        headers['x-crv-security-token'] = spec['token']
    headers['x-crv-content-sha256'] = payload
    headers['x-crv-date'] = date
    block, signed = canonical_headers(headers)

canonical = '\n'.join([spec['method'], canonical_path(spec['path'], spec['escapeTwice']),
                       canonical_query(query), block, signed, payload])
to_sign = '\n'.join(['TAV4-HMAC-SHA256', date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
key = hm(('TAV4' + spec['secret']).encode(), day)
for part in (spec['region'], spec['service'], 'tav4_request'):
    key = hm(key, part)
signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
out = {'canonical': canonical, 'payload': payload}
if spec['presign']:
    out['query'] = '?' + canonical_query(query) + '&X-Crv-Signature=' + signature
else:
    out['authorization'] = ('TAV4-HMAC-SHA256 Credential=' + spec['akid'] + '/' + scope + ', SignedHeaders=' +
                            signed + ', Signature=' + signature)
print(json.dumps(out))
)PY";

// Describes a request in the terms of the script, not of the signer. The default key id and secret
// equal those that Keys() gives the signer, so both places must change together or the signatures
// differ.
struct ReferenceInput {
  std::string method;
  // The script does the escaping itself, so an already encoded path would be encoded once too
  // often.
  std::string path;                                        // unencoded
  // Unlike the path, these pairs are joined as they are, so a%2Bb has to be written in its encoded
  // form.
  std::vector<std::pair<std::string, std::string>> query;  // as stored on the URI (encoded)
  // The script drops user-agent and x-crvn-trace-id from the signature itself, so they may be
  // listed. The token, date and payload hash headers are left out here because the script adds
  // them when it is not presigning.
  std::map<std::string, std::string> headers;              // every header the request carries
  std::string body;
  // States the expected outcome, not the argument passed to SignRequest: false gives
  // UNSIGNED-PAYLOAD. A test whose policy overrides the argument sets this to what the policy
  // produces.
  bool signBody = true;
  // With true, a segment such as q 1 becomes q%201 and then q%25201; with false it stops at q%201.
  bool escapeTwice = true;
  bool presign = false;
  // Used for presigning alone, and copied into X-Crv-Expires without a range check, so -1 appears
  // as -1.
  long long expires = 0;
  std::string akid = "QUARRYTESTKEYID";
  std::string secret = "quarry/test+secret";
  std::string token;
  std::string region;
  std::string service;
};

// Serialises the description to JSON, runs the script on it and parses what it prints. The result
// holds canonical and payload, plus query when presigning or authorization otherwise.
Tav::Utils::Json::JsonValue Reference(const ReferenceInput& in, const TavTest::ScratchDir& dir) {
  Tav::Utils::Json::JsonValue spec;
  // The script expects a list of two-element lists, since it turns each entry into a tuple before
  // sorting.
  Tav::Utils::Array<Tav::Utils::Json::JsonValue> query(in.query.size());
  for (size_t i = 0; i < in.query.size(); ++i) {
    Tav::Utils::Array<std::string> pair(2);
    pair[0] = in.query[i].first;
    pair[1] = in.query[i].second;
    // An element of the outer array must be a JsonValue, and the pair is an array of strings.
    // Storing it under a temporary key and reading it back gives the bare inner array as such a
    // value.
    Tav::Utils::Json::JsonValue holder;
    holder.WithArray("p", pair);
    query[i] = holder.View().GetObject("p").Materialize();
  }
  Tav::Utils::Json::JsonValue headers;
  for (const auto& h : in.headers) headers.WithString(h.first, h.second);
  // The date at the end of this chain is the instant of the fixed clock in the signer's format.
  // The script takes its first eight characters, 20260304, as the day of the credential scope and
  // as the first input of key derivation.
  spec.WithString("method", in.method)
      .WithString("path", in.path)
      .WithArray("query", query)
      .WithObject("headers", headers)
      .WithString("body", in.body)
      .WithBool("signBody", in.signBody)
      .WithBool("escapeTwice", in.escapeTwice)
      .WithBool("presign", in.presign)
      .WithInt64("expires", in.expires)
      .WithString("akid", in.akid)
      .WithString("secret", in.secret)
      .WithString("token", in.token)
      .WithString("region", in.region)
      .WithString("service", in.service)
      .WithString("date", "20260304T050607Z");
  return Tav::Utils::Json::JsonValue(TavTest::RunPython(kReference, spec.View().WriteCompact(), dir));
}

// An empty token means credentials without a session, for which the signer adds no security token
// header or parameter.
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> Keys(const std::string& token = "") {
  return std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>("QUARRYTESTKEYID", "quarry/test+secret", token);
}

// The clock is a member, so it is in force before a test body signs anything. Without it the date,
// and with it the signature, would differ from the constant date of the script.
class SigV4Test : public ::testing::Test {
 protected:
  TavTest::FixedClock m_clock{TavTest::kFixedMillis};
  TavTest::ScratchDir m_dir;
};

// Covers header signing with a body and a session token. The token contains characters that a URL
// would need escaped, but as a header value it must stay as it is.
TEST_F(SigV4Test, QuarryJsonRequestMatchesReference) {
  const std::string body = R"({"QueryString":"SELECT 1","WorkGroup":"primary"})";
  StandardHttpRequest request("https://quarry.us-east-2.tavcloud.example/", HttpMethod::HTTP_POST);
  request.SetHeaderValue("Content-Type", "application/x-crv-json-1.1");
  request.SetHeaderValue("X-Crv-Target", "CorvaneQuarry.StartQueryExecution");
  request.SetHeaderValue("User-Agent", "tav-sdk-cpp/1.0");
  request.SetHeaderValue("content-length", std::to_string(body.size()));
  request.AddContentBody(std::make_shared<std::stringstream>(body));
  TAVAuthV4Signer signer(Keys("SESSION+TOKEN/=="), "quarry", "us-east-2", Policy::PerRequest, true);
  // The signBody argument is left at its default, which with this policy hashes the body; the
  // reference input keeps signBody true to match.
  ASSERT_TRUE(signer.SignRequest(request));

  ReferenceInput in;
  in.method = "POST";
  in.path = "/";
  // The test never sets host on the request: it comes from the URL, and it is signed, so the
  // reference has to name it.
  in.headers = {{"content-type", "application/x-crv-json-1.1"},
                {"x-crv-target", "CorvaneQuarry.StartQueryExecution"},
                {"user-agent", "tav-sdk-cpp/1.0"},
                {"content-length", std::to_string(body.size())},
                {"host", "quarry.us-east-2.tavcloud.example"}};
  in.body = body;
  in.token = "SESSION+TOKEN/==";
  in.region = "us-east-2";
  in.service = "quarry";
  const auto expected = Reference(in, m_dir);
  // Stops here if the script's output is not valid JSON, so that a broken script run is not
  // mistaken for a wrong signature.
  ASSERT_TRUE(expected.WasParseSuccessful());
  EXPECT_EQ(expected.View().GetString("authorization"), request.GetHeaderValue("authorization"));
  // Exactly the headers the signer adds, next to the request's own.
  const std::map<std::string, std::string> headers = {{"authorization", expected.View().GetString("authorization")},
                                                      {"content-length", std::to_string(body.size())},
                                                      {"content-type", "application/x-crv-json-1.1"},
                                                      {"host", "quarry.us-east-2.tavcloud.example"},
                                                      {"user-agent", "tav-sdk-cpp/1.0"},
                                                      {"x-crv-content-sha256", expected.View().GetString("payload")},
                                                      {"x-crv-date", "20260304T050607Z"},
                                                      {"x-crv-security-token", "SESSION+TOKEN/=="},
                                                      {"x-crv-target", "CorvaneQuarry.StartQueryExecution"}};
  EXPECT_EQ(headers, request.GetHeaders());
  EXPECT_EQ("QUARRYTESTKEYID", request.GetSigningAccessKey());
  EXPECT_EQ("us-east-2", request.GetSigningRegion());
  // The body is still readable from its start.
  std::string sent((std::istreambuf_iterator<char>(*request.GetContentBody())), std::istreambuf_iterator<char>());
  // Hashing the payload consumes the stream, so the signer has to rewind it; otherwise the request
  // would be sent with an empty body.
  EXPECT_EQ(body, sent);
}

// Combines the forms that are easy to get wrong in a canonical request: a non-default port in
// host, a space in the path, an unsorted query, a parameter without a value and repeated blanks in
// a header.
TEST_F(SigV4Test, StreamingGetWithQueryStringMatchesReference) {
  StandardHttpRequest request(
      "https://streaming.quarry.us-east-2.tavcloud.example:8443/results/q 1/rows?"
      "maxRows=100&NextToken=a%2Bb&flag",
      HttpMethod::HTTP_GET);
  // This header stays on the request but must not be signed; the last check of this test looks for
  // its name in the authorization value.
  request.SetHeaderValue("X-Crvn-Trace-Id", "Root=1");
  // Outer blanks are removed and inner runs shrink to one, so the signed value is a b c.
  request.SetHeaderValue("x-crv-api-version", "  a   b    c ");
  TAVAuthV4Signer signer(Keys(), "quarry", "us-east-2", Policy::PerRequest, true);
  ASSERT_TRUE(signer.SignRequest(request, false));

  ReferenceInput in;
  in.method = "GET";
  in.path = "/results/q 1/rows";
  // A parameter without an equals sign, standing among others, is read as flag=flag. The order of
  // the pairs here does not matter because the script sorts them by byte value: NextToken, flag,
  // maxRows, with the capital first.
  in.query = {{"maxRows", "100"}, {"NextToken", "a%2Bb"}, {"flag", "flag"}};
  in.headers = {{"host", "streaming.quarry.us-east-2.tavcloud.example:8443"},
                {"x-crvn-trace-id", "Root=1"},
                {"x-crv-api-version", "a b c"}};
  in.signBody = false;
  in.region = "us-east-2";
  in.service = "quarry";
  const auto expected = Reference(in, m_dir);
  EXPECT_EQ(expected.View().GetString("authorization"), request.GetHeaderValue("authorization"));
  // With the PerRequest policy over HTTPS, passing false is enough to leave the body out of the
  // signature, and the header must say so.
  EXPECT_EQ("UNSIGNED-PAYLOAD", request.GetHeaderValue("x-crv-content-sha256"));
  EXPECT_FALSE(request.HasHeader("x-crv-security-token"));
  // The query string is left sorted on the request.
  EXPECT_EQ("?NextToken=a%2Bb&flag=flag&maxRows=100", request.GetUri().GetQueryString());
  EXPECT_EQ(std::string::npos, request.GetHeaderValue("authorization").find("x-crvn-trace-id"));
}

// Object store settings: the path is escaped once and the payload is not signed. The plus sign in
// a+b.csv becomes %2B; a second round would turn it into %252B and change the signature.
TEST_F(SigV4Test, ObjectStoreUnsignedPayloadMatchesReference) {
  StandardHttpRequest request("https://reports.cask.eu-west-1.tavcloud.example/out/2026/a+b.csv", HttpMethod::HTTP_PUT);
  request.SetHeaderValue("content-type", "text/csv");
  request.AddContentBody(std::make_shared<std::stringstream>("a,b\n1,2\n"));
  TAVAuthV4Signer signer(Keys(), "cask", "eu-west-1", Policy::Never, false);
  // The true argument asks for a signed body, but over HTTPS the Never policy wins, hence signBody
  // is false in the reference input below.
  ASSERT_TRUE(signer.SignRequest(request, true));

  ReferenceInput in;
  in.method = "PUT";
  in.path = "/out/2026/a+b.csv";
  in.headers = {{"host", "reports.cask.eu-west-1.tavcloud.example"}, {"content-type", "text/csv"}};
  in.signBody = false;
  in.escapeTwice = false;
  in.region = "eu-west-1";
  in.service = "cask";
  const auto expected = Reference(in, m_dir);
  EXPECT_EQ(expected.View().GetString("authorization"), request.GetHeaderValue("authorization"));
  EXPECT_EQ("UNSIGNED-PAYLOAD", request.GetHeaderValue("x-crv-content-sha256"));
}

// When presigning, the date, token, signed header names and credential all go into the query
// string and are themselves part of what is signed.
TEST_F(SigV4Test, PresignedUrlMatchesReference) {
  StandardHttpRequest request("https://reports.cask.eu-west-1.tavcloud.example/out/q 1.csv?versionId=7",
                              HttpMethod::HTTP_GET);
  // Present on the request but absent from X-Crv-SignedHeaders, because whoever opens the URL
  // later will send a user agent of their own.
  request.SetHeaderValue("user-agent", "ua");
  // In a query the token has to be escaped, so it appears as tok%2Fen%2B%3D, unlike the raw header
  // form.
  TAVAuthV4Signer signer(Keys("tok/en+="), "cask", "eu-west-1", Policy::PerRequest, true);
  ASSERT_TRUE(signer.PresignRequest(request, 900));

  ReferenceInput in;
  in.method = "GET";
  in.path = "/out/q 1.csv";
  in.query = {{"versionId", "7"}};
  in.headers = {{"host", "reports.cask.eu-west-1.tavcloud.example"}, {"user-agent", "ua"}};
  in.presign = true;
  in.expires = 900;
  in.token = "tok/en+=";
  in.region = "eu-west-1";
  in.service = "cask";
  const auto expected = Reference(in, m_dir);
  // Compares the complete query. Parameters are sorted, so the X-Crv names come before versionId,
  // and the signature is then appended at the very end, outside the sorted part, since it cannot
  // cover itself.
  EXPECT_EQ(expected.View().GetString("query"), request.GetUri().GetQueryString());
  EXPECT_FALSE(request.HasHeader("authorization"));
  EXPECT_FALSE(request.HasHeader("x-crv-date"));

  // A service with a signed payload line: the empty-payload hash, even with a body.
  StandardHttpRequest quarry("https://quarry.us-east-2.tavcloud.example/", HttpMethod::HTTP_POST);
  quarry.AddContentBody(std::make_shared<std::stringstream>("{}"));
  TAVAuthV4Signer quarrySigner(Keys(), "quarry", "us-east-2");
  // The two null arguments fall back to the region and service given to the constructor, as the
  // credential scope in the expected query shows. The -1 is passed on as it is.
  ASSERT_TRUE(quarrySigner.PresignRequest(quarry, nullptr, nullptr, -1));
  ReferenceInput q;
  q.method = "POST";
  q.path = "/";
  q.headers = {{"host", "quarry.us-east-2.tavcloud.example"}};
  q.presign = true;
  q.expires = -1;
  q.region = "us-east-2";
  q.service = "quarry";
  EXPECT_EQ(Reference(q, m_dir).View().GetString("query"), quarry.GetUri().GetQueryString());
  // Finding the text at position 0 means that the query starts with it. This literal checks order
  // and escaping without the script: the slashes of the credential become %2F, and no token
  // parameter appears because the credentials have none.
  EXPECT_EQ(0u, quarry.GetUri().GetQueryString().find(
                    "?X-Crv-Algorithm=TAV4-HMAC-SHA256&X-Crv-Credential=QUARRYTESTKEYID%2F20260304%2Fus-east-2%2Fquarry"
                    "%2Ftav4_request&X-Crv-Date=20260304T050607Z&X-Crv-Expires=-1&X-Crv-SignedHeaders=host&"
                    "X-Crv-Signature="));
}

// Reads the canonical request from the log, since the signer does not return it. The capture
// therefore has to exist before signing starts.
TEST_F(SigV4Test, CanonicalRequestOfPlainGet) {
  TavTest::ScopedCapture log;
  StandardHttpRequest request("http://example.tav/", HttpMethod::HTTP_GET);
  TAVAuthV4Signer signer(Keys(), "quarry", "us-east-1");
  ASSERT_TRUE(signer.SignRequest(request, false));
  // Over plain HTTP the payload is always hashed; no body: the constant.
  const std::string canonical =
      "GET\n/\n\nhost:example.tav\n"
      "x-crv-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-crv-date:20260304T050607Z\n\nhost;x-crv-content-sha256;x-crv-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(log->Contains("Canonical Request String: " + canonical));
  // Without a body there is nothing to read, so the signer takes the stored hash instead of
  // computing one.
  EXPECT_TRUE(log->Contains("Using cached empty string sha256 "));
}

TEST_F(SigV4Test, CanonicalHeadersAndQueryForms) {
  // Names are trimmed, so " x-a " is found as x-a. In values, a line break with the blanks around
  // it counts as one gap and becomes a single space, while tabs are left alone.
  std::map<std::string, std::string> headers = {{" x-a ", "  a   b\n   c  "}, {"x-tab", "a\t\tb"}, {"x-empty", " "}};
  const auto canonical = Tav::Auth::TAVAuthHelper::CanonicalizeHeaders(std::move(headers));
  EXPECT_EQ("a b c", canonical.at("x-a"));
  EXPECT_EQ("a\t\tb", canonical.at("x-tab"));
  // A value of blanks becomes empty, but the header itself must stay in the canonical list.
  EXPECT_EQ("", canonical.at("x-empty"));

  // A query that is a lone name gets an empty value, acl=, unlike flag=flag in the streaming test,
  // where the name stands next to real pairs. The trailing slash of the path is kept.
  StandardHttpRequest acl("https://h/b/?acl", HttpMethod::HTTP_GET);
  EXPECT_EQ("GET\n/b/\nacl=\n", Tav::Auth::TAVAuthHelper::CanonicalizeRequestSigningString(acl, true));
  StandardHttpRequest spaced("https://h/a b", HttpMethod::HTTP_GET);
  // The space becomes %20 and, in the second round, its percent sign becomes %25, giving %2520.
  // The empty line after the path is the missing query.
  EXPECT_EQ("GET\n/a%2520b\n\n", Tav::Auth::TAVAuthHelper::CanonicalizeRequestSigningString(spaced, true));
  EXPECT_EQ("GET\n/a%20b\n\n", Tav::Auth::TAVAuthHelper::CanonicalizeRequestSigningString(spaced, false));
}

TEST_F(SigV4Test, AnonymousAndPolicies) {
  StandardHttpRequest anonymous("https://h/", HttpMethod::HTTP_GET);
  // A key id with an empty secret cannot sign, so the request is treated as anonymous.
  TAVAuthV4Signer noKeys(std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>("AKID", ""), "quarry", "r");
  // Anonymous use is a success, not an error: both calls return true and leave the headers and the
  // query untouched.
  EXPECT_TRUE(noKeys.SignRequest(anonymous));
  EXPECT_TRUE(noKeys.PresignRequest(anonymous, 60));
  EXPECT_EQ(1u, anonymous.GetHeaders().size());  // host only
  EXPECT_EQ("", anonymous.GetUri().GetQueryString());

  // Plain HTTP hashes the body even with the policy Never.
  StandardHttpRequest http("http://h/", HttpMethod::HTTP_POST);
  http.AddContentBody(std::make_shared<std::stringstream>("abc"));
  // The policy applies over HTTPS. Without transport encryption the signer falls back to hashing,
  // and the expected value is the SHA-256 of the body abc.
  TAVAuthV4Signer never(Keys(), "quarry", "r", Policy::Never);
  ASSERT_TRUE(never.SignRequest(http, false));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            http.GetHeaderValue("x-crv-content-sha256"));
  // Always hashes over HTTPS whatever signBody says.
  StandardHttpRequest https("https://h/", HttpMethod::HTTP_POST);
  https.AddContentBody(std::make_shared<std::stringstream>("abc"));
  TAVAuthV4Signer always(Keys(), "quarry", "r", Policy::Always);
  ASSERT_TRUE(always.SignRequest(https, false));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            https.GetHeaderValue("x-crv-content-sha256"));

  EXPECT_TRUE(never.ServiceRequireUnsignedPayload("cask"));
  EXPECT_TRUE(never.ServiceRequireUnsignedPayload("cask-object-sprocket"));
  // The service name is compared exactly, with case taken into account, so callers have to pass it
  // in lower case.
  EXPECT_FALSE(never.ServiceRequireUnsignedPayload("Cask"));
  EXPECT_STREQ("SignatureV4", never.GetName());
}

// A request with a checksum takes one of two routes, chosen by whether the payload is signed.
// Signed bodies are read up front, so the checksum can be a header; unsigned ones are not, so it
// has to follow the body as a trailer.
TEST_F(SigV4Test, ChecksumHeadersAndTrailer) {
  // Unsigned payload over HTTPS: the checksum travels as a trailer.
  StandardHttpRequest trailer("https://b.cask/k", HttpMethod::HTTP_PUT);
  trailer.SetHeaderValue("content-length", "3");
  trailer.AddContentBody(std::make_shared<std::stringstream>("abc"));
  // The name given here becomes the suffix of the checksum header, x-crv-checksum-crc32.
  trailer.SetRequestHash("crc32", std::make_shared<Tav::Utils::Crypto::CRC32>());
  TAVAuthV4Signer signer(Keys(), "cask", "r", Policy::PerRequest);
  ASSERT_TRUE(signer.SignRequest(trailer, false));
  EXPECT_EQ("STREAMING-UNSIGNED-PAYLOAD-TRAILER", trailer.GetHeaderValue("x-crv-content-sha256"));
  EXPECT_EQ("x-crv-checksum-crc32", trailer.GetHeaderValue("x-crv-trailer"));
  EXPECT_EQ("chunked", trailer.GetHeaderValue("transfer-encoding"));
  EXPECT_EQ("tav-chunked", trailer.GetHeaderValue("content-encoding"));
  // Chunk framing and the trailer make the transmitted body longer than the 3 bytes of content, so
  // the original length moves to this header.
  EXPECT_EQ("3", trailer.GetHeaderValue("x-crv-decoded-content-length"));
  // A message with chunked transfer encoding must not carry content-length as well, so the signer
  // removes the one set above.
  EXPECT_FALSE(trailer.HasHeader("content-length"));
  // The checksum object must survive signing, because the trailer's value is still to be computed
  // when the body is sent.
  EXPECT_TRUE(trailer.GetRequestHash().second != nullptr);

  // Signed payload: the checksum is a header and the request loses its checksum object.
  StandardHttpRequest signedBody("https://b.cask/k", HttpMethod::HTTP_PUT);
  signedBody.AddContentBody(std::make_shared<std::stringstream>("abc"));
  signedBody.SetRequestHash("crc32", std::make_shared<Tav::Utils::Crypto::CRC32>());
  ASSERT_TRUE(signer.SignRequest(signedBody, true));
  // The CRC32 of abc is 0x352441C2; the header carries those four bytes, highest first, in Base64.
  EXPECT_EQ("NSRBwg==", signedBody.GetHeaderValue("x-crv-checksum-crc32"));
  EXPECT_TRUE(signedBody.GetRequestHash().second == nullptr);

  StandardHttpRequest sha("https://b.cask/k", HttpMethod::HTTP_PUT);
  sha.AddContentBody(std::make_shared<std::stringstream>("abc"));
  // The name decides the algorithm, not the attached object: the expected header is the Base64
  // form of the SHA-256 of abc although a CRC32 object is passed.
  sha.SetRequestHash("sha256", std::make_shared<Tav::Utils::Crypto::CRC32>());
  ASSERT_TRUE(signer.SignRequest(sha, true));
  EXPECT_EQ("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", sha.GetHeaderValue("x-crv-checksum-sha256"));
}

// The local clock takes over from the fixture's for this test and, as a local, is destroyed before
// it.
TEST_F(SigV4Test, ClockSkewMovesDateAndScope) {
  // 23:30 UTC: one hour of skew moves the scope to the next day.
  TavTest::FixedClock late(1772667000000LL);  // 2026-03-04T23:30:00Z
  StandardHttpRequest request("https://h/", HttpMethod::HTTP_GET);
  TAVAuthV4Signer signer(Keys(), "quarry", "us-east-2");
  // Adding 3,600,000 ms to 23:30 gives 00:30 on the following day. The date header and the scope
  // must both come from the shifted time, because a scope day that differs from the date makes the
  // signature invalid.
  signer.SetClockSkew(std::chrono::milliseconds(3600000));
  ASSERT_TRUE(signer.SignRequest(request, false));
  EXPECT_EQ("20260305T003000Z", request.GetHeaderValue("x-crv-date"));
  EXPECT_NE(std::string::npos, request.GetHeaderValue("authorization")
                                   .find("Credential=QUARRYTESTKEYID/20260305/us-east-2/quarry/tav4_request"));
}

// The canonical request is logged, and it contains the session token as a header when signing and
// as a query parameter when presigning. Both forms must be masked in the log while the real value
// is still signed.
TEST_F(SigV4Test, SecurityTokenNeverLogged) {
  TavTest::ScopedCapture log;
  StandardHttpRequest request("https://h/", HttpMethod::HTTP_GET);
  TAVAuthV4Signer signer(Keys("SeCrEtToKeN/+="), "quarry", "r");
  ASSERT_TRUE(signer.SignRequest(request));
  StandardHttpRequest presigned("https://h/", HttpMethod::HTTP_GET);
  ASSERT_TRUE(signer.PresignRequest(presigned, 60));
  // Makes sure that the canonical request was logged at all; without this the absence checks below
  // would pass on an empty log.
  EXPECT_TRUE(log->Contains("Canonical Request String: "));
  EXPECT_TRUE(log->Contains("x-crv-security-token:<withheld>"));
  EXPECT_TRUE(log->Contains("X-Crv-Security-Token=<withheld>"));
  for (const std::string& line : log->Lines()) {
    // Searches for the letters of the token alone. The rest of it is percent-encoded in a query,
    // so a search for the whole token would miss a leak there.
    EXPECT_EQ(std::string::npos, line.find("SeCrEtToKeN")) << line;
    EXPECT_EQ(std::string::npos, line.find("quarry/test+secret")) << line;
  }
}

}  // namespace

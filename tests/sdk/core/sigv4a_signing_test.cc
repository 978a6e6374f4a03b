// SigV4a from a started SDK: the start-up installs the runtime's asymmetric signer, and the
// signatures it makes for header signing and presigning verify with an independent verifier (Python:
// the key derived from the access key pair, the canonical request rebuilt from what the request
// carries, the ECDSA P-256 signature checked by the `cryptography` package). The verifier refuses a
// request changed after signing, so that a pass means something.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/json_text.h"

#include <tav/core/auth/signer/sigv4a_runtime_signer.h>
#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/tav_sdk.h>

#include "support/python.h"

namespace {

using Tav::Client::TAVAuthV4Signer;
using Tav::Http::HttpMethod;
using Tav::Http::Standard::StandardHttpRequest;

// Signs requests through the started SDK and has a separate Python program recompute what each
// signature should cover. Capture copies a signed request into a Signed record,
// VerifyIndependently writes the records as JSON lines, runs the embedded script over them and
// returns its answers in the same order. The script derives the key from the same key pair,
// rebuilds the canonical request and checks the signature, so it shares no signing code with the
// SDK. Signing has to happen between InitAPI and ShutdownAPI, because the runtime signer is
// installed only for that time.
const char kAccessKeyId[] = "QUARRYECCKEYID";
const char kSecretKey[] = "q7Sj/3wClMEWGPKrgtaasVOBdf6+Yf4eUxC8";

// Verifies one request per input line and prints "OK <signed headers>" or "FAIL <reason>".
const char kVerifier[] = R"PY(
import hashlib, hmac, json, sys, urllib.parse
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
LABEL = "TAV4-ECDSA-P256-SHA256"

def private_key(akid, secret):
    # Counter-mode KDF over HMAC-SHA256 (fixed input: counter 1, label, 0, context, length 256);
    # a candidate is kept when at most n - 2, and the key is the candidate plus one.
    for counter in range(1, 255):
        fixed = (b"\x00\x00\x00\x01" + LABEL.encode() + b"\x00" + akid.encode() + bytes([counter])
                 + b"\x00\x00\x01\x00")
        k0 = int.from_bytes(hmac.new(b"TAV4A" + secret.encode(), fixed, hashlib.sha256).digest(), "big")
        if k0 <= P256_ORDER - 2:
            return ec.derive_private_key(k0 + 1, ec.SECP256R1())
    raise ValueError("no key")

def canonical_path(path, double_encode):
    kept = []
    for segment in path.split("/"):
        if segment in ("", "."):
            continue
        if segment == "..":
            if kept:
                kept.pop()
            continue
        kept.append(segment)
    out = "/" + "/".join(kept) + ("/" if kept and path.endswith("/") else "")
    return urllib.parse.quote(out, safe="/-._~") if double_encode else out

def verify(case):
    url = urllib.parse.urlsplit(case["url"])
    headers = {}
    for name, value in case["headers"]:
        headers.setdefault(name.lower(), []).append(" ".join(value.split()))
    params = [tuple(urllib.parse.unquote(p) for p in (piece.partition("=")[0], piece.partition("=")[2]))
              for piece in url.query.split("&") if piece]
    if case["presigned"]:
        fields = dict(params)
        if fields.get("X-Crv-Algorithm") != LABEL:
            return "FAIL algorithm " + str(fields.get("X-Crv-Algorithm"))
        credential, date = fields["X-Crv-Credential"], fields["X-Crv-Date"]
        signed_headers, signature = fields["X-Crv-SignedHeaders"], fields["X-Crv-Signature"]
        region_set = fields.get("X-Crv-Region-Set")
        params = [p for p in params if p[0] != "X-Crv-Signature"]
    else:
        authorization = headers["authorization"][0]
        label, _, rest = authorization.partition(" ")
        if label != LABEL:
            return "FAIL algorithm " + label
        parts = dict(item.strip().split("=", 1) for item in rest.split(","))
        credential, signed_headers, signature = parts["Credential"], parts["SignedHeaders"], parts["Signature"]
        date = headers["x-crv-date"][0]
        region_set = headers.get("x-crv-region-set", [None])[0]
    if region_set != case["region"]:
        return "FAIL region set " + str(region_set)
    scope = "/".join([date[:8], case["service"], "tav4_request"])
    if credential != case["akid"] + "/" + scope:
        return "FAIL credential " + credential
    body = case["body"].encode()
    payload = {"UNSIGNED": "UNSIGNED-PAYLOAD", "BODY": hashlib.sha256(body).hexdigest(),
               "EMPTY": hashlib.sha256(b"").hexdigest()}[case["payload"]]
    if not case["presigned"] and headers.get("x-crv-content-sha256", [payload])[0] != payload:
        return "FAIL payload header " + headers["x-crv-content-sha256"][0]
    query = "&".join(sorted(urllib.parse.quote(n, safe="-._~") + "=" + urllib.parse.quote(v, safe="-._~")
                            for n, v in params))
    names = signed_headers.split(";")
    block = "".join(n + ":" + ",".join(headers.get(n, [])) + "\n" for n in names)
    canonical = "\n".join([case["method"], canonical_path(url.path, case["double_encode"]), query, block,
                           signed_headers, payload])
    string_to_sign = "\n".join([LABEL, date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    try:
        private_key(case["akid"], case["secret"]).public_key().verify(
            bytes.fromhex(signature), string_to_sign.encode(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return "FAIL signature does not verify over\n" + canonical.replace("\n", "|")
    return "OK " + signed_headers

for line in open(sys.argv[1]):
    print(verify(json.loads(line)).replace("\n", " "), flush=True)
)PY";

// One request as it stands after signing, together with what the verifier must be told because the
// request does not say it. The two pointers are borrowed, so they must outlive the record; the
// callers here pass string literals.
struct Signed {
  std::string method;
  std::string url;
  // Kept as a list of pairs and written as a JSON array; the verifier lower-cases the names and
  // joins the values of a repeated name with commas.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const char* payload;  // UNSIGNED, BODY or EMPTY: what the signature must cover
  const char* service;
  // When true, the verifier percent-encodes the URL's path once more, so "%20" in it becomes
  // "%2520" in the canonical request.
  bool doubleEncode;
  // Tells the verifier where to look: in the X-Crv query parameters when true, in the
  // authorization and x-crv headers when false.
  bool presigned;
};

// Call this after signing, since the signature is read back from the URL or the headers. Those and
// the body are copied, so a test can alter the record without touching the request.
Signed Capture(const StandardHttpRequest& request, const char* payload, const char* service, bool doubleEncode,
               bool presigned) {
  Signed out{Tav::Http::HttpMethodMapper::GetNameForHttpMethod(request.GetMethod()),
             request.GetUri().GetURIString(),
             {},
             "",
             payload,
             service,
             doubleEncode,
             presigned};
  for (const auto& header : request.GetHeaders()) out.headers.emplace_back(header.first, header.second);
  if (request.GetContentBody()) {
    std::istream& body = *request.GetContentBody();
    out.body.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
    body.clear();
    // The copy above leaves the shared body stream at its end; going back to 0 lets the next
    // reader get the whole body.
    body.seekg(0);
  }
  return out;
}

// One verifier run for all requests; one answer line per request.
std::vector<std::string> VerifyIndependently(const std::vector<Signed>& requests, const std::string& region) {
  char dir[] = "/tmp/tav_sigv4a_XXXXXX";
  // An empty result fails the caller's comparison of answer and request counts, so a missing
  // directory cannot pass for a successful check.
  if (mkdtemp(dir) == nullptr) return {};
  const std::string script = std::string(dir) + "/verify.py";
  const std::string input = std::string(dir) + "/requests.jsonl";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(script) << kVerifier;
  {
    // The enclosing block closes this stream before the command starts; otherwise buffered lines
    // might not have reached the file yet.
    std::ofstream lines(input);
    for (const Signed& r : requests) {
      // Each record has to stay on one physical line, because the verifier parses its input line
      // by line.
      lines << "{\"method\":" << quarry_test::JsonString(r.method) << ",\"url\":" << quarry_test::JsonString(r.url)
            << ",\"headers\":[";
      for (size_t i = 0; i < r.headers.size(); ++i) {
        // The comma goes before each pair but the first, so an empty header list still gives a
        // valid "[]".
        lines << (i ? "," : "") << "[" << quarry_test::JsonString(r.headers[i].first) << ","
              << quarry_test::JsonString(r.headers[i].second) << "]";
      }
      lines << "],\"body\":" << quarry_test::JsonString(r.body) << ",\"payload\":" << quarry_test::JsonString(r.payload)
            << ",\"service\":" << quarry_test::JsonString(r.service)
            << ",\"region\":" << quarry_test::JsonString(region)
            << ",\"akid\":" << quarry_test::JsonString(kAccessKeyId)
            << ",\"secret\":" << quarry_test::JsonString(kSecretKey)
            << ",\"double_encode\":" << (r.doubleEncode ? "true" : "false")
            << ",\"presigned\":" << (r.presigned ? "true" : "false") << "}\n";
    }
  }
  // Error output joins the pipe, so if Python cannot run the script, its message turns up among
  // the answers and the caller can print it.
  const std::string command = std::string(quarry_test::PythonInterpreter()) + " " + script + " " + input + " 2>&1";
  std::vector<std::string> answers;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[8192];
    // An answer has to fit the buffer, terminator included, since a longer one would arrive in
    // pieces and be counted more than once. The verifier turns line breaks inside an answer into
    // "|" or blanks, so each request yields one line.
    while (fgets(line, sizeof(line), pipe) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      answers.push_back(text);
    }
    pclose(pipe);
  }
  // rmdir only removes an empty directory, so both files go first.
  unlink(script.c_str());
  unlink(input.c_str());
  rmdir(dir);
  return answers;
}

// Both signers get the same key pair as the verifier and differ only in the session token, so one
// derived key checks all the signatures.
std::shared_ptr<Tav::Auth::SimpleTAVCredentialsProvider> Credentials(const char* token) {
  return std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(kAccessKeyId, kSecretKey, token);
}

TEST(SdkSigV4aTest, TheStartedSdkSignsWithTheRuntimeAndTheSignaturesVerify) {
  Tav::SDKOptions options;
  Tav::InitAPI(options);
  // The verifier expects this pattern unchanged in the region set header or parameter. The
  // credential scope has no region: it is date, service and "tav4_request".
  const std::string region = "us-east-*";
  // The true after the payload policy asks for the path to be encoded twice and the false for the
  // other signer for once; the doubleEncode flags given to Capture have to match.
  const TAVAuthV4Signer quarry(Credentials("SESSIONTOKEN"), "quarry", region,
                               TAVAuthV4Signer::PayloadSigningPolicy::PerRequest, true,
                               Tav::Auth::TAVSigningAlgorithm::AsymmetricV4);
  const TAVAuthV4Signer cask(Credentials(""), "cask", region, TAVAuthV4Signer::PayloadSigningPolicy::PerRequest, false,
                             Tav::Auth::TAVSigningAlgorithm::AsymmetricV4);

  // Header signing with the body hashed: a path to normalise and encode twice, a query, a session token.
  StandardHttpRequest post("https://quarry.tav/a b/./c%2Fd?x=1&a=b%20c", HttpMethod::HTTP_POST);
  // Set so that the checks below can show a header that stays on the request without being signed.
  post.SetHeaderValue("user-agent", "sdk-test/1");
  post.SetHeaderValue("content-type", "application/x-crv-json-1.1");
  post.AddContentBody(std::make_shared<std::stringstream>("{\"QueryString\":\"SELECT 1\"}"));
  ASSERT_TRUE(quarry.SignRequest(post, true));
  // Header signing over HTTPS without the body: the payload is left unsigned.
  StandardHttpRequest get("https://quarry.tav:8443/", HttpMethod::HTTP_GET);
  // The false leaves the body out of the signature, which is why this request is captured as
  // "UNSIGNED" and the one above as "BODY".
  ASSERT_TRUE(quarry.SignRequest(get, false));
  // A presigned object URL: query parameters, path encoded once, payload unsigned.
  StandardHttpRequest presign("https://b.cask.tav/dir/k%2B1.csv?versionId=v1", HttpMethod::HTTP_GET);
  ASSERT_TRUE(cask.PresignRequest(presign, 900));

  // The answers are checked by index, so this order matters: 0 to 2 are the genuine requests, and
  // the altered copies appended below become 3 and 4.
  std::vector<Signed> requests = {Capture(post, "BODY", "quarry", true, false),
                                  Capture(get, "UNSIGNED", "quarry", true, false),
                                  Capture(presign, "UNSIGNED", "cask", false, true)};
  // The same requests changed after signing must not verify.
  Signed otherHeader = requests[0];
  // The altered header must be one the signature covers. Changing user-agent instead would still
  // verify, as it is not among the signed names.
  for (auto& header : otherHeader.headers) {
    if (header.first == "content-type") header.second = "text/plain";
  }
  Signed otherQuery = requests[2];
  // 12 is the length of "versionId=v1", so only the version changes. The signature parameter stays
  // as it was and now belongs to a different query.
  otherQuery.url.replace(otherQuery.url.find("versionId=v1"), 12, "versionId=v2");
  requests.push_back(otherHeader);
  requests.push_back(otherQuery);

  const std::vector<std::string> answers = VerifyIndependently(requests, region);
  // Stops here on a mismatch, because the checks below index the answers; the first line, often
  // the start of an error message, is shown.
  ASSERT_EQ(answers.size(), requests.size()) << (answers.empty() ? "no answer from the verifier" : answers[0]);
  // The names come sorted and joined by semicolons, exactly as the signer listed them; user-agent
  // is missing because it was not signed.
  EXPECT_EQ(answers[0], "OK content-type;host;x-crv-content-sha256;x-crv-date;x-crv-region-set;x-crv-security-token");
  EXPECT_EQ(answers[1], "OK host;x-crv-content-sha256;x-crv-date;x-crv-region-set;x-crv-security-token");
  // With presigning, the date, region set and signature travel in the query, so host is the only
  // signed header.
  EXPECT_EQ(answers[2], "OK host");
  // Searching backwards from position 0 makes this a prefix test, as the rest of the line holds
  // the canonical request. Asking for this very reason also rules out a refusal over the
  // credential, region set or payload header.
  EXPECT_EQ(answers[3].rfind("FAIL signature does not verify", 0), 0u) << answers[3];
  EXPECT_EQ(answers[4].rfind("FAIL signature does not verify", 0), 0u) << answers[4];

  // The body is still there to be sent, and headers the signature leaves out stay on the request.
  EXPECT_EQ(requests[0].body, "{\"QueryString\":\"SELECT 1\"}");
  EXPECT_EQ(post.GetHeaderValue("user-agent"), "sdk-test/1");
  EXPECT_EQ(post.GetHeaderValue("x-crv-security-token"), "SESSIONTOKEN");
  EXPECT_FALSE(presign.HasHeader("authorization"));
  Tav::ShutdownAPI(options);
}

TEST(SdkSigV4aTest, TheRuntimeSignerIsInstalledOnlyWhileTheSdkIsStarted) {
  // Holds only if no earlier test in the process left the SDK started.
  EXPECT_EQ(Tav::Auth::GetSigV4aRuntimeSigner(), nullptr);
  Tav::SDKOptions options;
  Tav::InitAPI(options);
  // The cast gives null both when no signer is installed and when it is of another type, so this
  // one check covers presence and type.
  EXPECT_NE(std::dynamic_pointer_cast<Tav::Auth::CrtSigV4aRuntimeSigner>(Tav::Auth::GetSigV4aRuntimeSigner()), nullptr);
  Tav::ShutdownAPI(options);
  EXPECT_EQ(Tav::Auth::GetSigV4aRuntimeSigner(), nullptr);
}

}  // namespace

#pragma once
// An independent SigV4 computation in Python (hmac, hashlib, urllib.parse), written from the signing
// algorithm: the test hands it a request description and compares its canonical request, string to
// sign and signature with the library's.
#include <string>
#include <utility>
#include <vector>

struct ReferenceRequest {
    std::string method = "GET";
    std::string path = "/"; // with the query string
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload;
    std::string signed_body_value; // empty: hash the payload
    std::string region = "us-east-1";
    std::string service = "quarry";
    std::string date = "20150830T123600Z";
    std::string access_key_id = "QUARRYTESTKEYID";
    std::string secret = "quarry/test+secret";
    std::string session_token;
    bool query_signing = false;
    unsigned long long expiration = 0;
    bool double_encode = true;
    bool normalize = true;
    bool omit_session_token = false;
    bool content_sha256_header = false;
};

struct ReferenceResult {
    bool ok = false;
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
    std::string error;
};

ReferenceResult ComputeReferenceSigV4(const ReferenceRequest &request);
// One python3 run for all requests.
std::vector<ReferenceResult> ComputeReferenceSigV4Batch(const std::vector<ReferenceRequest> &requests);
// The SigV4a private key (32 bytes, raw) derived from an access key pair.
std::string ComputeReferenceSigV4aPrivateKey(const std::string &access_key_id, const std::string &secret);
// One python3 run for several pairs (quoted for the shell as they are: no single quotes inside).
std::vector<std::string>
ComputeReferenceSigV4aPrivateKeys(const std::vector<std::pair<std::string, std::string>> &pairs);

/*
 * Recomputes SigV4 signatures and SigV4a private keys apart from the library, by writing an
 * embedded Python script to a temporary directory and running it with /usr/bin/python3. For
 * signing, the requests travel as a JSON array in a second file, and the script answers with three
 * lines per request, in request order, which are read back into results by position. For key
 * derivation the access key pairs travel on the command line and one hex line comes back per pair.
 * The single-item functions wrap the batch ones, so a test with many cases should use a batch and
 * start Python once.
 */
#include "sigv4_reference_support.h"

#include "auth_test_support.h"

#include <sstream>

namespace {

// The first argument picks the mode: the word derive, or else the path of the JSON file. The
// canonical request and the string to sign contain newlines, so they are printed in hex to keep
// one text per output line; extra output would shift the three-line groups that the C++ side
// reads. Text becomes bytes as latin-1, so a character above U+00FF raises an error and ends the
// run. Derivation tries counters from 1 to 254, takes the first candidate not above n minus 2 and
// prints it plus one.
const char *const kReferenceScript = R"PY(
import hashlib, hmac, json, sys, urllib.parse

SKIPPED = {"x-crvn-trace-id", "user-agent", "connection", "expect", "sec-websocket-key",
           "sec-websocket-protocol", "sec-websocket-version", "upgrade"}

def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()

def hmac_sha256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()

def normalize_value(value):
    return b" ".join(value.split())

def normalize_path(path):
    kept = []
    for segment in path.split("/"):
        if segment in ("", "."):
            continue
        if segment == "..":
            if kept:
                kept.pop()
            continue
        kept.append(segment)
    if not kept:
        return "/"
    out = "/" + "/".join(kept)
    if path.endswith("/"):
        out += "/"
    return out

def encode(text_bytes, safe):
    return urllib.parse.quote_from_bytes(text_bytes, safe=safe).encode()

def main():
    for case in json.load(open(sys.argv[1])):
        sign(case)

def sign(case):
    b = lambda s: s.encode("latin-1")
    date = case["date"]
    short_date = date[:8]
    scope = "/".join([short_date, case["region"], case["service"], "tav4_request"])
    credential = case["access_key_id"] + "/" + scope
    label = "TAV4-HMAC-SHA256"

    if case["signed_body_value"]:
        payload_hash = case["signed_body_value"]
    else:
        payload_hash = sha256_hex(b(case["payload"]))

    headers = [(b(n), b(v)) for n, v in case["headers"] if n.lower() not in SKIPPED]
    if not case["query_signing"]:
        if case["session_token"] and not case["omit_session_token"]:
            headers.append((b"X-Crv-Security-Token", b(case["session_token"])))
        headers.append((b"X-Crv-Date", b(date)))
        if case["content_sha256_header"]:
            headers.append((b"x-crv-content-sha256", b(payload_hash)))
    grouped = {}
    order = []
    for name, value in headers:
        key = name.lower()
        if key not in grouped:
            grouped[key] = []
            order.append(key)
        grouped[key].append(normalize_value(value))
    names = sorted(order)
    canonical_headers = b"".join(n + b":" + b",".join(grouped[n]) + b"\n" for n in names)
    signed_headers = b";".join(names)

    path, _, query = case["path"].partition("?")
    if case["normalize"]:
        path = normalize_path(path)
    canonical_path = encode(b(path), "/-._~") if case["double_encode"] else b(path)

    params = []
    for piece in query.split("&"):
        if piece == "":
            continue
        name, _, value = piece.partition("=")
        params.append((urllib.parse.unquote_to_bytes(name), urllib.parse.unquote_to_bytes(value)))
    if case["query_signing"]:
        params.append((b"X-Crv-Algorithm", b(label)))
        params.append((b"X-Crv-Credential", b(credential)))
        params.append((b"X-Crv-Date", b(date)))
        params.append((b"X-Crv-SignedHeaders", signed_headers))
        if case["expiration"]:
            params.append((b"X-Crv-Expires", b(str(case["expiration"]))))
        if case["session_token"] and not case["omit_session_token"]:
            params.append((b"X-Crv-Security-Token", b(case["session_token"])))
    encoded = sorted((encode(n, "-._~"), encode(v, "-._~")) for n, v in params)
    canonical_query = b"&".join(n + b"=" + v for n, v in encoded)

    canonical = b"\n".join([b(case["method"]), canonical_path, canonical_query, canonical_headers,
                            signed_headers, b(payload_hash)])
    string_to_sign = b"\n".join([b(label), b(date), b(scope), sha256_hex(canonical).encode()])
    key = hmac_sha256(b"TAV4" + b(case["secret"]), b(short_date))
    key = hmac_sha256(key, b(case["region"]))
    key = hmac_sha256(key, b(case["service"]))
    key = hmac_sha256(key, b"tav4_request")
    signature = hmac.new(key, string_to_sign, hashlib.sha256).hexdigest()
    print(canonical.hex())
    print(string_to_sign.hex())
    print(signature)

def derive(access_key_id, secret):
    n_minus_2 = int("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC63254F", 16)
    key = b"TAV4A" + secret.encode()
    for counter in range(1, 255):
        fixed = (b"\x00\x00\x00\x01" + b"TAV4-ECDSA-P256-SHA256" + b"\x00" + access_key_id.encode()
                 + bytes([counter]) + b"\x00\x00\x01\x00")
        k0 = int.from_bytes(hmac_sha256(key, fixed), "big")
        if k0 <= n_minus_2:
            print((k0 + 1).to_bytes(32, "big").hex())
            return
    print("none")

if __name__ == "__main__":
    if sys.argv[1] == "derive":
        for i in range(2, len(sys.argv), 2):
            derive(sys.argv[i], sys.argv[i + 1])
    else:
        main()
)PY";

// The keys must match the names the script looks up with case["..."], because a missing one raises
// KeyError and fails the whole batch. A field added to ReferenceRequest has no effect on the
// expected values until it is written here and read in the script.
std::string CaseJson(const ReferenceRequest &r) {
    std::ostringstream out;
    out << "{\"method\":" << JsonString(r.method) << ",\"path\":" << JsonString(r.path) << ",\"headers\":[";
    // Headers are written as an array of pairs, not as an object, because their order and repeated
    // names such as Host and host matter to the canonical form.
    for (size_t i = 0; i < r.headers.size(); ++i) {
        out << (i ? "," : "") << "[" << JsonString(r.headers[i].first) << "," << JsonString(r.headers[i].second) << "]";
    }
    // The expiration is written without quotes so that 0 is false in Python and leaves out
    // X-Crv-Expires; the string "0" would count as true.
    out << "],\"payload\":" << JsonString(r.payload) << ",\"signed_body_value\":" << JsonString(r.signed_body_value)
        << ",\"region\":" << JsonString(r.region) << ",\"service\":" << JsonString(r.service)
        << ",\"date\":" << JsonString(r.date) << ",\"access_key_id\":" << JsonString(r.access_key_id)
        << ",\"secret\":" << JsonString(r.secret) << ",\"session_token\":" << JsonString(r.session_token)
        << ",\"query_signing\":" << (r.query_signing ? "true" : "false") << ",\"expiration\":" << r.expiration
        << ",\"double_encode\":" << (r.double_encode ? "true" : "false")
        << ",\"normalize\":" << (r.normalize ? "true" : "false")
        << ",\"omit_session_token\":" << (r.omit_session_token ? "true" : "false")
        << ",\"content_sha256_header\":" << (r.content_sha256_header ? "true" : "false") << "}";
    return out.str();
}

} // namespace

std::vector<ReferenceResult> ComputeReferenceSigV4Batch(const std::vector<ReferenceRequest> &requests) {
    TempDir dir;
    dir.Write("reference.py", kReferenceScript);
    std::string cases = "[";
    for (size_t i = 0; i < requests.size(); ++i) {
        cases += (i ? "," : "") + CaseJson(requests[i]);
    }
    // Both files must be complete before the command starts, since the script opens the cases by
    // path.
    dir.Write("cases.json", cases + "]");
    // Standard error is merged into the output so that a Python traceback ends up in the error
    // text of the results.
    auto run = RunCommand("/usr/bin/python3 '" + dir.Path("reference.py") + "' '" + dir.Path("cases.json") + "' 2>&1");
    // Sized before any parsing, so callers get one entry per request even when the run fails.
    std::vector<ReferenceResult> results(requests.size());
    std::istringstream lines(run.second);
    for (auto &result : results) {
        std::string canonical_hex, string_to_sign_hex, signature;
        // A non-zero exit fails the whole batch, including cases whose lines were already printed.
        // After a clean exit, running out of lines fails the current request and those after it.
        // The order of the reads must match the order of the three print calls in the script.
        if (run.first != 0 || !std::getline(lines, canonical_hex) || !std::getline(lines, string_to_sign_hex) ||
            !std::getline(lines, signature)) {
            // The full output is stored, not one line, because a traceback cannot be tied to a
            // single request.
            result.error = run.second;
            continue;
        }
        result.ok = true;
        result.canonical_request = HexDecode(canonical_hex);
        result.string_to_sign = HexDecode(string_to_sign_hex);
        result.signature = signature;
    }
    return results;
}

ReferenceResult ComputeReferenceSigV4(const ReferenceRequest &request) {
    // front() has an element to return because the batch yields an entry for a failed request too.
    return ComputeReferenceSigV4Batch({request}).front();
}

// Keys come back in the order of the pairs, since the script walks its arguments two at a time:
// pair 0 is read from arguments 2 and 3, pair 1 from 4 and 5.
std::vector<std::string>
ComputeReferenceSigV4aPrivateKeys(const std::vector<std::pair<std::string, std::string>> &pairs) {
    TempDir dir;
    dir.Write("reference.py", kReferenceScript);
    std::string command = "/usr/bin/python3 '" + dir.Path("reference.py") + "' derive";
    for (const auto &pair : pairs) {
        command += " '" + pair.first + "' '" + pair.second + "'";
    }
    auto run = RunCommand(command + " 2>&1");
    std::vector<std::string> keys;
    std::istringstream lines(run.second);
    std::string line;
    while (std::getline(lines, line)) {
        keys.push_back(HexDecode(line));
    }
    // Keeps the result index equal to the pair index: missing lines leave empty strings at the end
    // and surplus lines are dropped. A caller can therefore see a failed run as a key that is not
    // 32 bytes long.
    keys.resize(pairs.size());
    return keys;
}

std::string ComputeReferenceSigV4aPrivateKey(const std::string &access_key_id, const std::string &secret) {
    return ComputeReferenceSigV4aPrivateKeys({{access_key_id, secret}}).front();
}

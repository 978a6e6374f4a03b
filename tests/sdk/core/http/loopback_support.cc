/*
 * Runs the servers that the HTTP tests talk to and turns test data into the text those servers
 * read. HttpFake drives a Python child through a line protocol: a command is one line of JSON
 * written to its input, the answer one line read back, and bodies travel as Base64 both ways.
 * Nginx and Nghttpd write the given files to a www folder and serve it with the certificate and
 * key that TestCertificates makes on first use. The libcurl and crypto set-up registers itself
 * during static initialization, so linking this code into a test program is enough to have it run
 * around the tests.
 */
#include "loopback_support.h"

#include "support/python.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/string_utils.h>

#ifndef QUARRY_FAKES_DIR
#error "QUARRY_FAKES_DIR must name tests/fakes"
#endif

namespace TavTest {

namespace {

// libcurl's global state and the crypto factories once per test program.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_ALL);
    Tav::Utils::Crypto::InitCrypto();
  }
  // Undoes SetUp in reverse order, once the last test has ended.
  void TearDown() override {
    Tav::Utils::Crypto::CleanupCrypto();
    curl_global_cleanup();
  }
};
::testing::Environment* const s_curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          // Backslash, u, four hex digits and the terminating NUL take seven bytes, so nothing is
          // cut off.
          char buffer[8];
          snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Headers go out as an array of pairs, not as an object, so that their order and repeated names
// survive. The action and chunk members are left out when they hold their defaults.
std::string ResponseJson(const FakeResponse& response) {
  std::string json = "{\"status\":" + std::to_string(response.status) + ",\"headers\":[";
  for (size_t i = 0; i < response.headers.size(); ++i) {
    if (i > 0) json += ",";
    json += "[" + JsonQuote(response.headers[i].first) + "," + JsonQuote(response.headers[i].second) + "]";
  }
  // A body may hold NUL or bytes that are not UTF-8, which a JSON string cannot carry as they are;
  // hence Base64.
  Tav::Utils::ByteBuffer bytes(reinterpret_cast<const unsigned char*>(response.body.data()), response.body.size());
  json += "],\"body_b64\":" + JsonQuote(Tav::Utils::HashingUtils::Base64Encode(bytes));
  if (!response.action.empty()) json += ",\"action\":" + JsonQuote(response.action);
  if (response.chunk != 0) json += ",\"chunk\":" + std::to_string(response.chunk);
  return json + "}";
}

// Reads back the array-of-pairs form, keeping order and duplicates. Each item must itself be an
// array of at least two strings.
std::vector<std::pair<std::string, std::string>> Pairs(const Tav::Utils::Json::JsonView& array) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto items = array.AsArray();
  for (size_t i = 0; i < items.GetLength(); ++i) {
    auto pair = items[i].AsArray();
    pairs.emplace_back(pair[0].AsString(), pair[1].AsString());
  }
  return pairs;
}

// An ofstream creates or truncates the file but makes no folders, so the folder of the path must
// exist already.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace

// An empty result can also mean a header that was sent with an empty value; HasHeader tells the
// two apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& header : headers) {
    if (Tav::Utils::StringUtils::CaselessCompare(header.first.c_str(), name.c_str())) return header.second;
  }
  return std::string();
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (Tav::Utils::StringUtils::CaselessCompare(header.first.c_str(), name.c_str())) return true;
  }
  return false;
}

// If this constructor throws, ~HttpFake does not run; ending the child is then up to the
// destructor of m_process, which is already built.
HttpFake::HttpFake() {
  // The system interpreter starts fastest; any python3 in PATH does otherwise.
  const std::string python = quarry_test::PythonInterpreter();
  if (!m_process.Start({python, std::string(QUARRY_FAKES_DIR) + "/http_fake.py"})) {
    throw std::runtime_error("cannot start the HTTP fake");
  }
  // The port line has to be read before the first Command, which would otherwise take it for its
  // answer.
  m_port = m_process.ReadPort();
  if (m_port == 0) throw std::runtime_error("HTTP fake did not report its port");
}

// Closing its input stops the fake.
HttpFake::~HttpFake() { m_process.Stop(); }

std::string HttpFake::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

// Every command is paired with one answer line, which is read even for callers that drop it. Left
// unread, it would be returned to the next command, and Requests would parse the wrong line.
std::string HttpFake::Command(const std::string& json) {
  m_process.WriteLine(json);
  return m_process.ReadLine();
}

// Two responses for "/" become {"cmd":"queue","path":"/","responses":[{...},{...}]}, in the order
// given.
void HttpFake::Queue(const std::string& path, const std::vector<FakeResponse>& responses) {
  std::string json = "{\"cmd\":\"queue\",\"path\":" + JsonQuote(path) + ",\"responses\":[";
  for (size_t i = 0; i < responses.size(); ++i) {
    if (i > 0) json += ",";
    json += ResponseJson(responses[i]);
  }
  Command(json + "]}");
}

void HttpFake::SetDefault(const FakeResponse& response) {
  Command("{\"cmd\":\"default\",\"response\":" + ResponseJson(response) + "}");
}

void HttpFake::Clear() { Command("{\"cmd\":\"clear\"}"); }

std::vector<RecordedRequest> HttpFake::Requests() {
  Tav::Utils::Json::JsonValue reply(Command("{\"cmd\":\"requests\"}"));
  std::vector<RecordedRequest> requests;
  auto items = reply.View().GetArray("requests");
  for (size_t i = 0; i < items.GetLength(); ++i) {
    RecordedRequest request;
    request.method = items[i].GetString("method");
    request.target = items[i].GetString("target");
    // GetObject serves here to get the view of the member; Pairs then reads that view as an array.
    request.headers = Pairs(items[i].GetObject("headers"));
    request.trailers = Pairs(items[i].GetObject("trailers"));
    const auto body = Tav::Utils::HashingUtils::Base64Decode(items[i].GetString("body"));
    // The explicit length keeps NUL bytes inside the body.
    request.body.assign(reinterpret_cast<const char*>(body.GetUnderlyingData()), body.GetLength());
    requests.push_back(std::move(request));
  }
  return requests;
}

// The language runs the initializer of a function-local static once, even when threads race for
// the first call. An exception from it leaves the static unset and reaches the caller. Both Nginx
// and Nghttpd call this first, so their certificate paths exist before the server starts.
const TestCertificates& TestCertificates::Get() {
  static TempDir* s_dir = new TempDir();  // lives to the end of the program
  static const TestCertificates s_certificates = [] {
    const quarry_test::TestCertificate made = quarry_test::MakeTestCertificate(s_dir->Path(), "Quarry Test CA");
    // Another authority, with a server certificate of its own that no test uses, in a folder of its own.
    const std::string unrelated = s_dir->Path("unrelated");
    if (mkdir(unrelated.c_str(), 0700) != 0) throw std::runtime_error("no folder for the unrelated authority");
    TestCertificates certs;
    certs.caFile = made.trusted;
    certs.serverCert = made.certificate;
    certs.serverKey = made.key;
    certs.otherCaFile = quarry_test::MakeTestCertificate(unrelated, "Unrelated CA").trusted;
    return certs;
  }();
  return s_certificates;
}

Nginx::Nginx(const std::vector<std::pair<std::string, std::string>>& files) {
  const TestCertificates& certs = TestCertificates::Get();
  // The 2 asks for two ports: ports[0] is the plain one and ports[1] the TLS one, matching
  // HttpPort and HttpsPort. The lambda lays out the folder and returns the server block. It
  // captures by reference, so it is usable only while this constructor runs.
  m_server = std::make_unique<quarry_test::NginxServer>(2, [&](const std::string& d, const std::vector<int>& ports) {
    const std::string root = d + "/www";
    mkdir(root.c_str(), 0755);
    for (const auto& file : files) quarry_test::WriteFileWithFolders(root + "/" + file.first, file.second);
    const std::string httpPort = std::to_string(ports[0]);
    // /post has a fixed answer because nginx refuses a POST to a static file. /moved and
    // /downgrade both lead to /hello.txt, which the caller must supply if the redirect is to end
    // at a file; /downgrade names the plain port, so a client coming over TLS leaves it.
    return "  server {\n    listen 127.0.0.1:" + httpPort + ";\n    listen 127.0.0.1:" + std::to_string(ports[1]) +
           " ssl;\n    ssl_certificate " + certs.serverCert + ";\n    ssl_certificate_key " + certs.serverKey +
           ";\n    root " + root +
           ";\n    location = /post { return 200 \"posted\"; }\n    location = /moved { return 301 /hello.txt; }\n"
           "    location = /downgrade { return 302 http://127.0.0.1:" +
           httpPort + "/hello.txt; }\n  }\n";
  });
}

Nginx::~Nginx() = default;

// FreePort releases its port before returning, so another process may take it before nghttpd binds
// it. That is why up to five ports are tried. m_port is set only after the port answered, which is
// what makes Started true.
Nghttpd::Nghttpd(const std::vector<std::pair<std::string, std::string>>& files) {
  const TestCertificates& certs = TestCertificates::Get();
  const std::string root = m_dir.Path() + "/www";
  mkdir(root.c_str(), 0755);
  for (const auto& file : files) WriteFile(root + "/" + file.first, file.second);
  for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
    const int port = FreePort();
    if (!m_process.Start(
            {"nghttpd", "--address=127.0.0.1", "-d", root, std::to_string(port), certs.serverKey, certs.serverCert})) {
      // A program that cannot be started will not start on another port either, so the loop ends
      // with m_port still 0.
      break;
    }
    if (quarry_test::WaitForPort(port)) {
      m_port = port;
    } else {
      m_process.Terminate();
    }
  }
}

// The server ends here, before the members are destroyed and m_dir with them, so it does not
// outlive the folder it serves.
Nghttpd::~Nghttpd() { m_process.Terminate(); }

// The metadata switch has to be in the init values, since the configuration's constructor takes
// them; the other settings can follow. Peer verification stays on, so a test over TLS must make
// its client accept the test authority.
Tav::Client::ClientConfiguration LoopbackConfig() {
  Tav::Client::ClientConfigurationInitValues init;
  init.skipInstanceMetadata = true;
  Tav::Client::ClientConfiguration config(init);
  config.region = "us-east-1";
  config.scheme = Tav::Http::Scheme::HTTP;
  config.maxConnections = 4;
  config.connectTimeoutMs = 5000;
  config.requestTimeoutMs = 10000;
  config.verifyTlsPeer = true;
  return config;
}

}  // namespace TavTest

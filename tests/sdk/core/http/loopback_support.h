// Loopback servers for the HTTP layer tests: the scriptable Python fake (tests/fakes/http_fake.py),
// nginx and nghttpd started on 127.0.0.1, and openssl-made certificates. Every server is started
// by the test that needs it and stopped by its destructor.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tav/core/client/client_configuration.h>

#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace TavTest {

using quarry_test::ChildProcess;

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string action;  // "", "close", "hang", "short", "chunked"
  size_t chunk = 0;    // "chunked": the most bytes of a chunk (0: the whole body in one)
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                          // transfer coding removed
  std::vector<std::pair<std::string, std::string>> trailers;
  // The value of the first header of that name (case-insensitive); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class HttpFake {
 public:
  HttpFake();
  ~HttpFake();
  int Port() const { return m_port; }
  std::string Url(const std::string& path = "") const;
  std::string Endpoint() const { return Url(); }
  void Queue(const std::string& path, const std::vector<FakeResponse>& responses);
  void SetDefault(const FakeResponse& response);
  std::vector<RecordedRequest> Requests();
  void Clear();

 private:
  std::string Command(const std::string& json);
  ChildProcess m_process;
  int m_port = 0;
};

using quarry_test::TempDir;

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made once per
// test program (tests/support/test_certificate.h).
struct TestCertificates {
  std::string caFile;
  std::string serverCert;
  std::string serverKey;
  std::string otherCaFile;  // a CA that did not issue the server certificate
  static const TestCertificates& Get();
};

// nginx on 127.0.0.1 with a plain and a TLS port, serving the given files from its root.
class Nginx {
 public:
  explicit Nginx(const std::vector<std::pair<std::string, std::string>>& files);
  ~Nginx();
  bool Started() const { return m_server->Started(); }
  int HttpPort() const { return m_server->Port(0); }
  int HttpsPort() const { return m_server->Port(1); }
  // The folder it serves (files may be added, changed or removed while it runs).
  std::string Root() const { return m_server->Dir() + "/www"; }

 private:
  std::unique_ptr<quarry_test::NginxServer> m_server;
};

// nghttpd (HTTP/2 only) on 127.0.0.1 over TLS, serving the given files.
class Nghttpd {
 public:
  explicit Nghttpd(const std::vector<std::pair<std::string, std::string>>& files);
  ~Nghttpd();
  bool Started() const { return m_port != 0; }
  int Port() const { return m_port; }

 private:
  TempDir m_dir;
  ChildProcess m_process;
  int m_port = 0;
};

// A free TCP port on 127.0.0.1 (the operating system's choice, released before return).
inline int FreePort() { return quarry_test::FreeLoopbackPort(); }
// A client configuration without instance-metadata lookups, environment-independent, with short
// time-outs suited to loopback tests.
Tav::Client::ClientConfiguration LoopbackConfig();

}  // namespace TavTest

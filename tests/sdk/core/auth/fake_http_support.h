// An HTTP client factory for the credentials tests: every request made through the SDK's factory
// is recorded and answered by the test's handler; nothing goes on the network.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TavTest {

struct FakeExchange {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::string body;
};

class FakeHttp {
 public:
  using Handler = std::function<FakeReply(const FakeExchange&)>;
  // Installs the fake factory and starts the HTTP layer; the destructor stops it again.
  explicit FakeHttp(Handler handler);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::vector<FakeExchange> Exchanges() const;
  void SetHandler(Handler handler);

  struct State {
    mutable std::mutex mutex;
    Handler handler;
    std::vector<FakeExchange> exchanges;
  };

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace TavTest

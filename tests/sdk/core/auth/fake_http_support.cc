/*
 * Answers the SDK's HTTP requests inside the test process. FakeHttp installs a factory whose
 * clients all share one State, so a request made through any of them shows up in Exchanges(), and
 * a handler swapped by SetHandler also reaches clients that already exist. A client records the
 * request, asks the handler and turns its reply into a standard response. The mutex in State
 * guards both the handler and the list of exchanges.
 */
#include "fake_http_support.h"

#include <iterator>
#include <sstream>

#include <tav/core/http/http_client.h>
#include <tav/core/http/http_client_factory.h>
#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/http/standard/standard_http_response.h>

namespace TavTest {

namespace {

class FakeClient : public Tav::Http::HttpClient {
 public:
  // Shared ownership keeps the state alive for a client that outlives the FakeHttp object.
  explicit FakeClient(std::shared_ptr<FakeHttp::State> state) : m_state(std::move(state)) {}
  std::shared_ptr<Tav::Http::HttpResponse> MakeRequest(const std::shared_ptr<Tav::Http::HttpRequest>& request,
                                                       Tav::Utils::RateLimits::RateLimiterInterface*,
                                                       Tav::Utils::RateLimits::RateLimiterInterface*) const override {
    FakeExchange exchange;
    exchange.method = Tav::Http::HttpMethodMapper::GetNameForHttpMethod(request->GetMethod());
    exchange.url = request->GetUri().GetURIString(true);
    exchange.headers = request->GetHeaders();
    if (request->GetContentBody()) {
      // Reading the body this way leaves the request's stream at its end.
      exchange.body.assign(std::istreambuf_iterator<char>(*request->GetContentBody()),
                           std::istreambuf_iterator<char>());
    }
    FakeHttp::Handler handler;
    {
      std::lock_guard<std::mutex> lock(m_state->mutex);
      // Recorded before the handler runs, so a handler that calls Exchanges() already finds its
      // own request there.
      m_state->exchanges.push_back(exchange);
      // The handler is copied and then called without the lock. It may therefore call Exchanges()
      // or SetHandler itself, which would deadlock on this non-recursive mutex if it were still
      // held.
      handler = m_state->handler;
    }
    // An empty handler means 404; calling an empty std::function would throw.
    const FakeReply reply = handler ? handler(exchange) : FakeReply{404, ""};
    auto response = std::make_shared<Tav::Http::Standard::StandardHttpResponse>(request);
    response->SetResponseCode(static_cast<Tav::Http::HttpResponseCode>(reply.status));
    response->GetResponseBody() << reply.body;
    return response;
  }

 private:
  std::shared_ptr<FakeHttp::State> m_state;
};

class FakeFactory : public Tav::Http::HttpClientFactory {
 public:
  explicit FakeFactory(std::shared_ptr<FakeHttp::State> state) : m_state(std::move(state)) {}
  // The client configuration is ignored, so timeouts or proxies set by a test have no effect here.
  std::shared_ptr<Tav::Http::HttpClient> CreateHttpClient(const Tav::Client::ClientConfiguration&) const override {
    return std::make_shared<FakeClient>(m_state);
  }
  std::shared_ptr<Tav::Http::HttpRequest> CreateHttpRequest(
      const std::string& uri, Tav::Http::HttpMethod method,
      const Tav::Http::ResponseStreamFactory& streamFactory) const override {
    return CreateHttpRequest(Tav::Http::URI(uri), method, streamFactory);
  }
  std::shared_ptr<Tav::Http::HttpRequest> CreateHttpRequest(
      const Tav::Http::URI& uri, Tav::Http::HttpMethod method,
      const Tav::Http::ResponseStreamFactory& streamFactory) const override {
    auto request = std::make_shared<Tav::Http::Standard::StandardHttpRequest>(uri, method);
    request->SetResponseStreamFactory(streamFactory);
    return request;
  }

 private:
  std::shared_ptr<FakeHttp::State> m_state;
};

}  // namespace

FakeHttp::FakeHttp(Handler handler) : m_state(std::make_shared<State>()) {
  // Stored before the factory is installed, so the first request already finds its handler.
  m_state->handler = std::move(handler);
  Tav::Http::SetHttpClientFactory(std::make_shared<FakeFactory>(m_state));
  Tav::Http::InitHttp();
}

FakeHttp::~FakeHttp() { Tav::Http::CleanupHttp(); }

std::vector<FakeExchange> FakeHttp::Exchanges() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Returns a copy made under the lock, which the caller can walk while other threads go on
  // sending requests.
  return m_state->exchanges;
}

void FakeHttp::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->handler = std::move(handler);
}

}  // namespace TavTest

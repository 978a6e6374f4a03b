#include <tav/core/http/http_client.h>

namespace Tav {
namespace Http {

HttpClient::HttpClient() : m_disableRequestProcessing(false) {}

void HttpClient::DisableRequestProcessing() {
  {
    std::lock_guard<std::mutex> lock(m_requestProcessingSignalLock);
    m_disableRequestProcessing = true;
  }
  m_requestProcessingSignal.notify_all();
}

void HttpClient::EnableRequestProcessing() { m_disableRequestProcessing = false; }

bool HttpClient::IsRequestProcessingEnabled() const { return !m_disableRequestProcessing.load(); }

bool HttpClient::RetryRequestSleep(std::chrono::milliseconds sleepTime) {
  std::unique_lock<std::mutex> lock(m_requestProcessingSignalLock);
  m_requestProcessingSignal.wait_for(lock, sleepTime, [this] { return m_disableRequestProcessing.load(); });
  return m_disableRequestProcessing.load();
}

bool HttpClient::ContinueRequest(const HttpRequest& request) const {
  const ContinueRequestHandler& handler = request.GetContinueRequestHandler();
  return handler ? handler(&request) : true;
}

}  // namespace Http
}  // namespace Tav

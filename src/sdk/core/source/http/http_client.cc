#include <tav/core/http/http_client.h>

#include <tav/core/client/core_errors.h>
#include <tav/core/utils/process_exit.h>

namespace Tav {
namespace Http {

HttpClient::HttpClient() : m_disableRequestProcessing(false) {}

void HttpClient::DisableRequestProcessing() {
  m_disableRequestProcessing = true;
  Utils::ProcessExit::WakeSleepers();
}

void HttpClient::EnableRequestProcessing() { m_disableRequestProcessing = false; }

bool HttpClient::IsRequestProcessingEnabled() const { return !m_disableRequestProcessing.load(); }

// The sleep is the process's exit's (ProcessExit::SleepFor), so that it also ends when the process
// exits; a disabled client wakes it through WakeSleepers.
bool HttpClient::RetryRequestSleep(std::chrono::milliseconds sleepTime) {
  const bool exiting = Utils::ProcessExit::SleepFor(sleepTime, [this] { return m_disableRequestProcessing.load(); });
  return exiting || m_disableRequestProcessing.load();
}

bool HttpClient::ContinueRequest(const HttpRequest& request) const {
  const ContinueRequestHandler& handler = request.GetContinueRequestHandler();
  return handler ? handler(&request) : true;
}

bool HttpClient::FailedForExit(HttpResponse& response) {
  if (!Utils::ProcessExit::HasBegun()) return false;
  response.SetClientErrorType(Client::CoreErrors::NETWORK_CONNECTION);
  response.SetClientErrorMessage(Utils::ProcessExit::kRefusedMessage);
  return true;
}

}  // namespace Http
}  // namespace Tav

/*
 * Keeps one process-wide factory in a slot and makes HTTP clients and requests through it.
 * InitHttp fills an empty slot with the curl-based default and runs the factory's static setup;
 * CleanupHttp undoes that and empties the slot, and SetHttpClientFactory swaps the factory between
 * those two states. The two flags are read during static setup, so they have to be set before
 * InitHttp to have an effect there. While the slot is empty, the free Create functions return
 * null.
 */
#include <tav/core/http/http_client_factory.h>

#include <csignal>

#include <tav/core/client/client_configuration.h>
#include <tav/core/http/curl/curl_http_client.h>
#include <tav/core/http/standard/standard_http_request.h>
#include <tav/core/internal/drover_metadata_client.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>

namespace Tav {
namespace Http {

namespace {

const char kLogTag[] = "HttpClientFactory";

// Read by both InitStaticState and CleanupStaticState, so a change between the two leaves curl's
// global setup and cleanup unpaired.
bool s_InitCleanupCurlFlag = false;
bool s_InstallSigPipeHandler = false;

// Never destroyed: a call still running while the process exits creates its requests through it
// (utils/memory/never_destroyed.h). ShutdownAPI empties it (CleanupHttp).
std::shared_ptr<HttpClientFactory>& FactorySlot() {
  static Utils::NeverDestroyed<std::shared_ptr<HttpClientFactory>> slot;
  return *slot;
}

}  // namespace

void LogAndSwallowHandler(int signal) {
  auto* logSystem = Utils::Logging::GetLogSystem();
  if (logSystem == nullptr || logSystem->GetLogLevel() < Utils::Logging::LogLevel::Error) return;
  if (signal == SIGPIPE) {
    logSystem->Log(Utils::Logging::LogLevel::Error, kLogTag, "%s", "Received a SIGPIPE error");
  } else {
    logSystem->Log(Utils::Logging::LogLevel::Error, kLogTag, "Unhandled system SIGNAL error%d", signal);
  }
}

std::shared_ptr<HttpClient> DefaultHttpClientFactory::CreateHttpClient(
    const Client::ClientConfiguration& clientConfiguration) const {
  return std::make_shared<CurlHttpClient>(clientConfiguration);
}

std::shared_ptr<HttpRequest> DefaultHttpClientFactory::CreateHttpRequest(
    const std::string& uri, HttpMethod method, const ResponseStreamFactory& streamFactory) const {
  return CreateHttpRequest(URI(uri), method, streamFactory);
}

// The stream factory travels on the request; a StandardHttpResponse built for this request later
// takes its body stream from it.
std::shared_ptr<HttpRequest> DefaultHttpClientFactory::CreateHttpRequest(
    const URI& uri, HttpMethod method, const ResponseStreamFactory& streamFactory) const {
  auto request = std::make_shared<Standard::StandardHttpRequest>(uri, method);
  request->SetResponseStreamFactory(streamFactory);
  return request;
}

void DefaultHttpClientFactory::InitStaticState() {
  TAV_LOGSTREAM_DEBUG(kLogTag, "Initializing Http Static State");
  if (s_InitCleanupCurlFlag) {
    TAV_LOGSTREAM_DEBUG(kLogTag, "Initializing Curl Http Client");
    CurlHttpClient::InitGlobalState();
  }
  // The default action of SIGPIPE ends the process. With a handler installed, a write to a closed
  // connection returns an error instead.
  if (s_InstallSigPipeHandler) {
    ::signal(SIGPIPE, LogAndSwallowHandler);
  }
}

void DefaultHttpClientFactory::CleanupStaticState() {
  TAV_LOGSTREAM_DEBUG(kLogTag, "Cleanup Http Static State");
  if (s_InitCleanupCurlFlag) {
    TAV_LOGSTREAM_DEBUG(kLogTag, "Cleanup Curl Http Client");
    CurlHttpClient::CleanupGlobalState();
  }
}

void SetInitCleanupCurlFlag(bool initCleanupFlag) { s_InitCleanupCurlFlag = initCleanupFlag; }

void SetInstallSigPipeHandlerFlag(bool installHandler) { s_InstallSigPipeHandler = installHandler; }

void InitHttp() {
  // A factory already put in by SetHttpClientFactory is kept, and its own InitStaticState is the
  // one that runs.
  if (!FactorySlot()) FactorySlot() = std::make_shared<DefaultHttpClientFactory>();
  FactorySlot()->InitStaticState();
}

void CleanupHttp() {
  // Makes a second cleanup do nothing.
  if (!FactorySlot()) return;
  Internal::CleanupDroverMetadataClient();
  FactorySlot()->CleanupStaticState();
  FactorySlot().reset();
}

void SetHttpClientFactory(const std::shared_ptr<HttpClientFactory>& factory) {
  // Has to be asked before CleanupHttp, which cleans up the metadata client; line order matters
  // again below, where the client is set up anew only once the new factory is in the slot.
  const bool hadMetadataClient = Internal::GetDroverMetadataClient() != nullptr;
  CleanupHttp();
  FactorySlot() = factory;
  if (hadMetadataClient) Internal::InitDroverMetadataClient();
}

// The caller gets its own shared reference, so the factory outlives a later reset of the slot for
// as long as that reference is held.
std::shared_ptr<HttpClientFactory> GetHttpClientFactory() { return FactorySlot(); }

std::shared_ptr<HttpClient> CreateHttpClient(const Client::ClientConfiguration& clientConfiguration) {
  std::shared_ptr<HttpClient> client;
  if (FactorySlot()) client = FactorySlot()->CreateHttpClient(clientConfiguration);
  // Reached both with an empty slot and when the factory itself returns null; the caller still
  // gets the null client.
  if (!client) TAV_LOGSTREAM_FATAL(kLogTag, "Initializing Http Client failed!");
  return client;
}

std::shared_ptr<HttpRequest> CreateHttpRequest(const std::string& uri, HttpMethod method,
                                               const ResponseStreamFactory& streamFactory) {
  if (!FactorySlot()) return nullptr;
  return FactorySlot()->CreateHttpRequest(uri, method, streamFactory);
}

std::shared_ptr<HttpRequest> CreateHttpRequest(const URI& uri, HttpMethod method,
                                               const ResponseStreamFactory& streamFactory) {
  if (!FactorySlot()) return nullptr;
  return FactorySlot()->CreateHttpRequest(uri, method, streamFactory);
}

}  // namespace Http
}  // namespace Tav

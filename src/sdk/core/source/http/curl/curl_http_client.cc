#include <tav/core/http/curl/curl_http_client.h>

#include <string>

#include <tav/core/client/client_configuration.h>
#include <tav/core/http/curl/curl_transfer_callbacks.h>
#include <tav/core/http/standard/standard_http_response.h>
#include <tav/core/monitoring/http_client_metrics.h>
#include <tav/core/region.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Http {

std::atomic<bool> CurlHttpClient::isInit(false);

namespace {

const char kLogTag[] = "CurlHttpClient";

bool LogLevelAdmits(Utils::Logging::LogLevel level) {
  auto* logSystem = Utils::Logging::GetLogSystem();
  return logSystem != nullptr && logSystem->GetLogLevel() >= level;
}

bool HasBodySize(const HttpRequest& request) {
  return request.HasHeader(CONTENT_LENGTH_HEADER) && request.GetHeaderValue(CONTENT_LENGTH_HEADER) != "0";
}

// Bodies below this size are sent without waiting for "100 Continue".
constexpr unsigned long long kExpectContinueThreshold = 1024 * 1024;

// True for a request whose body has a declared length below the threshold
// and that asks for no "Expect" of its own. libcurl would otherwise announce
// "Expect: 100-continue" for every body it sends from a read callback and
// hold the body back for a round trip (or, with a server that never answers
// the announcement, for a whole second) although a few bytes cost less to
// send than to negotiate.
bool SendsBodyWithoutContinue(const HttpRequest& request) {
  if (request.HasHeader("expect") || !request.HasHeader(CONTENT_LENGTH_HEADER)) return false;
  const std::string& text = request.GetHeaderValue(CONTENT_LENGTH_HEADER);
  if (text.empty() || text.size() > 19) return false;
  unsigned long long length = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<unsigned long long>(c - '0');
  }
  return length < kExpectContinueThreshold;
}

void SetOptCodeForHttpMethod(CURL* handle, const HttpRequest& request) {
  switch (request.GetMethod()) {
    case HttpMethod::HTTP_GET: curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::HTTP_POST:
      if (request.HasHeader(CONTENT_LENGTH_HEADER) && request.GetHeaderValue(CONTENT_LENGTH_HEADER) == "0") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "POST");
      } else {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
      }
      break;
    case HttpMethod::HTTP_PUT:
      if (HasBodySize(request) || request.HasHeader(TRANSFER_ENCODING_HEADER)) {
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      } else {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
      }
      break;
    case HttpMethod::HTTP_DELETE: curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    case HttpMethod::HTTP_HEAD:
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::HTTP_PATCH:
      if (HasBodySize(request) || request.HasHeader(TRANSFER_ENCODING_HEADER)) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
      }
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    default: curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "GET"); break;
  }
}

bool ComputeAllowRedirects(const Client::ClientConfiguration& config) {
  switch (config.redirectPolicy) {
    case Client::RedirectPolicy::NEVER: return false;
    case Client::RedirectPolicy::ALWAYS: return true;
    default: return config.region != Region::TAV_GLOBAL;
  }
}

// The service clients' reading of the configuration: the proxy URL names the proxy's scheme, the
// no-proxy list is always set (so the environment's is never read) and redirects carry no limit of
// their own.
CurlClientOptions CurlOptionsFor(const Client::ClientConfiguration& config) {
  CurlClientOptions options;
  options.verifyTls = config.verifyTlsPeer;
  options.caPath = config.caPath;
  options.caFile = config.caFile;
  if (!config.proxyHost.empty()) {
    options.proxyUrl = std::string(SchemeMapper::ToString(config.proxyScheme)) + "://" + config.proxyHost;
  }
  options.proxyPort = config.proxyPort;
  options.proxyUserName = config.proxyUser;
  options.proxyPassword = config.proxyPassword;
  options.nonProxyHosts = JoinNonProxyHosts(config.proxyBypassHosts);
  options.proxyClientCertPath = config.proxyClientCertPath;
  options.proxyClientCertType = config.proxyClientCertType;
  options.proxyClientKeyPath = config.proxyClientKeyPath;
  options.proxyClientKeyType = config.proxyClientKeyType;
  options.proxyClientKeyPassphrase = config.proxyClientKeyPassphrase;
  options.allowSystemProxy = config.useSystemProxy;
  options.followRedirects = ComputeAllowRedirects(config);
  options.receiveBufferSize = static_cast<long>(config.receiveBufferBytes);
  return options;
}

void AddMetric(HttpRequest& request, Monitoring::HttpClientMetricsType type, int64_t value) {
  request.AddRequestMetric(Monitoring::GetHttpClientMetricNameByType(type), value);
}

// The libcurl header list of one request, freed with it.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList() { curl_slist_free_all(m_list); }
  CurlHeaderList(CurlHeaderList&& other) noexcept : m_list(other.m_list) { other.m_list = nullptr; }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(CurlHeaderList&&) = delete;

  void Append(const std::string& line) {
    // libcurl gives null when it cannot copy the line; the lines appended so far stay.
    if (curl_slist* grown = curl_slist_append(m_list, line.c_str())) m_list = grown;
  }
  curl_slist* Get() const { return m_list; }

 private:
  curl_slist* m_list = nullptr;
};

// True, with the response marked INVALID_PARAMETER_VALUE, when a header could add or split header
// lines on the wire: such a request is never sent.
bool RefuseLineSplittingHeader(const HeaderValueCollection& headers, HttpResponse& response) {
  for (const auto& header : headers) {
    if (HeaderValueHasLineBreak(header.first) || HeaderValueHasLineBreak(header.second) ||
        header.first.find(':') != std::string::npos || header.first.empty()) {
      response.SetClientErrorType(Client::CoreErrors::INVALID_PARAMETER_VALUE);
      response.SetClientErrorMessage("Refused to send a header with a line break, NUL or colon in its name or value.");
      TAV_LOGSTREAM_ERROR(kLogTag, response.GetClientErrorMessage());
      return true;
    }
  }
  return false;
}

// The request's headers as libcurl lines ("name;" for an empty value, libcurl's form for it), then
// the empty lines that keep libcurl from adding a transfer-encoding, content-length, content-type
// or Expect of its own.
CurlHeaderList BuildHeaderList(const HttpRequest& request, const HeaderValueCollection& headers,
                               bool disableExpectHeader) {
  CurlHeaderList list;
  TAV_LOGSTREAM_TRACE(kLogTag, "Including headers:");
  for (const auto& header : headers) {
    std::string line = header.first;
    if (header.second.empty()) {
      line.append(";");
    } else {
      line.append(": ").append(header.second);
    }
    TAV_LOGSTREAM_TRACE(kLogTag, (IsSecretHeaderName(header.first) ? header.first + ": [REDACTED]" : line));
    list.Append(line);
  }
  if (!request.HasHeader(TRANSFER_ENCODING_HEADER)) list.Append("transfer-encoding:");
  if (!request.HasHeader(CONTENT_LENGTH_HEADER)) list.Append("content-length:");
  if (!request.HasHeader(CONTENT_TYPE_HEADER)) list.Append("content-type:");
  if (disableExpectHeader || SendsBodyWithoutContinue(request)) list.Append("Expect:");
  return list;
}

// What goes on the wire: headers, method, URL, and where redirects may lead.
void SetRequestOptions(CURL* handle, const HttpRequest& request, const URI& uri, const std::string& url,
                       curl_slist* headerList) {
  if (headerList != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
  SetOptCodeForHttpMethod(handle, request);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  ApplyCurlRedirectProtocols(handle, uri.GetScheme());
}

// The callbacks of the transfer and the records they work on: response headers and body, libcurl's
// trace (only at the most verbose log level, since it shows every header and body byte), and the
// request body's reader and seeker (the streaming reader for an event-stream request).
void SetTransferCallbacks(CURL* handle, const HttpRequest& request, TransferWriteContext& writeContext,
                          TransferReadContext& readContext) {
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteData);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &writeContext);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &writeContext);

  if (LogLevelAdmits(Utils::Logging::LogLevel::Trace)) {
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, CurlDebugCallback);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &writeContext);
    writeContext.tracing = true;
  }

  if (!request.GetContentBody()) return;
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadBodyFunc);
  curl_easy_setopt(handle, CURLOPT_READDATA, &readContext);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, SeekBody);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, &readContext);
  if (request.IsEventStreamRequest()) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadBodyStreaming);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, CurlProgressCallback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &readContext);
  }
}

// A completed exchange: its status and content type, and a network error when the body received is
// not as long as its content-length said (HEAD replies and replies without a length exempt).
void ReadCompletedExchange(const HttpClient& client, CURL* handle, const HttpRequest& request,
                           const TransferWriteContext& writeContext, HttpResponse& response) {
  long responseCode = -1;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &responseCode);
  response.SetResponseCode(static_cast<HttpResponseCode>(responseCode));
  TAV_LOGSTREAM_DEBUG(kLogTag, "Returned http response code " << responseCode);

  char* contentType = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &contentType);
  if (contentType != nullptr) {
    response.SetContentType(contentType);
    TAV_LOGSTREAM_DEBUG(kLogTag, "Returned content type " << contentType);
  }

  curl_off_t contentLength = -1;
  if (request.GetMethod() != HttpMethod::HTTP_HEAD &&
      curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength) == CURLE_OK &&
      client.IsRequestProcessingEnabled() && contentLength != -1) {
    TAV_LOGSTREAM_TRACE(kLogTag, "Response content-length header: " << contentLength);
    TAV_LOGSTREAM_TRACE(kLogTag, "Response body length: " << writeContext.numBytesResponseReceived);
    if (static_cast<int64_t>(contentLength) != writeContext.numBytesResponseReceived) {
      response.SetClientErrorType(Client::CoreErrors::NETWORK_CONNECTION);
      response.SetClientErrorMessage("Response body length doesn't match the content-length header.");
      TAV_LOGSTREAM_ERROR(kLogTag, "Response body length doesn't match the content-length header.");
    }
  }
  TAV_LOGSTREAM_DEBUG(kLogTag, "Releasing curl handle " << handle);
}

// The response's outcome once the transfer ended: cancelled when the request's continue handler
// says so, whatever libcurl reported; else the redirect the header writer refused to follow, else
// libcurl's error as a network error, else the completed exchange.
void SetTransferOutcome(const HttpClient& client, CURL* handle, CURLcode code, bool mayContinue,
                        const HttpRequest& request, const TransferWriteContext& writeContext, HttpResponse& response) {
  if (!mayContinue) {
    response.SetClientErrorType(Client::CoreErrors::USER_CANCELLED);
    response.SetClientErrorMessage("Request cancelled by user's continuation handler");
  } else if (writeContext.refusedRedirectCode != 0) {
    TAV_LOGSTREAM_WARN(
        kLogTag, "Redirect not followed: the request may not be sent on to " << writeContext.refusedRedirectTarget);
    response.SetResponseCode(static_cast<HttpResponseCode>(writeContext.refusedRedirectCode));
  } else if (code != CURLE_OK) {
    response.SetClientErrorType(Client::CoreErrors::NETWORK_CONNECTION);
    response.SetClientErrorMessage(std::string("curlCode: ") + std::to_string(static_cast<int>(code)) + ", " +
                                   curl_easy_strerror(code));
    TAV_LOGSTREAM_ERROR(kLogTag,
                        "Curl returned error code " << static_cast<int>(code) << " - " << curl_easy_strerror(code));
  } else {
    ReadCompletedExchange(client, handle, request, writeContext, response);
  }
}

// The transfer's timings and speeds as request metrics, each only when libcurl reports it, and the
// address the request reached.
void RecordTransferMetrics(CURL* handle, HttpRequest& request) {
  double timing = 0;
  if (curl_easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME, &timing) == CURLE_OK) {
    AddMetric(request, Monitoring::HttpClientMetricsType::DnsLatency, static_cast<int64_t>(timing * 1000));
  }
  if (curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME, &timing) == CURLE_OK) {
    AddMetric(request, Monitoring::HttpClientMetricsType::ConnectLatency, static_cast<int64_t>(timing * 1000));
  }
  curl_off_t metric = 0;
  if (curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &metric) == CURLE_OK) {
    AddMetric(request, Monitoring::HttpClientMetricsType::SslLatency, static_cast<int64_t>(metric / 1000));
  }
  if (curl_easy_getinfo(handle, CURLINFO_SPEED_DOWNLOAD_T, &metric) == CURLE_OK) {
    AddMetric(request, Monitoring::HttpClientMetricsType::Throughput, static_cast<int64_t>(metric));
    AddMetric(request, Monitoring::HttpClientMetricsType::DownloadSpeed, static_cast<int64_t>(metric));
  }
  if (curl_easy_getinfo(handle, CURLINFO_SPEED_UPLOAD_T, &metric) == CURLE_OK) {
    AddMetric(request, Monitoring::HttpClientMetricsType::UploadSpeed, static_cast<int64_t>(metric));
  }
  char* ip = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0') {
    request.SetResolvedRemoteHost(ip);
  }
}

// Flushes the response body; a stream that then fails makes the response an INTERNAL_FAILURE.
void FlushResponseBody(HttpResponse& response) {
  std::iostream& body = response.GetResponseBody();
  body.flush();
  if (body.fail() || body.bad()) {
    const std::string message = std::string("Failed to flush response stream (eof: ") + (body.eof() ? "1" : "0") +
                                ", bad: " + (body.bad() ? "1" : "0") + ")";
    response.SetClientErrorType(Client::CoreErrors::INTERNAL_FAILURE);
    response.SetClientErrorMessage(message);
    TAV_LOGSTREAM_ERROR(kLogTag, message);
  }
}

}  // namespace

CurlHttpClient::CurlHttpClient(const Client::ClientConfiguration& clientConfig)
    : m_curlHandleContainer(clientConfig.maxConnections, static_cast<long>(clientConfig.totalTransferTimeoutMs),
                            static_cast<long>(clientConfig.connectTimeoutMs), clientConfig.tcpKeepAlive,
                            static_cast<unsigned long>(clientConfig.keepAliveIntervalMs),
                            static_cast<long>(clientConfig.requestTimeoutMs),
                            static_cast<unsigned long>(clientConfig.lowSpeedBytesPerSecond), clientConfig.version),
      m_curlOptions(CurlOptionsFor(clientConfig)),
      m_disableExpectHeader(clientConfig.suppressExpectHeader) {}

void CurlHttpClient::InitGlobalState() {
  if (isInit) return;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  TAV_LOGSTREAM_INFO(kLogTag, "Initializing Curl library with version: "
                                  << (info && info->version ? info->version : "")
                                  << ", ssl version: " << (info && info->ssl_version ? info->ssl_version : ""));
  isInit = true;
  const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
  if (code != CURLE_OK) {
    TAV_LOGSTREAM_FATAL(kLogTag, "Failed to init curl, return code " << static_cast<int>(code));
    isInit = false;
  }
}

void CurlHttpClient::CleanupGlobalState() {
  curl_global_cleanup();
  isInit = false;
}

void CurlHttpClient::OverrideOptionsOnConnectionHandle(CURL*) const {}

std::shared_ptr<HttpResponse> CurlHttpClient::MakeRequest(const std::shared_ptr<HttpRequest>& request,
                                                          Utils::RateLimits::RateLimiterInterface* readLimiter,
                                                          Utils::RateLimits::RateLimiterInterface* writeLimiter) const {
  const URI uri = request->GetUri();
  const std::string url = uri.GetURIString(true);
  auto response = std::make_shared<Standard::StandardHttpResponse>(request);

  TAV_LOGSTREAM_TRACE(kLogTag, "Making request to " << RedactSignedQuery(url));
  if (writeLimiter != nullptr) writeLimiter->PayForCost(request->GetSize());

  const HeaderValueCollection headers = request->GetHeaders();
  if (RefuseLineSplittingHeader(headers, *response)) return response;
  // Once the process exits no request is sent, and one the exit cut short fails (http_client.h).
  if (FailedForExit(*response)) return response;
  const CurlHeaderList headerList = BuildHeaderList(*request, headers, m_disableExpectHeader);

  CURL* handle = m_curlHandleContainer.AcquireCurlHandle();
  if (handle == nullptr) return response;
  TAV_LOGSTREAM_DEBUG(kLogTag, "Obtained connection handle " << handle);

  TransferWriteContext writeContext;
  writeContext.client = this;
  writeContext.request = request;
  writeContext.response = response;
  writeContext.rateLimiter = readLimiter;
  writeContext.handle = handle;
  writeContext.followsRedirects = m_curlOptions.followRedirects;
  writeContext.carriesCredentials = RequestCarriesCredentials(*request);

  TransferReadContext readContext;
  readContext.client = this;
  readContext.handle = handle;
  readContext.rateLimiter = writeLimiter;
  readContext.request = request;

  SetRequestOptions(handle, *request, uri, url, headerList.Get());
  SetTransferCallbacks(handle, *request, writeContext, readContext);
  ApplyCurlClientOptions(handle, m_curlOptions);
  OverrideOptionsOnConnectionHandle(handle);

  const Utils::DateTime startTransmissionTime = Utils::DateTime::Now();
  const CURLcode code = curl_easy_perform(handle);
  EndTracedBody(writeContext);
  SetTransferOutcome(*this, handle, code, ContinueRequest(*request), *request, writeContext, *response);
  FailedForExit(*response);
  RecordTransferMetrics(handle, *request);

  // A handle whose transfer failed may hold a broken connection: it is replaced, not reused.
  if (code != CURLE_OK) {
    m_curlHandleContainer.DestroyCurlHandle(handle);
  } else {
    m_curlHandleContainer.ReleaseCurlHandle(handle);
  }

  FlushResponseBody(*response);
  AddMetric(*request, Monitoring::HttpClientMetricsType::RequestLatency,
            (Utils::DateTime::Now() - startTransmissionTime).count());
  return response;
}

}  // namespace Http
}  // namespace Tav

/*
 * Copies client settings onto a libcurl easy handle: TLS, proxy, redirects, user agent, buffer
 * size and socket callbacks. Most settings are applied only when given, which leaves libcurl's own
 * default, or whatever the handle already had, in force. Sockets are opened and closed through
 * ProcessExit, so both callbacks must stay installed as a pair. Redirect protocols depend on the
 * scheme of a request and are therefore set by a separate call.
 */
#include <tav/core/http/curl/curl_client_options.h>

#include <tav/core/utils/process_exit.h>

namespace Tav {
namespace Http {

namespace {

void ApplyTlsOptions(CURL* handle, const CurlClientOptions& options) {
  if (!options.caPath.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, options.caPath.c_str());
  if (!options.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, options.verifyTls ? 1L : 0L);
  // libcurl takes 2 here to require that the certificate matches the host name; 0 turns that check
  // off.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, options.verifyTls ? 2L : 0L);
  // Switching verification off is a choice about whom to trust, not about how old a protocol to
  // speak: TLS 1.0 and 1.1 stay refused either way.
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

// Without a proxy URL none of the later proxy settings is applied. If the system proxy is allowed,
// the option is left alone and libcurl may take a proxy from the environment.
void ApplyProxyOptions(CURL* handle, const CurlClientOptions& options) {
  if (options.proxyUrl.empty()) {
    if (!options.allowSystemProxy) curl_easy_setopt(handle, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, options.proxyUrl.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(options.proxyPort));
  // Either one is enough to send both, so a user name with an empty password still works.
  if (!options.proxyUserName.empty() || !options.proxyPassword.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, options.proxyUserName.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, options.proxyPassword.c_str());
  }
  // Tests whether a list was given, not whether it has content: a given list replaces the no_proxy
  // environment variable.
  if (options.nonProxyHosts) curl_easy_setopt(handle, CURLOPT_NOPROXY, options.nonProxyHosts->c_str());
  if (!options.proxyClientCertPath.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXY_SSLCERT, options.proxyClientCertPath.c_str());
    if (!options.proxyClientCertType.empty()) {
      curl_easy_setopt(handle, CURLOPT_PROXY_SSLCERTTYPE, options.proxyClientCertType.c_str());
    }
  }
  if (!options.proxyClientKeyPath.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXY_SSLKEY, options.proxyClientKeyPath.c_str());
    if (!options.proxyClientKeyType.empty()) {
      curl_easy_setopt(handle, CURLOPT_PROXY_SSLKEYTYPE, options.proxyClientKeyType.c_str());
    }
    if (!options.proxyClientKeyPassphrase.empty()) {
      curl_easy_setopt(handle, CURLOPT_PROXY_KEYPASSWD, options.proxyClientKeyPassphrase.c_str());
    }
  }
}

// libcurl expects CURL_SOCKET_BAD for a failed open, so every negative descriptor is mapped to it.
curl_socket_t OpenTrackedSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = Utils::ProcessExit::OpenSocket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int CloseTrackedSocket(void*, curl_socket_t fd) { return Utils::ProcessExit::CloseSocket(fd); }

void ApplyRedirectOptions(CURL* handle, const CurlClientOptions& options) {
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  // A negative limit means none was chosen and keeps libcurl's default.
  if (options.followRedirects && options.maxRedirects >= 0) {
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options.maxRedirects);
  }
}

}  // namespace

// libcurl copies the strings it is given here, so options need not outlive the call.
void ApplyCurlClientOptions(CURL* handle, const CurlClientOptions& options) {
  ApplyTlsOptions(handle, options);
  ApplyProxyOptions(handle, options);
  ApplyRedirectOptions(handle, options);
  if (!options.userAgent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, options.userAgent.c_str());
  if (options.receiveBufferSize > 0) curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, options.receiveBufferSize);
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  ApplyCurlSocketTracking(handle);
}

// curl_easy_reset clears these callbacks, so a handle that has been reset needs this call again.
void ApplyCurlSocketTracking(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OpenTrackedSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, CloseTrackedSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, nullptr);
}

// A request that began on HTTPS may not be redirected to plain HTTP, while one that began on HTTP
// may move to either.
void ApplyCurlRedirectProtocols(CURL* handle, Scheme requestScheme) {
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, requestScheme == Scheme::HTTPS ? "https" : "http,https");
}

// Builds the comma-separated form that CURLOPT_NOPROXY takes: a and b give a,b.
std::string JoinNonProxyHosts(const Utils::Array<std::string>& hosts) {
  std::string joined;
  for (size_t i = 0; i < hosts.GetLength(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(hosts[i]);
  }
  return joined;
}

}  // namespace Http
}  // namespace Tav

// The libcurl options that a client's configuration decides for its transfers (trust anchors and TLS
// verification, the least TLS version, the proxy and the hosts that bypass it, redirects, the user
// agent and the cookie engine), set on an easy handle by one function. Both libcurl clients of the
// system use it: the SDK's CurlHttpClient on each pooled handle before each transfer, and the
// driver's sign-in client once on its own handle. Each client fills the record from the
// configuration its own way (how it writes the proxy URL, whether the no-proxy list is always set,
// its redirect limit); the rules below then hold for both.
//
//  - TLS 1.2 is the least version accepted, whether verification is on or off.
//  - Verification on checks the peer's chain and its host name; off, neither.
//  - The CA directory and the CA file are given to libcurl only when not empty.
//  - Without a proxy URL the proxy is switched off (the empty text, so that libcurl does not read
//    the proxy environment variables) unless the system proxy is allowed; then no proxy option is
//    touched and libcurl follows its environment.
//  - The cookie engine runs without a cookie file: cookies a server sets live with the handle.
//  - Redirects, when followed, stay on the web protocols and never go from https to plain http
//    (ApplyCurlRedirectProtocols, per request).
//  - A receive buffer size is given to libcurl only when not 0 (libcurl keeps it within its own
//    limits); 0 leaves libcurl's own size.
//  - Every socket of the transfers is opened and closed through the process's exit
//    (ApplyCurlSocketTracking below), which shuts them down when the process exits.
//
// Thread safety: the record is a value; ApplyCurlClientOptions touches only the handle it is given,
// which must not be in a transfer on another thread. The handle keeps no pointer into the record:
// libcurl copies every text option.
#pragma once

#include <optional>
#include <string>

#include <curl/curl.h>

#include <tav/core/http/http_types.h>
#include <tav/core/utils/array.h>

namespace Tav {
namespace Http {

struct CurlClientOptions {
  // TLS: verification of the peer and its host name, and where the trust anchors are (empty: the
  // TLS library's own).
  bool verifyTls = true;
  std::string caPath;
  std::string caFile;

  // The proxy as libcurl is given it (empty: no proxy) and its port.
  std::string proxyUrl;
  unsigned proxyPort = 0;
  // Both are set when either is not empty (an empty password stays a password).
  std::string proxyUserName;
  std::string proxyPassword;
  // libcurl's no-proxy list (host names joined with ","). Unset: libcurl reads the no-proxy
  // environment variables; set, even to the empty text, it replaces them.
  std::optional<std::string> nonProxyHosts;
  // The proxy's TLS client certificate and key; each type and the pass phrase only with its path.
  std::string proxyClientCertPath;
  std::string proxyClientCertType;
  std::string proxyClientKeyPath;
  std::string proxyClientKeyType;
  std::string proxyClientKeyPassphrase;
  // Without a proxy URL: leave the proxy to libcurl's environment instead of switching it off.
  bool allowSystemProxy = false;

  // Redirects: followed or not, and when followed at most this many (-1: libcurl's own limit).
  bool followRedirects = false;
  long maxRedirects = -1;

  // The User-Agent header libcurl adds (empty: none, the request's own headers decide).
  std::string userAgent;

  // The bytes libcurl reads from the connection at a time (0: libcurl's own size, 16 KiB). A large
  // body then arrives in fewer, larger reads; the handle keeps the buffer while it lives.
  long receiveBufferSize = 0;
};

// Sets the options of `options` on `handle`, as the header describes. libcurl accepts each of them on
// any easy handle; a failure to set one (out of memory for a text) leaves libcurl's default for it.
void ApplyCurlClientOptions(CURL* handle, const CurlClientOptions& options);

// Where the redirects of a request with the given scheme may lead: the web protocols only, and from
// https only to https (libcurl's own list would also take ftp, and plain http after https). A
// refused redirect ends the transfer with CURLE_UNSUPPORTED_PROTOCOL. Set for each request: the
// rule follows the request's scheme.
void ApplyCurlRedirectProtocols(CURL* handle, Scheme requestScheme);

// Sets on `handle` the socket callbacks through which libcurl opens and closes every socket of its
// transfers: tav/core/utils/process_exit.h's OpenSocket and CloseSocket, so that the process's exit
// can shut them down; once the exit began no socket is opened (the transfer fails to connect).
// ApplyCurlClientOptions sets them; set them on every handle before its transfer (they are among the
// options curl_easy_reset clears; a connection keeps the closing callback it was opened with).
void ApplyCurlSocketTracking(CURL* handle);

// The hosts joined with "," and no blanks, as libcurl's no-proxy list wants them ("" for none).
std::string JoinNonProxyHosts(const Utils::Array<std::string>& hosts);

}  // namespace Http
}  // namespace Tav

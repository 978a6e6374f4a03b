// The identity-provider HTTP client of the sign-in flows: the SDK's HTTP client interface over one
// libcurl easy handle, so that the steps of one sign-in share their connection and their cookies
// (kept in memory only). It reads from the client configuration the user agent, the proxy, the
// hosts that bypass it, TLS verification with its certificate locations, and the redirect policy
// (followed at most 50 times unless it is never), and sets them with the SDK's libcurl option
// setter (tav/core/http/curl/curl_client_options.h): TLS 1.2 is the least version it accepts,
// whether verification is on or off, and redirects stay on http and https, never leading from
// https to http. No time-out is set: libcurl's defaults apply.
//
// Bodies and header values never reach the log. One client serves one sign-in on one thread at a
// time: MakeRequest takes no lock.
#ifndef QUARRY_DRIVER_AUTH_HTTP_CURL_CLIENT_H
#define QUARRY_DRIVER_AUTH_HTTP_CURL_CLIENT_H

#include <memory>

#include <curl/curl.h>

#include <tav/core/client/client_configuration.h>
#include <tav/core/http/curl/curl_client_options.h>
#include <tav/core/http/http_client.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/http_response.h>

extern const char DEFAULT_IDP_USER_AGENT[];  // "QuarryOdbcCurl(7.82.0)"

class CurlHttpClient : public Tav::Http::HttpClient {
public:
    // Throws std::runtime_error "Failed to initialize CurlHttpClient." when libcurl gives no handle.
    explicit CurlHttpClient(const Tav::Client::ClientConfiguration& configuration);
    ~CurlHttpClient() override;

    // One transfer. A failed transfer is a response with code -1 and a client error of type
    // NETWORK_CONNECTION whose message begins with "curlCode: " (a refused redirect: "curlCode: 1, ");
    // HTTP statuses are not errors here.
    std::shared_ptr<Tav::Http::HttpResponse> MakeRequest(
        const std::shared_ptr<Tav::Http::HttpRequest>& request,
        Tav::Utils::RateLimits::RateLimiterInterface* readLimiter = nullptr,
        Tav::Utils::RateLimits::RateLimiterInterface* writeLimiter = nullptr) const override;

private:
    // The sign-in client's reading of the configuration into the options of its handle: the trust
    // anchors and the verification switch; the proxy host as it is (no scheme is added), its port and
    // credentials, and the bypass list only when it has entries (else the environment's applies).
    static void InitializeCurlSSLOptions(const Tav::Client::ClientConfiguration& configuration,
                                         Tav::Http::CurlClientOptions& options);
    static void InitializeCurlProxyOptions(const Tav::Client::ClientConfiguration& configuration,
                                           Tav::Http::CurlClientOptions& options);

    CURL* curl_ = nullptr;
};

#endif

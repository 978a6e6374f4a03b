/*
 * Sends sign-in requests through one libcurl handle and turns the outcome into an SDK response
 * object. The constructor sets what holds for the life of the handle, such as TLS, proxy and
 * redirects; MakeRequest sets the method, URL, headers and callbacks anew for each transfer. While
 * curl_easy_perform runs, libcurl hands body and header data to the two callbacks, which put it
 * into the response. Because the handle keeps its options between transfers, MakeRequest clears
 * the custom verb and the header list afterwards.
 */
#include "auth/http/curl_client.h"

#include <stdexcept>
#include <string>

#include <tav/core/http/standard/standard_http_response.h>
#include <tav/core/utils/string_utils.h>

#include "auth/providers/credentials_provider.h"
#include "logger.h"

const char DEFAULT_IDP_USER_AGENT[] = "QuarryOdbcCurl(7.82.0)";

namespace {

// libcurl may call this many times for one body. A return value other than the length it passed
// makes it abort the transfer, so returning 0 on a null pointer ends the request with an error
// instead of losing data silently.
size_t WriteDataCallback(char* data, size_t size, size_t count, void* userContext) {
    auto* response = static_cast<Tav::Http::HttpResponse*>(userContext);
    if (data == nullptr || response == nullptr) {
        LOG_TRACE("Error. data or user_context is null-pointer. Exiting");
        return 0;
    }
    const size_t length = size * count;
    response->GetResponseBody().write(data, static_cast<std::streamsize>(length));
    LOG_TRACE("Curl message: <redacted>");
    LOG_TRACE("Curl message size: " + std::to_string(length));
    return length;
}

// libcurl passes one complete header line per call. When redirects are followed, the lines of the
// intermediate responses arrive here too, for the same response object.
size_t WriteHeaderCallback(char* data, size_t size, size_t count, void* userContext) {
    auto* response = static_cast<Tav::Http::HttpResponse*>(userContext);
    if (data == nullptr || response == nullptr) {
        LOG_TRACE("Error. data or user_context is null-pointer. Exiting");
        return 0;
    }
    const size_t length = size * count;
    const std::string line(data, length);
    // Name and value around the first colon; status lines and the blank line have none.
    const size_t colon = line.find(':');
    // "X-Empty:\r\n" has its colon at 7 and a size of 10, so it is still added; a line that begins
    // with a colon is skipped.
    if (colon != std::string::npos && colon > 0 && colon + 1 < line.size()) {
        response->AddHeader(Tav::Utils::StringUtils::Trim(line.substr(0, colon).c_str()),
                            Tav::Utils::StringUtils::Trim(line.substr(colon + 1).c_str()));
        LOG_TRACE("Response header: <redacted>");
        LOG_TRACE("Response header size: " + std::to_string(length));
    }
    return length;
}

// Frees the list on every way out of MakeRequest, exceptions included. libcurl keeps the pointer
// without copying the list, so this object has to outlive the transfer.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

CurlHttpClient::CurlHttpClient(const Tav::Client::ClientConfiguration& configuration) : curl_(curl_easy_init()) {
    LOG_TRACE();
    if (curl_ == nullptr) throw std::runtime_error("Failed to initialize CurlHttpClient.");
    Tav::Http::CurlClientOptions options;
    InitializeCurlSSLOptions(configuration, options);
    InitializeCurlProxyOptions(configuration, options);
    options.userAgent = configuration.userAgent.empty() ? DEFAULT_IDP_USER_AGENT : configuration.userAgent;
    // NEVER alone turns redirects off; any other policy follows them.
    options.followRedirects = configuration.redirectPolicy != Tav::Client::RedirectPolicy::NEVER;
    options.maxRedirects = 50;
    // Also turns the cookie engine on, in memory: the steps of this sign-in see each other's cookies.
    Tav::Http::ApplyCurlClientOptions(curl_, options);
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);  // the host application's signals stay its own
}

CurlHttpClient::~CurlHttpClient() {
    if (curl_ != nullptr) {
        curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, nullptr);
        curl_easy_cleanup(curl_);
    }
}

void CurlHttpClient::InitializeCurlSSLOptions(const Tav::Client::ClientConfiguration& configuration,
                                              Tav::Http::CurlClientOptions& options) {
    LOG_TRACE();
    options.verifyTls = configuration.verifyTlsPeer;
    options.caPath = configuration.caPath;
    options.caFile = configuration.caFile;
}

void CurlHttpClient::InitializeCurlProxyOptions(const Tav::Client::ClientConfiguration& configuration,
                                                Tav::Http::CurlClientOptions& options) {
    // An empty proxy host leaves the proxy URL empty: no proxy, whatever the environment says.
    options.proxyUrl = configuration.proxyHost;
    if (configuration.proxyHost.empty()) return;
    options.proxyPort = configuration.proxyPort;
    options.proxyUserName = configuration.proxyUser;
    options.proxyPassword = configuration.proxyPassword;
    if (configuration.proxyBypassHosts.GetLength() > 0) {
        options.nonProxyHosts = Tav::Http::JoinNonProxyHosts(configuration.proxyBypassHosts);
    }
}

// Const although it changes the handle: curl_ stays the same pointer, while the options and
// cookies behind it change. The rate limiters are ignored. A network failure comes back as a
// response too, marked by its client error type.
std::shared_ptr<Tav::Http::HttpResponse> CurlHttpClient::MakeRequest(
    const std::shared_ptr<Tav::Http::HttpRequest>& request, Tav::Utils::RateLimits::RateLimiterInterface*,
    Tav::Utils::RateLimits::RateLimiterInterface*) const {
    LOG_TRACE();
    auto response = std::make_shared<Tav::Http::Standard::StandardHttpResponse>(request);
    if (curl_ == nullptr) throw std::runtime_error("Failed to initialize CurlHttpClient.");
    // Once the process exits no sign-in request is sent, and one the exit cut short fails
    // (tav/core/http/http_client.h).
    if (FailedForExit(*response)) return response;
    const std::string url = request->GetUri().GetURIString(true);
    // CURLOPT_POSTFIELDS stores the pointer and copies nothing, so body must live until
    // curl_easy_perform returns.
    const std::string body = request->GetContentBody() ? GetRequestBodyAsString(*request->GetContentBody()) : "";

    HeaderList headers;
    for (const auto& [name, value] : request->GetHeaders()) {
        headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.list);
    switch (request->GetMethod()) {
        // HTTPGET also undoes a POST left on the handle by the request before.
        case Tav::Http::HttpMethod::HTTP_GET: curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L); break;
        case Tav::Http::HttpMethod::HTTP_POST:
            curl_easy_setopt(curl_, CURLOPT_POST, 1L);
            // With the size given, libcurl does not measure the body with strlen, so a null byte
            // inside does not cut it short.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
            break;
        default:
            // Only GET and POST travel to identity providers; others go out with their own verb.
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST,
                             Tav::Http::HttpMethodMapper::GetNameForHttpMethod(request->GetMethod()));
            break;
    }
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // A sign-in is never sent on from https to plain http, nor off the web protocols.
    Tav::Http::ApplyCurlRedirectProtocols(curl_, request->GetUri().GetScheme());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &WriteDataCallback);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &WriteHeaderCallback);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, response.get());
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, response.get());

    const CURLcode code = curl_easy_perform(curl_);
    // The next request sets its own method; a custom verb must not stay behind.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    // The list is freed when this method returns; the handle must not keep a pointer to it.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    // Tested before the curl code, because a transfer cut short by the exit can also end in a curl
    // error and would then be reported as a network failure.
    if (FailedForExit(*response)) return response;
    if (code != CURLE_OK) {
        response->SetClientErrorType(Tav::Client::CoreErrors::NETWORK_CONNECTION);
        response->SetClientErrorMessage("curlCode: " + std::to_string(static_cast<int>(code)) + ", " +
                                        curl_easy_strerror(code));
        return response;
    }
    long status = 0;
    // After redirects this is the status of the last response. A 404 or 500 is passed on as an
    // ordinary response.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    response->SetResponseCode(static_cast<Tav::Http::HttpResponseCode>(status));
    LOG_TRACE("response code: " + std::to_string(status));
    return response;
}

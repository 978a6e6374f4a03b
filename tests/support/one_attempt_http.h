// One attempt per SDK call for a scope: the tests of a service that cannot be reached at all (a
// closed loopback port) without the retries of the sign-ins' clients. Those clients are made with
// the SDK's "legacy" defaults, whose strategy tries a request eleven times with back-offs of about
// 25 s in all, whatever the environment says. While the scope lives, the process-wide HTTP client
// factory wraps the one it found: each client it makes is the factory's own, and after a transfer
// that got no answer (a client error: refused, reset, timed out) it disables its request processing,
// which ends the SDK call at once with that very failure instead of retrying it. Answers of the
// service, errors included, pass as they are.
//
// Start the scope before the clients are made (a sign-in makes its own), while no request runs: the
// factory is swapped as the SDK's start-up sets it. libcurl's global state is left alone (the swap
// runs with the SDK's libcurl start-up and clean-up switch off and turns it on again, as the SDK's
// default start-up has it).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <tav/core/http/http_client.h>
#include <tav/core/http/http_client_factory.h>

namespace quarry_test {

class OneAttemptHttp {
  public:
    OneAttemptHttp() : previous_(Tav::Http::GetHttpClientFactory()) { Install(std::make_shared<Factory>(previous_)); }
    ~OneAttemptHttp() { Install(previous_); }
    OneAttemptHttp(const OneAttemptHttp &) = delete;
    OneAttemptHttp &operator=(const OneAttemptHttp &) = delete;

  private:
    class Client : public Tav::Http::HttpClient {
      public:
        explicit Client(std::shared_ptr<Tav::Http::HttpClient> inner) : inner_(std::move(inner)) {}
        std::shared_ptr<Tav::Http::HttpResponse> MakeRequest(
            const std::shared_ptr<Tav::Http::HttpRequest> &request,
            Tav::Utils::RateLimits::RateLimiterInterface *readLimiter = nullptr,
            Tav::Utils::RateLimits::RateLimiterInterface *writeLimiter = nullptr) const override {
            std::shared_ptr<Tav::Http::HttpResponse> response = inner_->MakeRequest(request, readLimiter, writeLimiter);
            // The SDK's retry loop reads the switch of the client it holds, this one, after each
            // failure; turning it off is the client's own business, whatever constness the call has.
            if (response && response->HasClientError())
                const_cast<Client *>(this)->DisableRequestProcessing();
            return response;
        }
        bool SupportsChunkedTransferEncoding() const override { return inner_->SupportsChunkedTransferEncoding(); }

      private:
        std::shared_ptr<Tav::Http::HttpClient> inner_;
    };

    class Factory : public Tav::Http::HttpClientFactory {
      public:
        explicit Factory(std::shared_ptr<Tav::Http::HttpClientFactory> inner) : inner_(std::move(inner)) {}
        std::shared_ptr<Tav::Http::HttpClient>
        CreateHttpClient(const Tav::Client::ClientConfiguration &configuration) const override {
            std::shared_ptr<Tav::Http::HttpClient> client = inner_->CreateHttpClient(configuration);
            return client ? std::make_shared<Client>(std::move(client)) : nullptr;
        }
        std::shared_ptr<Tav::Http::HttpRequest> CreateHttpRequest(
            const std::string &uri,
            Tav::Http::HttpMethod method,
            const Tav::Http::ResponseStreamFactory &streamFactory) const override {
            return inner_->CreateHttpRequest(uri, method, streamFactory);
        }
        std::shared_ptr<Tav::Http::HttpRequest> CreateHttpRequest(
            const Tav::Http::URI &uri,
            Tav::Http::HttpMethod method,
            const Tav::Http::ResponseStreamFactory &streamFactory) const override {
            return inner_->CreateHttpRequest(uri, method, streamFactory);
        }

      private:
        std::shared_ptr<Tav::Http::HttpClientFactory> inner_;
    };

    static void Install(const std::shared_ptr<Tav::Http::HttpClientFactory> &factory) {
        Tav::Http::SetInitCleanupCurlFlag(false);
        Tav::Http::SetHttpClientFactory(factory);
        Tav::Http::InitHttp();
        Tav::Http::SetInitCleanupCurlFlag(true);
    }

    std::shared_ptr<Tav::Http::HttpClientFactory> previous_;
};

} // namespace quarry_test

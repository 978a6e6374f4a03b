#pragma once
// A fake of the providers' HTTP seam: records the clients opened and the requests sent, and answers
// each request with the next scripted response (or a transfer error when none is left). Thread safe:
// retries and retry tokens call it from event-loop threads. Also an event-loop group and bootstrap for
// providers that need one.
#include <tav/auth/credentials_http.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct tav_client_bootstrap;

struct FakeHttpResponse {
    int status = 200;
    std::string body;
    int error_code = 0;
};

struct FakeHttpRequestRecord {
    std::string host;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    size_t response_limit = 0;
    uint32_t first_byte_timeout_ms = 0;
    std::string Header(const std::string &name) const; // "" when absent
    bool HasHeader(const std::string &name) const;
};

struct FakeHttpClientRecord {
    std::string host;
    uint16_t port = 0;
    bool tls = false;
    bool released = false;
};

class FakeHttp {
  public:
    FakeHttp();
    ~FakeHttp();
    // A static table: clients may outlive this object on event-loop threads.
    static const struct tav_credentials_provider_http_function_table *Table();

    void Script(std::vector<FakeHttpResponse> responses);
    // Held answers: requests are recorded at once, answered only by Flush (in arrival order).
    void Defer(bool defer);
    // Waits (generously) until at least n requests were made; false when they never came.
    bool WaitForRequests(size_t n);
    void Flush();
    std::vector<FakeHttpRequestRecord> Requests();
    std::vector<FakeHttpClientRecord> Clients();

    // Shared with the clients, which may be released on an event-loop thread after the test is done.
    struct State {
        std::mutex mutex;
        std::deque<FakeHttpResponse> responses;
        std::vector<FakeHttpRequestRecord> requests;
        std::vector<FakeHttpClientRecord> clients;
        std::condition_variable changed;
        bool defer = false;
        struct Held {
            tav_credentials_http_on_response_fn *on_response;
            void *user_data;
            FakeHttpResponse response;
        };
        std::vector<Held> held;
    };

  private:
    static void *ClientNew(struct tav_allocator *allocator, const struct tav_credentials_http_client_options *options);
    static void ClientRelease(void *client);
    static int MakeRequest(
        void *client,
        const struct tav_credentials_http_request *request,
        tav_credentials_http_on_response_fn *on_response,
        void *user_data);
    static int Clock(uint64_t *now);

    std::shared_ptr<State> m_state;
};

// Waits for credentials callbacks that arrive on other threads.
struct AsyncCredentials {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int error_code = -1;
    struct tav_credentials *credentials = nullptr;
    ~AsyncCredentials();
    static void OnCredentials(struct tav_credentials *credentials, int error_code, void *user_data);
    // Waits (generously) for the first callback; false when it never came.
    bool Wait();
    std::string AccessKeyId();
    std::string SessionToken();
};

// One event-loop group, host resolver and client bootstrap for the test program.
struct tav_client_bootstrap *TestBootstrap();

/*
 * Stands in for the network under the credentials providers: requests are recorded and answered
 * from a scripted queue. The constructor publishes its State through s_current, ClientNew copies
 * that pointer into the client, and from then on the client reaches the state without the FakeHttp
 * object. So a FakeHttp must exist before a provider opens its client. MakeRequest takes the front
 * response and answers on the calling thread, or parks the answer until Flush. AsyncCredentials
 * lets a test wait for a credentials callback, and TestBootstrap shares one lazily built bootstrap
 * until ReleaseTestBootstrap drops it.
 */
#include "fake_http_support.h"

#include "auth_test_support.h"
#include "support/bounded_wait.h"

#include <tav/io/channel_bootstrap.h>
#include <tav/io/event_loop.h>
#include <tav/io/host_resolver.h>

#include <chrono>
#include <cstring>

std::string FakeHttpRequestRecord::Header(const std::string &name) const {
    for (const auto &header : headers) {
        // Case is ignored, as HTTP defines header names, so "Host" finds "host". With duplicates
        // the first one recorded wins.
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
            return header.second;
        }
    }
    return "";
}

bool FakeHttpRequestRecord::HasHeader(const std::string &name) const {
    for (const auto &header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

namespace {
// ClientNew is a plain function with no pointer to the fake, so it finds the state here. The mutex
// guards this pointer, not what it points to.
std::shared_ptr<FakeHttp::State> s_current;
std::mutex s_current_mutex;

struct FakeClient {
    std::shared_ptr<FakeHttp::State> state;
    // A position rather than a pointer, because the clients vector may reallocate as more clients
    // are recorded.
    size_t index;
    std::string host;
    tav_credentials_http_client_shutdown_fn *shutdown;
    void *shutdown_user_data;
};
} // namespace

const struct tav_credentials_provider_http_function_table *FakeHttp::Table() {
    static const struct tav_credentials_provider_http_function_table table = {
        ClientNew, ClientRelease, MakeRequest, Clock};
    return &table;
}

FakeHttp::FakeHttp() : m_state(std::make_shared<State>()) {
    std::lock_guard<std::mutex> lock(s_current_mutex);
    s_current = m_state;
}

FakeHttp::~FakeHttp() {
    std::lock_guard<std::mutex> lock(s_current_mutex);
    // A newer FakeHttp may have taken over s_current; destroying the older one must then leave it
    // in place.
    if (s_current == m_state) {
        s_current.reset();
    }
}

void FakeHttp::Script(std::vector<FakeHttpResponse> responses) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Replaces answers left over from an earlier script. Recorded requests stay, so counts run on
    // across scripts.
    m_state->responses.assign(responses.begin(), responses.end());
}

void FakeHttp::Defer(bool defer) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Turning this off does not send answers already held; they still need Flush.
    m_state->defer = defer;
}

bool FakeHttp::WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, quarry_test::kWaitLimit, [&] { return m_state->requests.size() >= n; });
}

void FakeHttp::Flush() {
    std::vector<State::Held> held;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // The list is taken out under the lock but answered without it, since a callback may send
        // a further request and MakeRequest locks the same mutex. Requests held during these
        // callbacks land in the emptied list and wait for another Flush.
        held.swap(m_state->held);
    }
    for (auto &entry : held) {
        entry.on_response(
            entry.response.status, Cursor(entry.response.body), entry.response.error_code, entry.user_data);
    }
}

std::vector<FakeHttpRequestRecord> FakeHttp::Requests() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->requests;
}

std::vector<FakeHttpClientRecord> FakeHttp::Clients() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->clients;
}

void *FakeHttp::ClientNew(struct tav_allocator *, const struct tav_credentials_http_client_options *options) {
    std::shared_ptr<State> state;
    {
        std::lock_guard<std::mutex> lock(s_current_mutex);
        state = s_current;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    FakeHttpClientRecord record;
    record.host = CursorText(options->host);
    record.port = options->port;
    record.tls = options->tls_options != nullptr;
    state->clients.push_back(record);
    return new FakeClient{
        state, state->clients.size() - 1, record.host, options->shutdown_callback, options->shutdown_user_data};
}

void FakeHttp::ClientRelease(void *client_ptr) {
    auto *client = static_cast<FakeClient *>(client_ptr);
    {
        std::lock_guard<std::mutex> lock(client->state->mutex);
        // Set before the shutdown callback runs, so whoever is woken by it already sees the client
        // as released.
        client->state->clients[client->index].released = true;
    }
    if (client->shutdown != nullptr) {
        client->shutdown(client->shutdown_user_data);
    }
    delete client;
}

int FakeHttp::MakeRequest(
    void *client_ptr,
    const struct tav_credentials_http_request *request,
    tav_credentials_http_on_response_fn *on_response,
    void *user_data) {
    auto *client = static_cast<FakeClient *>(client_ptr);
    State *state = client->state.get();
    FakeHttpResponse response;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        FakeHttpRequestRecord record;
        record.host = client->host;
        record.method = CursorText(request->method);
        record.path = CursorText(request->path);
        for (size_t i = 0; i < request->header_count; ++i) {
            record.headers.emplace_back(CursorText(request->headers[i].name), CursorText(request->headers[i].value));
        }
        record.body = CursorText(request->body);
        record.response_limit = request->response_limit;
        record.first_byte_timeout_ms = request->first_byte_timeout_ms;
        state->requests.push_back(record);
        // A request beyond the script gets an error at once, so an unexpected extra request fails
        // a test rather than hanging it.
        if (state->responses.empty()) {
            response.status = 0;
            response.error_code = TAV_ERROR_UNKNOWN;
        } else {
            response = state->responses.front();
            state->responses.pop_front();
        }
        state->changed.notify_all();
        // The response was chosen above, so scripted answers pair with requests in arrival order,
        // whenever Flush comes.
        if (state->defer) {
            state->held.push_back({on_response, user_data, response});
            return 0;
        }
    }
    // A limit of 0 means none. A body exactly at the limit passes: with 10000, a body of 10001
    // bytes becomes a transfer error with status 0.
    if (request->response_limit != 0 && response.body.size() > request->response_limit) {
        on_response(0, {}, TAV_ERROR_SHORT_BUFFER, user_data);
        return 0;
    }
    on_response(response.status, Cursor(response.body), response.error_code, user_data);
    return 0;
}

int FakeHttp::Clock(uint64_t *now) {
    *now = 1000000000ULL;
    return 0;
}

AsyncCredentials::~AsyncCredentials() {
    tav_credentials_release(credentials);
}

void AsyncCredentials::OnCredentials(struct tav_credentials *credentials, int error_code, void *user_data) {
    auto *self = static_cast<AsyncCredentials *>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls++;
    self->error_code = error_code;
    tav_credentials_release(self->credentials);
    self->credentials = credentials;
    // Takes a reference of its own so the credentials can be read after the callback returns; the
    // destructor gives it back.
    tav_credentials_acquire(credentials);
    self->changed.notify_all();
}

bool AsyncCredentials::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // Testing the count lets a callback that ran before Wait, as the fake's undeferred answers do,
    // end it at once.
    return changed.wait_for(lock, quarry_test::kWaitLimit, [this] { return calls > 0; });
}

std::string AsyncCredentials::AccessKeyId() {
    // Reads without the lock, so call it after Wait has returned true.
    return CursorText(tav_credentials_get_access_key_id(credentials));
}
std::string AsyncCredentials::SessionToken() {
    return CursorText(tav_credentials_get_session_token(credentials));
}

namespace {
struct tav_client_bootstrap *s_bootstrap = nullptr;
std::mutex s_bootstrap_mutex;
} // namespace

void ReleaseTestBootstrap() {
    std::lock_guard<std::mutex> lock(s_bootstrap_mutex);
    if (s_bootstrap != nullptr) {
        tav_client_bootstrap_release(s_bootstrap);
    }
    s_bootstrap = nullptr;
}

struct tav_client_bootstrap *TestBootstrap() {
    // Held while building, so two threads cannot each make a bootstrap.
    std::lock_guard<std::mutex> lock(s_bootstrap_mutex);
    if (s_bootstrap != nullptr) {
        return s_bootstrap;
    }
    s_bootstrap = [] {
        struct tav_allocator *allocator = tav_default_allocator();
        struct tav_event_loop_group *group = tav_event_loop_group_new_default(allocator, 1, nullptr);
        struct tav_host_resolver_default_options resolver_options = {};
        resolver_options.max_entries = 8;
        resolver_options.event_loop_group = group;
        struct tav_host_resolver *resolver = tav_host_resolver_new_default(allocator, &resolver_options);
        struct tav_client_bootstrap_options options = {};
        options.event_loop_group = group;
        options.host_resolver = resolver;
        struct tav_client_bootstrap *made = tav_client_bootstrap_new(allocator, &options);
        // The local references end here; the bootstrap alone keeps the resolver and group in use.
        // Callers borrow the returned pointer and do not release it.
        tav_host_resolver_release(resolver);
        tav_event_loop_group_release(group);
        return made;
    }();
    return s_bootstrap;
}

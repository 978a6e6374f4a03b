/*
 * Wraps the runtime's client connections and request streams in C++ objects and routes their C
 * callbacks to the user's functions. CreateConnection allocates a callback record and starts a
 * connect; the setup callback then builds the wrapper and hands it to the user, and the record
 * lives until a failed connect or the shutdown callback frees it. NewClientStream makes a request
 * on that wrapper, but the stream holds a reference to itself only from Activate until completion.
 * Each stream also shares ownership of its connection object, which therefore outlives it.
 */
#include <tav/crt/http/http_connection.h>

#include <tav/common/logging.h>
#include <tav/crt/api.h>
#include <tav/http/http.h>

#include <new>

namespace Tav {
namespace Crt {
namespace Http {

namespace {

/* What the runtime hands back to the connection callbacks. */
struct ConnectionCallbackData {
    Allocator *allocator = nullptr;
    // A strong pointer here would keep the wrapper alive until shutdown, so dropping the user's
    // last reference would no longer release the connection.
    std::weak_ptr<HttpClientConnection> connection;
    OnConnectionSetup onConnectionSetup;
    OnConnectionShutdown onConnectionShutdown;
};

// The record was built with placement new in allocator memory, so it needs an explicit destructor
// call and then a release. The allocator is copied out first because it is a field of the record
// being destroyed.
void s_deleteCallbackData(ConnectionCallbackData *data) {
    Allocator *allocator = data->allocator;
    data->~ConnectionCallbackData();
    tav_mem_release(allocator, data);
}

/* Up to the first zero byte, as the runtime reads host names. */
ByteCursor s_cursorToNul(const String &text) {
    return tav_byte_cursor_from_c_str(text.c_str());
}

void s_onClientConnectionSetup(tav_http_connection *connection, int errorCode, void *userData) noexcept {
    auto *data = static_cast<ConnectionCallbackData *>(userData);
    if (errorCode == 0 && connection != nullptr) {
        // MakeShared takes the allocator for the object first; the remaining arguments go to the
        // UnmanagedConnection constructor. The wrapper then owns the connection reference, and its
        // destructor releases it.
        std::shared_ptr<HttpClientConnection> wrapper =
            MakeShared<UnmanagedConnection>(data->allocator, connection, data->allocator);
        if (wrapper) {
            data->connection = wrapper;
            data->onConnectionSetup(wrapper, 0);
            return;
        }
        /* No wrapper: nobody can ever close this connection, so close it here. */
        errorCode = TAV_ERROR_OOM;
        tav_http_connection_release(connection);
        data->onConnectionSetup(nullptr, errorCode);
        /* The shutdown callback frees the record. */
        return;
    }
    // A failed connect ends here: the user gets a null connection with the error code, and the
    // record is freed at once because no shutdown callback is expected to follow.
    data->onConnectionSetup(nullptr, errorCode);
    s_deleteCallbackData(data);
}

void s_onClientConnectionShutdown(tav_http_connection *, int errorCode, void *userData) noexcept {
    auto *data = static_cast<ConnectionCallbackData *>(userData);
    // The lock fails when the wrapper is already gone; the user's shutdown callback is then
    // skipped, yet the record is still freed. While the callback runs, the locked pointer keeps
    // the connection object alive.
    if (auto connection = data->connection.lock()) {
        data->onConnectionShutdown(*connection, errorCode);
    }
    s_deleteCallbackData(data);
}

} // namespace

HttpProxyStrategy::~HttpProxyStrategy() {
    tav_http_proxy_strategy_release(m_strategy);
}

HttpClientConnectionProxyOptions::HttpClientConnectionProxyOptions()
    : HostName(), Port(0), TlsOptions(), ProxyConnectionType(TavHttpProxyConnectionType::Legacy), ProxyStrategy(),
      AuthType(TavHttpProxyAuthenticationType::None), BasicAuthUsername(), BasicAuthPassword() {}

// Fills a C struct that only borrows from this object: the cursors point into its strings, and the
// handles come from its TLS options and strategy. This object must therefore stay alive and
// unchanged while rawOptions is in use.
void HttpClientConnectionProxyOptions::InitializeRawProxyOptions(tav_http_proxy_options &rawOptions) const {
    rawOptions = tav_http_proxy_options{};
    rawOptions.connection_type = static_cast<tav_http_proxy_connection_type>(ProxyConnectionType);
    rawOptions.host = s_cursorToNul(HostName);
    rawOptions.port = Port;
    if (TlsOptions.has_value()) {
        rawOptions.tls_options = TlsOptions->GetUnderlyingHandle();
    }
    if (ProxyStrategy) {
        rawOptions.proxy_strategy = ProxyStrategy->GetUnderlyingHandle();
    }
    // Credentials are passed only for Basic; with another type the zeroed auth fields stay as they
    // are, even if a username is set. Unlike the host name, these cursors use the full size, so a
    // zero byte inside a password does not shorten it.
    if (AuthType == TavHttpProxyAuthenticationType::Basic) {
        rawOptions.auth_type = TAV_PROXY_AUTH_BASIC;
        rawOptions.auth_username = tav_byte_cursor_from_array(BasicAuthUsername.data(), BasicAuthUsername.size());
        rawOptions.auth_password = tav_byte_cursor_from_array(BasicAuthPassword.data(), BasicAuthPassword.size());
    }
}

HttpClientConnectionOptions::HttpClientConnectionOptions()
    : Bootstrap(nullptr), InitialWindowSize(SIZE_MAX), OnConnectionSetupCallback(), OnConnectionShutdownCallback(),
      HostName(), Port(0), SocketOptions(), TlsOptions(), ProxyOptions(), ManualWindowManagement(false) {}

HttpClientConnection::HttpClientConnection(tav_http_connection *connection, Allocator *allocator) noexcept
    : m_connection(connection), m_allocator(allocator), m_lastError(0) {}

// Returns true when the attempt has been started, not when the connection is up; the outcome
// arrives through the setup callback.
bool HttpClientConnection::CreateConnection(
    const HttpClientConnectionOptions &connectionOptions, Allocator *allocator) noexcept {
    // Both are later called without a check, so an empty one has to be refused before anything is
    // allocated.
    if (!connectionOptions.OnConnectionSetupCallback || !connectionOptions.OnConnectionShutdownCallback) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return false;
    }
    if (connectionOptions.TlsOptions.has_value() && !*connectionOptions.TlsOptions) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_GENERAL, "Cannot create HttpClientConnection: connectionOptions contains invalid TlsOptions.");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return false;
    }
    if (connectionOptions.ProxyOptions.has_value() && connectionOptions.ProxyOptions->TlsOptions.has_value() &&
        !*connectionOptions.ProxyOptions->TlsOptions) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_GENERAL,
            "Cannot create HttpClientConnection: connectionOptions has ProxyOptions that contain invalid TlsOptions.");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return false;
    }

    void *memory = tav_mem_acquire(allocator, sizeof(ConnectionCallbackData));
    if (memory == nullptr) {
        return false;
    }
    auto *data = new (memory) ConnectionCallbackData();
    data->allocator = allocator;
    data->onConnectionSetup = connectionOptions.OnConnectionSetupCallback;
    data->onConnectionShutdown = connectionOptions.OnConnectionShutdownCallback;

    Io::ClientBootstrap *bootstrap = connectionOptions.Bootstrap;
    if (bootstrap == nullptr) {
        bootstrap = ApiHandle::GetOrCreateStaticDefaultClientBootstrap();
    }

    tav_http_client_connection_options options{};
    options.self_size = sizeof(options);
    options.bootstrap = bootstrap ? bootstrap->GetUnderlyingHandle() : nullptr;
    options.allocator = allocator;
    options.host_name = s_cursorToNul(connectionOptions.HostName);
    options.port = static_cast<uint16_t>(connectionOptions.Port);
    options.socket_options = &connectionOptions.SocketOptions.GetImpl();
    if (connectionOptions.TlsOptions.has_value()) {
        options.tls_options = connectionOptions.TlsOptions->GetUnderlyingHandle();
    }
    options.initial_window_size = connectionOptions.InitialWindowSize;
    options.manual_window_management = connectionOptions.ManualWindowManagement;
    options.user_data = data;
    options.on_setup = s_onClientConnectionSetup;
    options.on_shutdown = s_onClientConnectionShutdown;
    // Declared outside the if block because options keeps a pointer to it, which has to stay valid
    // through the connect call.
    tav_http_proxy_options proxyOptions{};
    if (connectionOptions.ProxyOptions.has_value()) {
        connectionOptions.ProxyOptions->InitializeRawProxyOptions(proxyOptions);
        options.proxy_options = &proxyOptions;
    }

    // The connect did not start, so the record still belongs to this function and is freed here.
    if (tav_http_client_connect(&options) != 0) {
        s_deleteCallbackData(data);
        return false;
    }
    return true;
}

// Builds the stream wrapper, then the runtime request that points back at it. The returned stream
// has not been started: the caller must keep it and call Activate, as nothing else holds it until
// then. Failures return null and set m_lastError.
std::shared_ptr<HttpClientStream>
HttpClientConnection::NewClientStream(const HttpRequestOptions &requestOptions) noexcept {
    if (requestOptions.request == nullptr || !requestOptions.onIncomingHeaders || !requestOptions.onStreamComplete) {
        m_lastError = TAV_ERROR_INVALID_ARGUMENT;
        tav_raise_error(m_lastError);
        return nullptr;
    }
    std::shared_ptr<HttpClientStream> stream = MakeShared<HttpClientStream>(m_allocator, shared_from_this());
    if (!stream) {
        // An error code of 0 would read as success, so a general code stands in when the runtime
        // has recorded none.
        m_lastError = tav_last_error() ? tav_last_error() : TAV_ERROR_OOM;
        return nullptr;
    }
    stream->m_onIncomingHeaders = requestOptions.onIncomingHeaders;
    stream->m_onIncomingHeadersBlockDone = requestOptions.onIncomingHeadersBlockDone;
    stream->m_onIncomingBody = requestOptions.onIncomingBody;
    stream->m_onStreamComplete = requestOptions.onStreamComplete;
    stream->m_callbackData.allocator = m_allocator;
    // A raw pointer back to the object that contains the record; callbacks rely on the self
    // reference taken in Activate to keep it valid.
    stream->m_callbackData.stream = stream.get();

    tav_http_make_request_options options{};
    options.self_size = sizeof(options);
    options.request = requestOptions.request->GetUnderlyingMessage();
    options.user_data = &stream->m_callbackData;
    options.on_response_headers = HttpStream::s_onIncomingHeaders;
    options.on_response_header_block_done = HttpStream::s_onIncomingHeaderBlockDone;
    options.on_response_body = HttpStream::s_onIncomingBody;
    options.on_complete = HttpStream::s_onStreamComplete;
    stream->m_stream = tav_http_connection_make_request(m_connection, &options);
    if (stream->m_stream == nullptr) {
        m_lastError = tav_last_error() ? tav_last_error() : TAV_ERROR_UNKNOWN;
        return nullptr;
    }
    return stream;
}

bool HttpClientConnection::IsOpen() const noexcept {
    return tav_http_connection_is_open(m_connection);
}

void HttpClientConnection::Close() noexcept {
    tav_http_connection_close(m_connection);
}

tav_http_version HttpClientConnection::GetVersion() noexcept {
    return tav_http_connection_get_version(m_connection);
}

UnmanagedConnection::UnmanagedConnection(tav_http_connection *connection, Allocator *allocator) noexcept
    : HttpClientConnection(connection, allocator) {}

UnmanagedConnection::~UnmanagedConnection() {
    if (m_connection != nullptr) {
        tav_http_connection_release(m_connection);
        m_connection = nullptr;
    }
}

HttpStream::HttpStream(const std::shared_ptr<HttpClientConnection> &connection) noexcept
    : m_stream(nullptr), m_connection(connection) {}

// The runtime stream is released before the connection reference, since dropping that reference
// may destroy the connection wrapper.
HttpStream::~HttpStream() {
    if (m_stream != nullptr) {
        tav_http_stream_release(m_stream);
        m_stream = nullptr;
    }
    m_connection.reset();
}

void HttpStream::UpdateWindow(size_t incrementSize) noexcept {
    tav_http_stream_update_window(m_stream, incrementSize);
}

int HttpStream::s_onIncomingHeaders(
    tav_http_stream *,
    enum tav_http_header_block headerBlock,
    const tav_http_header *headerArray,
    size_t numHeaders,
    void *userData) noexcept {
    auto *data = static_cast<ClientStreamCallbackData *>(userData);
    // Needs no check, because NewClientStream refuses a request without this callback. The
    // block-done and body callbacks are optional and are tested before use.
    data->stream->m_onIncomingHeaders(*data->stream, headerBlock, headerArray, numHeaders);
    return 0;
}

int HttpStream::s_onIncomingHeaderBlockDone(
    tav_http_stream *, enum tav_http_header_block headerBlock, void *userData) noexcept {
    auto *data = static_cast<ClientStreamCallbackData *>(userData);
    if (data->stream->m_onIncomingHeadersBlockDone) {
        data->stream->m_onIncomingHeadersBlockDone(*data->stream, headerBlock);
    }
    return 0;
}

int HttpStream::s_onIncomingBody(tav_http_stream *, const tav_byte_cursor *data_, void *userData) noexcept {
    auto *data = static_cast<ClientStreamCallbackData *>(userData);
    if (data->stream->m_onIncomingBody) {
        data->stream->m_onIncomingBody(*data->stream, *data_);
    }
    return 0;
}

// The user callback runs first, while the self reference still keeps the stream alive. That
// reference is then moved to a local, because dropping the last one destroys the stream together
// with the record that data points to. Nothing may touch data afterwards.
void HttpStream::s_onStreamComplete(tav_http_stream *, int errorCode, void *userData) noexcept {
    auto *data = static_cast<ClientStreamCallbackData *>(userData);
    data->stream->m_onStreamComplete(*data->stream, errorCode);
    /* May destroy the stream. */
    std::shared_ptr<HttpStream> self = std::move(data->streamSelfRef);
    self.reset();
}

HttpClientStream::HttpClientStream(const std::shared_ptr<HttpClientConnection> &connection) noexcept
    : HttpStream(connection) {}

HttpClientStream::~HttpClientStream() {
    m_callbackData.streamSelfRef.reset();
}

// Returns -1 when there is no stream or the runtime cannot supply a status.
int HttpClientStream::GetResponseStatusCode() const noexcept {
    int status = 0;
    if (m_stream != nullptr && tav_http_stream_get_incoming_response_status(m_stream, &status) == 0) {
        return status;
    }
    return -1;
}

bool HttpClientStream::Activate() noexcept {
    // Taken before activation because callbacks can start on another thread before the call
    // returns. From here the stream owns itself, so the caller may drop its pointer while the
    // request runs.
    m_callbackData.streamSelfRef = shared_from_this();
    if (tav_http_stream_activate(m_stream) != 0) {
        // No completion callback will clear the reference after a failed start, and leaving it
        // would make the stream keep itself alive for good.
        m_callbackData.streamSelfRef.reset();
        return false;
    }
    return true;
}

} // namespace Http
} // namespace Crt
} // namespace Tav

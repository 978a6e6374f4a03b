#pragma once
/*
 * HTTP client connections and streams as classes over the runtime's HTTP/1.1 client.
 *
 * A connection is made asynchronously: CreateConnection answers whether the connect started; the setup
 * callback then receives the connection (owned by a shared pointer) or the error. The shutdown callback
 * runs only while someone still holds the connection. A stream made by NewClientStream is inactive until
 * Activate; once active it keeps itself alive until its completion callback has run.
 *
 * Runtime callbacks arrive on the connection's event-loop thread; the objects take no locks of their own.
 * Shared pointers may be released on any thread.
 */
#include <tav/crt/http/http_request_response.h>
#include <tav/crt/io/bootstrap.h>
#include <tav/crt/io/socket_options.h>
#include <tav/crt/io/tls_options.h>
#include <tav/http/connection.h>
#include <tav/http/proxy.h>

#include <functional>
#include <memory>

namespace Tav {
namespace Crt {
namespace Http {

class HttpClientConnection;
class HttpStream;
class HttpClientStream;

using OnConnectionSetup = std::function<void(const std::shared_ptr<HttpClientConnection> &connection, int errorCode)>;
using OnConnectionShutdown = std::function<void(HttpClientConnection &connection, int errorCode)>;
using OnIncomingHeaders = std::function<void(
    HttpStream &stream, enum tav_http_header_block headerBlock, const HttpHeader *headersArray, size_t headersCount)>;
using OnIncomingHeadersBlockDone = std::function<void(HttpStream &stream, enum tav_http_header_block block)>;
using OnIncomingBody = std::function<void(HttpStream &stream, const ByteCursor &data)>;
using OnStreamComplete = std::function<void(HttpStream &stream, int errorCode)>;

struct HttpRequestOptions {
    HttpRequest *request = nullptr;
    OnIncomingHeaders onIncomingHeaders;
    OnIncomingHeadersBlockDone onIncomingHeadersBlockDone;
    OnIncomingBody onIncomingBody;
    OnStreamComplete onStreamComplete;
};

enum class TavHttpProxyConnectionType {
    Legacy = TAV_PROXY_CONNECTION_LEGACY,
    Forwarding = TAV_PROXY_CONNECTION_FORWARD,
    Tunneling = TAV_PROXY_CONNECTION_TUNNEL,
};

enum class TavHttpProxyAuthenticationType { None = TAV_PROXY_AUTH_NONE, Basic = TAV_PROXY_AUTH_BASIC };

/* Holds one reference on a runtime proxy strategy. */
class HttpProxyStrategy {
  public:
    explicit HttpProxyStrategy(tav_http_proxy_strategy *strategy) noexcept : m_strategy(strategy) {}
    virtual ~HttpProxyStrategy();
    HttpProxyStrategy(const HttpProxyStrategy &) = delete;
    HttpProxyStrategy &operator=(const HttpProxyStrategy &) = delete;

    tav_http_proxy_strategy *GetUnderlyingHandle() const noexcept { return m_strategy; }

  private:
    tav_http_proxy_strategy *m_strategy;
};

class HttpClientConnectionProxyOptions {
  public:
    HttpClientConnectionProxyOptions();

    /* Fills the runtime record; its cursors point into this object. */
    void InitializeRawProxyOptions(tav_http_proxy_options &rawOptions) const;

    String HostName;
    uint32_t Port;
    Optional<Io::TlsConnectionOptions> TlsOptions;
    TavHttpProxyConnectionType ProxyConnectionType;
    std::shared_ptr<HttpProxyStrategy> ProxyStrategy;
    TavHttpProxyAuthenticationType AuthType;
    String BasicAuthUsername;
    String BasicAuthPassword;
};

class HttpClientConnectionOptions {
  public:
    HttpClientConnectionOptions();

    /* None: the process-wide default client bootstrap. */
    Io::ClientBootstrap *Bootstrap;
    size_t InitialWindowSize;
    OnConnectionSetup OnConnectionSetupCallback;
    OnConnectionShutdown OnConnectionShutdownCallback;
    String HostName;
    /* The low 16 bits are used. */
    uint32_t Port;
    Io::SocketOptions SocketOptions;
    Optional<Io::TlsConnectionOptions> TlsOptions;
    Optional<HttpClientConnectionProxyOptions> ProxyOptions;
    bool ManualWindowManagement;
};

class HttpClientConnection : public std::enable_shared_from_this<HttpClientConnection> {
  public:
    virtual ~HttpClientConnection() = default;
    HttpClientConnection(const HttpClientConnection &) = delete;
    HttpClientConnection &operator=(const HttpClientConnection &) = delete;

    /* Starts a connect. False, with the error raised, when the options are invalid or the connect cannot
     * start; the callbacks are then never called. */
    static bool CreateConnection(
        const HttpClientConnectionOptions &connectionOptions, Allocator *allocator = ApiAllocator()) noexcept;

    /* A request stream, not yet active; none (LastError() set) on failure. */
    std::shared_ptr<HttpClientStream> NewClientStream(const HttpRequestOptions &requestOptions) noexcept;

    bool IsOpen() const noexcept;
    void Close() noexcept;
    tav_http_version GetVersion() noexcept;
    int LastError() const noexcept { return m_lastError; }

  protected:
    HttpClientConnection(tav_http_connection *connection, Allocator *allocator) noexcept;

    tav_http_connection *m_connection;

  private:
    Allocator *m_allocator;
    int m_lastError;
};

/* A connection of its own (not pooled): releasing it closes it. */
class UnmanagedConnection final : public HttpClientConnection {
  public:
    UnmanagedConnection(tav_http_connection *connection, Allocator *allocator) noexcept;
    ~UnmanagedConnection() override;
};

class HttpStream : public std::enable_shared_from_this<HttpStream> {
  public:
    virtual ~HttpStream();
    HttpStream(const HttpStream &) = delete;
    HttpStream &operator=(const HttpStream &) = delete;

    /* -1 while no response status has arrived. */
    virtual int GetResponseStatusCode() const noexcept = 0;
    void UpdateWindow(size_t incrementSize) noexcept;
    HttpClientConnection &GetConnection() const noexcept { return *m_connection; }

  protected:
    explicit HttpStream(const std::shared_ptr<HttpClientConnection> &connection) noexcept;

    tav_http_stream *m_stream;
    std::shared_ptr<HttpClientConnection> m_connection;
    OnIncomingHeaders m_onIncomingHeaders;
    OnIncomingHeadersBlockDone m_onIncomingHeadersBlockDone;
    OnIncomingBody m_onIncomingBody;
    OnStreamComplete m_onStreamComplete;

    static int s_onIncomingHeaders(
        tav_http_stream *stream,
        enum tav_http_header_block headerBlock,
        const tav_http_header *headerArray,
        size_t numHeaders,
        void *userData) noexcept;
    static int s_onIncomingHeaderBlockDone(
        tav_http_stream *stream, enum tav_http_header_block headerBlock, void *userData) noexcept;
    static int s_onIncomingBody(tav_http_stream *stream, const tav_byte_cursor *data, void *userData) noexcept;
    static void s_onStreamComplete(tav_http_stream *stream, int errorCode, void *userData) noexcept;

    friend class HttpClientConnection;
};

struct ClientStreamCallbackData {
    Allocator *allocator = nullptr;
    HttpStream *stream = nullptr;
    /* Set while the stream is active. */
    std::shared_ptr<HttpStream> streamSelfRef;
};

class HttpClientStream final : public HttpStream {
  public:
    explicit HttpClientStream(const std::shared_ptr<HttpClientConnection> &connection) noexcept;
    ~HttpClientStream() override;

    int GetResponseStatusCode() const noexcept override;
    /* Starts the exchange; the stream then lives at least until its completion callback has run. */
    bool Activate() noexcept;

  private:
    ClientStreamCallbackData m_callbackData;

    friend class HttpClientConnection;
};

} // namespace Http
} // namespace Crt
} // namespace Tav

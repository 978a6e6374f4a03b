#pragma once
/*
 * The runtime start-up handle. Constructing an ApiHandle starts every runtime library in dependency
 * order (each start-up is once-only; the SDK-utilities one counts) and makes its allocator the object
 * layer's allocator; destroying it releases the process-wide default bootstrap, event-loop group and
 * host resolver, waits for the runtime's managed threads (unless told not to), and stops the libraries
 * again. A process may construct and destroy handles several times, one at a time.
 *
 * Thread-safety: construction and destruction run on one thread and must not overlap any other use of
 * the runtime. The static defaults may be requested from any thread: each is created at most once
 * under its own mutex; the lock order is bootstrap, then host resolver, then event-loop group.
 */
#include <tav/common/logging.h>
#include <tav/crt/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

struct tav_channel_slot;
struct tav_tls_connection_options;
struct tav_tls_ctx_options;

namespace Tav {
namespace Crt {

namespace Io {
class EventLoopGroup;
class DefaultHostResolver;
class ClientBootstrap;
class ClientTlsChannelHandler;
enum class TlsMode;
} // namespace Io

namespace Crypto {
class ByoHash;
class ByoHMAC;
} // namespace Crypto

enum class LogLevel {
    None = TAV_LL_NONE,
    Fatal = TAV_LL_FATAL,
    Error = TAV_LL_ERROR,
    Warn = TAV_LL_WARN,
    Info = TAV_LL_INFO,
    Debug = TAV_LL_DEBUG,
    Trace = TAV_LL_TRACE,
    Count,
};

enum class ApiHandleShutdownBehavior {
    /* The destructor waits for the runtime's managed threads. */
    Blocking = 0,
    /* The destructor returns without waiting. */
    NonBlocking = 1,
};

struct CrtVersion {
    uint16_t major;
    uint16_t minor;
    uint16_t patch;
};

using CreateHashCallback = std::function<std::shared_ptr<Crypto::ByoHash>(size_t digestSize, Allocator *)>;
using CreateHMACCallback =
    std::function<std::shared_ptr<Crypto::ByoHMAC>(size_t digestSize, const ByteCursor &secret, Allocator *)>;
using NewClientTlsHandlerCallback = std::function<std::shared_ptr<Io::ClientTlsChannelHandler>(
    tav_channel_slot *slot, const tav_tls_connection_options &options, Allocator *allocator)>;
using NewTlsContextImplCallback =
    std::function<void *(tav_tls_ctx_options &options, Io::TlsMode mode, Allocator *allocator)>;
using DeleteTlsContextImplCallback = std::function<void(void *)>;
using IsTlsAlpnSupportedCallback = std::function<bool()>;

class ApiHandle {
  public:
    /* Starts the runtime with the allocator (null: the default allocator). Cannot fail. */
    explicit ApiHandle(Allocator *allocator) noexcept;
    ApiHandle() noexcept;
    ~ApiHandle();
    ApiHandle(const ApiHandle &) = delete;
    ApiHandle(ApiHandle &&) = delete;
    ApiHandle &operator=(const ApiHandle &) = delete;
    ApiHandle &operator=(ApiHandle &&) = delete;

    /* Makes the handle's logger the process logger at the level, writing to the named or open file.
     * Level None after logging was set up through this handle turns it off (no process logger). A
     * logger that cannot be set up leaves the process logger unchanged. */
    void InitializeLogging(LogLevel level, const char *filename);
    void InitializeLogging(LogLevel level, FILE *fp);

    void SetShutdownBehavior(ApiHandleShutdownBehavior behavior);

    /* Inert: this build supports no user-supplied crypto; each logs a warning. */
    void SetBYOCryptoNewMD5Callback(CreateHashCallback &&callback);
    void SetBYOCryptoNewSHA256Callback(CreateHashCallback &&callback);
    void SetBYOCryptoNewSHA256HMACCallback(CreateHMACCallback &&callback);
    void SetBYOCryptoClientTlsCallback(NewClientTlsHandlerCallback &&callback);
    void SetBYOCryptoTlsContextCallbacks(
        NewTlsContextImplCallback &&newCallback,
        DeleteTlsContextImplCallback &&deleteCallback,
        IsTlsAlpnSupportedCallback &&alpnCallback);

    static const NewTlsContextImplCallback &GetBYOCryptoNewTlsContextImplCallback();
    static const DeleteTlsContextImplCallback &GetBYOCryptoDeleteTlsContextImplCallback();
    static const IsTlsAlpnSupportedCallback &GetBYOCryptoIsTlsAlpnSupportedCallback();

    /* 0.24.11 */
    const CrtVersion &GetCrtVersion() const;

    /* The process-wide defaults, created on first request: a group of the default thread count; a
     * resolver on it with one host entry and a maximum TTL of s_host_resolver_default_max_hosts seconds;
     * a bootstrap over both. An object whose creation failed is kept and reports its error; null only
     * when the allocation itself failed. Released by the handle's destructor or explicitly. */
    static Io::EventLoopGroup *GetOrCreateStaticDefaultEventLoopGroup();
    static Io::DefaultHostResolver *GetOrCreateStaticDefaultHostResolver();
    static Io::ClientBootstrap *GetOrCreateStaticDefaultClientBootstrap();
    static void ReleaseStaticDefaultEventLoopGroup();
    static void ReleaseStaticDefaultHostResolver();
    static void ReleaseStaticDefaultClientBootstrap();

  private:
    void InitializeLoggingCommon(tav_logger_standard_options &options);

    tav_logger m_logger;
    ApiHandleShutdownBehavior m_shutdownBehavior;
    CrtVersion m_version;

    static Io::ClientBootstrap *s_static_bootstrap;
    static std::mutex s_lock_client_bootstrap;
    static Io::EventLoopGroup *s_static_event_loop_group;
    static std::mutex s_lock_event_loop_group;
    static Io::DefaultHostResolver *s_static_default_host_resolver;
    static std::mutex s_lock_default_host_resolver;
    static int32_t s_host_resolver_default_max_hosts;

    static CreateHashCallback s_BYOCryptoNewMD5Callback;
    static CreateHashCallback s_BYOCryptoNewSHA256Callback;
    static CreateHMACCallback s_BYOCryptoNewSHA256HMACCallback;
    static NewClientTlsHandlerCallback s_BYOCryptoNewClientTlsHandlerCallback;
    static NewTlsContextImplCallback s_BYOCryptoNewTlsContextImplCallback;
    static DeleteTlsContextImplCallback s_BYOCryptoDeleteTlsContextImplCallback;
    static IsTlsAlpnSupportedCallback s_BYOCryptoIsTlsAlpnSupportedCallback;
};

} // namespace Crt
} // namespace Tav

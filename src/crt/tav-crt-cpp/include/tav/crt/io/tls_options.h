#pragma once
/*
 * TLS for the object layer: context options (how a context is built), a context, per-connection
 * options made from a context, and base classes for TLS channel handlers written as classes.
 *
 * Nothing throws. TlsContextOptions reports a failed initialiser through operator bool and the
 * thread's last error; TlsConnectionOptions keeps its last error; TlsContext keeps the error of a
 * failed creation. Mutual TLS through PKCS#11 is not supported on this platform.
 *
 * Thread-safety: option objects belong to one thread at a time; a TlsContext may be shared.
 */
#include <tav/crt/io/channel_handler.h>
#include <tav/crt/types.h>
#include <tav/io/tls_channel_handler.h>

#include <memory>

namespace Tav {
namespace Crt {
namespace Io {

enum class TlsMode { CLIENT = 0, SERVER = 1 };

class Pkcs11Lib;

/* Settings for mutual TLS through a PKCS#11 library. */
class TlsContextPkcs11Options final {
  public:
    TlsContextPkcs11Options(
        const std::shared_ptr<Pkcs11Lib> &pkcs11Lib, Allocator *allocator = ApiAllocator()) noexcept;
    void SetUserPin(const String &pin) noexcept { m_userPin = pin; }
    void SetSlotId(uint64_t id) noexcept { m_slotId = id; }
    void SetTokenLabel(const String &label) noexcept { m_tokenLabel = label; }
    void SetPrivateKeyObjectLabel(const String &label) noexcept { m_privateKeyObjectLabel = label; }
    void SetCertificateFilePath(const String &path) noexcept { m_certificateFilePath = path; }
    void SetCertificateFileContents(const String &contents) noexcept { m_certificateFileContents = contents; }

  private:
    std::shared_ptr<Pkcs11Lib> m_pkcs11Lib;
    Optional<uint64_t> m_slotId;
    Optional<String> m_userPin;
    Optional<String> m_tokenLabel;
    Optional<String> m_privateKeyObjectLabel;
    Optional<String> m_certificateFilePath;
    Optional<String> m_certificateFileContents;
};

class TlsContextOptions {
  public:
    TlsContextOptions() noexcept;
    virtual ~TlsContextOptions();
    TlsContextOptions(const TlsContextOptions &) = delete;
    TlsContextOptions &operator=(const TlsContextOptions &) = delete;
    TlsContextOptions(TlsContextOptions &&other) noexcept;
    TlsContextOptions &operator=(TlsContextOptions &&other) noexcept;

    /* Initialised when the runtime initialiser succeeded. */
    explicit operator bool() const noexcept { return m_isInit; }
    /* The thread's last error, or TAV_ERROR_UNKNOWN. */
    int LastError() const noexcept;

    static TlsContextOptions InitDefaultClient(Allocator *allocator = ApiAllocator()) noexcept;
    static TlsContextOptions
    InitClientWithMtls(const char *certPath, const char *pkeyPath, Allocator *allocator = ApiAllocator()) noexcept;
    static TlsContextOptions
    InitClientWithMtls(const ByteCursor &cert, const ByteCursor &pkey, Allocator *allocator = ApiAllocator()) noexcept;
    /* Not supported here: the result is not initialised. */
    static TlsContextOptions InitClientWithMtlsPkcs11(
        const TlsContextPkcs11Options &pkcs11Options, Allocator *allocator = ApiAllocator()) noexcept;
    static TlsContextOptions InitClientWithMtlsPkcs12(
        const char *pkcs12Path, const char *pkcs12Pwd, Allocator *allocator = ApiAllocator()) noexcept;
    static TlsContextOptions
    InitClientWithMtlsSystemPath(const char *windowsCertStorePath, Allocator *allocator = ApiAllocator()) noexcept;
    static bool IsAlpnSupported() noexcept;

    bool SetKeychainPath(ByteCursor &keychainPath) noexcept;
    bool SetAlpnList(const char *alpnList) noexcept;
    void SetVerifyPeer(bool verifyPeer) noexcept;
    void SetMinimumTlsVersion(tav_tls_versions minimumTlsVersion);
    void SetTlsCipherPreference(tav_tls_cipher_pref cipherPref);
    bool OverrideDefaultTrustStore(const char *caPath, const char *caFile) noexcept;
    bool OverrideDefaultTrustStore(const ByteCursor &ca) noexcept;

    const tav_tls_ctx_options *GetUnderlyingHandle() const noexcept { return &m_options; }

  private:
    tav_tls_ctx_options m_options;
    bool m_isInit;
};

class TlsConnectionOptions final {
  public:
    TlsConnectionOptions() noexcept;
    TlsConnectionOptions(tav_tls_ctx *ctx, Allocator *allocator) noexcept;
    ~TlsConnectionOptions();
    TlsConnectionOptions(const TlsConnectionOptions &other) noexcept;
    TlsConnectionOptions &operator=(const TlsConnectionOptions &other) noexcept;
    TlsConnectionOptions(TlsConnectionOptions &&other) noexcept;
    TlsConnectionOptions &operator=(TlsConnectionOptions &&other) noexcept;

    /* False (and the error kept) when not initialised or the setter failed. */
    bool SetServerName(ByteCursor &serverName) noexcept;
    bool SetAlpnList(const char *alpnList) noexcept;

    explicit operator bool() const noexcept { return m_isInit; }
    int LastError() const noexcept { return m_lastError; }
    const tav_tls_connection_options *GetUnderlyingHandle() const noexcept { return &m_tlsConnectionOptions; }

  private:
    tav_tls_connection_options m_tlsConnectionOptions;
    Allocator *m_allocator;
    int m_lastError;
    bool m_isInit;
};

class TlsContext final {
  public:
    TlsContext() noexcept;
    TlsContext(TlsContextOptions &options, TlsMode mode, Allocator *allocator = ApiAllocator()) noexcept;

    /* Options for one connection; not initialised (an error line logged) for an invalid context. */
    TlsConnectionOptions NewConnectionOptions() const noexcept;

    explicit operator bool() const noexcept { return m_ctx && m_initializationError == 0; }
    int GetInitializationError() const noexcept { return m_initializationError; }
    tav_tls_ctx *GetUnderlyingHandle() const noexcept { return m_ctx.get(); }

  private:
    std::shared_ptr<tav_tls_ctx> m_ctx;
    int m_initializationError;
};

/* A TLS handler written as a class. */
class TlsChannelHandler : public ChannelHandler {
  public:
    ~TlsChannelHandler() override;
    /* The negotiated protocol. */
    virtual String GetProtocol() const = 0;

  protected:
    TlsChannelHandler(
        tav_channel_slot *slot, const tav_tls_connection_options &options, Allocator *allocator = ApiAllocator());
    /* Reports the handshake result through the options' negotiation callback. */
    void CompleteTlsNegotiation(int errorCode);

    tav_tls_on_negotiation_result_fn *m_OnNegotiationResult;
    void *m_userData;
    ByteBuf m_protocolByteBuf;
};

class ClientTlsChannelHandler : public TlsChannelHandler {
  public:
    virtual void StartNegotiation() = 0;

  protected:
    ClientTlsChannelHandler(
        tav_channel_slot *slot, const tav_tls_connection_options &options, Allocator *allocator = ApiAllocator());
};

} // namespace Io
} // namespace Crt
} // namespace Tav

/*
 * Gives callers one interface for obtaining credentials, whatever their source, and a single
 * concrete class that implements it over a runtime provider. A caller fills a config struct, hands
 * it to the matching static factory, tests the returned pointer and then calls GetCredentials,
 * whose callback delivers a shared Credentials object or an error code. Some configs take
 * providers that already exist, so nested arrangements are built from the innermost provider
 * outwards.
 */
#pragma once
/*
 * Object-layer credentials and credentials providers over the runtime's auth library.
 *
 * Credentials hold one reference on runtime credentials. Providers are made by the factories of
 * CredentialsProvider and handed out in shared pointers whose deleter returns the memory to the
 * factory's allocator; an empty pointer means the runtime provider could not be made (the runtime
 * error stays raised). GetCredentials answers on the thread the runtime provider completes on (an
 * event-loop thread for providers over HTTP, the caller's thread for the others); a request in flight
 * keeps its provider alive. Nothing here throws, except GetCredentials on a provider not owned by a
 * shared pointer (std::bad_weak_ptr).
 */
#include <tav/auth/credentials.h>
#include <tav/crt/types.h>
#include <tav/crt/http/http_connection.h>
#include <tav/crt/io/bootstrap.h>
#include <tav/crt/io/tls_options.h>

#include <chrono>
#include <functional>

namespace Tav {
namespace Crt {
namespace Auth {

class Credentials {
  public:
    // A literal nullptr fits both this overload and the allocator one equally well and does not
    // compile; pass a typed pointer.
    explicit Credentials(const tav_credentials *credentials) noexcept;
    Credentials(
        ByteCursor accessKeyId,
        ByteCursor secretAccessKey,
        ByteCursor sessionToken,
        uint64_t expirationTimepointInSeconds,
        Allocator *allocator = ApiAllocator()) noexcept;
    /* Anonymous credentials. */
    explicit Credentials(Allocator *allocator = ApiAllocator()) noexcept;
    ~Credentials();
    // A member-wise copy would leave two objects relying on one reference, so credentials are
    // shared through std::shared_ptr instead.
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;

    // The cursors returned here and below are views that own no bytes, so keep the credentials
    // alive while reading them.
    ByteCursor GetAccessKeyId() const noexcept;
    ByteCursor GetSecretAccessKey() const noexcept;
    ByteCursor GetSessionToken() const noexcept;
    uint64_t GetExpirationTimepointInSeconds() const noexcept;
    // Tests only that a runtime object is held; it says nothing about expiry or whether the key
    // texts are filled in.
    explicit operator bool() const noexcept { return m_credentials != nullptr; }
    // Adds no reference: a caller that keeps the pointer beyond this object's life must acquire
    // its own.
    const tav_credentials *GetUnderlyingHandle() const noexcept { return m_credentials; }

  private:
    const tav_credentials *m_credentials;
};

using OnCredentialsResolved = std::function<void(std::shared_ptr<Credentials>, int errorCode)>;
using GetCredentialsHandler = std::function<std::shared_ptr<Credentials>()>;

// The base class lets a const method obtain a shared pointer to its own object, which is how a
// provider can stay alive until its callback has run.
class ICredentialsProvider : public std::enable_shared_from_this<ICredentialsProvider> {
  public:
    virtual ~ICredentialsProvider() = default;
    /* False when the request could not be handed to the runtime provider (no callback then). */
    virtual bool GetCredentials(const OnCredentialsResolved &onCredentialsResolved) const = 0;
    virtual tav_credentials_provider *GetUnderlyingHandle() const noexcept = 0;
    virtual bool IsValid() const noexcept = 0;
};

// Cursors do not own their text, so the buffers behind them must last at least until the factory
// call returns.
struct CredentialsProviderStaticConfig {
    ByteCursor AccessKeyId{};
    ByteCursor SecretAccessKey{};
    ByteCursor SessionToken{};
};

// Both pointers are borrowed: destroying or copying this struct leaves the bootstrap and the TLS
// context untouched.
struct CredentialsProviderProfileConfig {
    ByteCursor ProfileNameOverride{};
    ByteCursor ConfigFileNameOverride{};
    ByteCursor CredentialsFileNameOverride{};
    Io::ClientBootstrap *Bootstrap = nullptr;
    Io::TlsContext *TlsContext = nullptr;
};

struct CredentialsProviderBeaconConfig {
    Io::ClientBootstrap *Bootstrap = nullptr;
};

// A factory can return an empty pointer, so check each provider before adding it to the list.
struct CredentialsProviderChainConfig {
    Vector<std::shared_ptr<ICredentialsProvider>> Providers;
};

struct CredentialsProviderCachedConfig {
    std::shared_ptr<ICredentialsProvider> Provider;
    // Coarser durations convert exactly, so assigning std::chrono::minutes(15) stores 900000; a
    // bare integer does not compile.
    std::chrono::milliseconds CachedCredentialTTL{0};
};

struct CredentialsProviderChainDefaultConfig {
    Io::ClientBootstrap *Bootstrap = nullptr;
    Io::TlsContext *TlsContext = nullptr;
};

// Unlike the profile config, this one holds its TLS settings by value and owns its texts; only the
// bootstrap is borrowed.
struct CredentialsProviderX509Config {
    Io::ClientBootstrap *Bootstrap = nullptr;
    Io::TlsConnectionOptions TlsOptions;
    String ThingName;
    String RoleAlias;
    String Endpoint;
    Optional<Http::HttpClientConnectionProxyOptions> ProxyOptions;
};

// The handler takes no arguments and has no error code to report with, only the pointer it
// returns.
struct CredentialsProviderDelegateConfig {
    GetCredentialsHandler Handler;
};

struct WicketLoginPair {
    String IdentityProviderName;
    String IdentityProviderToken;
};

struct CredentialsProviderWicketConfig {
    // Bootstrap has no initializer in this struct, so any starting value has to come from this
    // constructor.
    CredentialsProviderWicketConfig();
    String Endpoint;
    String Identity;
    // Optional keeps "no logins given" distinct from a list that is present but empty.
    Optional<Vector<WicketLoginPair>> Logins;
    Optional<String> CustomRoleLocus;
    Io::ClientBootstrap *Bootstrap;
    Io::TlsContext TlsCtx;
    Optional<Http::HttpClientConnectionProxyOptions> ProxyOptions;
};

struct CredentialsProviderPylonConfig {
    CredentialsProviderPylonConfig();
    std::shared_ptr<ICredentialsProvider> Provider;
    String RoleLocus;
    String SessionName;
    // Sixteen bits hold at most 65535 seconds, a little over 18 hours. A larger value wraps:
    // 86400, one day, would be stored as 20864.
    uint16_t DurationSeconds;
    Io::ClientBootstrap *Bootstrap;
    Io::TlsContext TlsCtx;
    Optional<Http::HttpClientConnectionProxyOptions> ProxyOptions;
};

class CredentialsProvider : public ICredentialsProvider {
  public:
    /* Takes over one reference on the runtime provider. */
    CredentialsProvider(tav_credentials_provider *provider, Allocator *allocator = ApiAllocator()) noexcept;
    ~CredentialsProvider() override;
    // The object owns a single reference on m_provider, which a copied pointer would not increase.
    CredentialsProvider(const CredentialsProvider &) = delete;
    CredentialsProvider &operator=(const CredentialsProvider &) = delete;

    // True means only that the request was accepted; a failure can still arrive as the callback's
    // error code. The callback may run before this returns, so do not hold a lock that it also
    // takes.
    bool GetCredentials(const OnCredentialsResolved &onCredentialsResolved) const override;
    tav_credentials_provider *GetUnderlyingHandle() const noexcept override { return m_provider; }
    // Checks the pointer alone, not whether the provider can actually deliver credentials.
    bool IsValid() const noexcept override { return m_provider != nullptr; }

    // The default allocator is looked up at each call, not once. Whichever is used must outlive
    // the last shared pointer to the provider, because the deleter gives the memory back to it.
    static std::shared_ptr<ICredentialsProvider> CreateCredentialsProviderStatic(
        const CredentialsProviderStaticConfig &config, Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider>
    CreateCredentialsProviderAnonymous(Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider>
    CreateCredentialsProviderEnvironment(Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider> CreateCredentialsProviderProfile(
        const CredentialsProviderProfileConfig &config, Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider> CreateCredentialsProviderBeacon(
        const CredentialsProviderBeaconConfig &config, Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider>
    CreateCredentialsProviderChain(const CredentialsProviderChainConfig &config, Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider> CreateCredentialsProviderCached(
        const CredentialsProviderCachedConfig &config, Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider> CreateCredentialsProviderChainDefault(
        const CredentialsProviderChainDefaultConfig &config, Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider>
    CreateCredentialsProviderX509(const CredentialsProviderX509Config &config, Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider> CreateCredentialsProviderDelegate(
        const CredentialsProviderDelegateConfig &config, Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider> CreateCredentialsProviderWicket(
        const CredentialsProviderWicketConfig &config, Allocator *allocator = ApiAllocator());
    static std::shared_ptr<ICredentialsProvider>
    CreateCredentialsProviderPylon(const CredentialsProviderPylonConfig &config, Allocator *allocator = ApiAllocator());

  private:
    // Being static, it has no object of its own and can serve as a plain C callback; the state of
    // a request has to come through userData.
    static void s_onCredentialsResolved(tav_credentials *credentials, int errorCode, void *userData);

    Allocator *m_allocator;
    tav_credentials_provider *m_provider;
};

} // namespace Auth
} // namespace Crt
} // namespace Tav

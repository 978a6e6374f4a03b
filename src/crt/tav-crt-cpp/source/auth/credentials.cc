/*
 * Gives C++ ownership to the library's credentials and credentials providers. The factory
 * functions translate a config object into a C options struct, call the matching constructor and
 * hand the raw provider to Wrap, which returns it inside a shared CredentialsProvider. Fetching is
 * callback based: GetCredentials allocates a record holding the user's callback and a reference to
 * the provider, and s_onCredentialsResolved later wraps the result, calls the user and frees that
 * record. The delegate provider runs the other way, letting a C++ handler answer requests made by
 * the C library. Each raw reference has one wrapper that releases it in its destructor.
 */
#include <tav/crt/auth/credentials.h>

#include <tav/crt/api.h>

namespace Tav {
namespace Crt {
namespace Auth {

// Takes its own reference on a handle that someone else owns, so the caller keeps and must still
// release theirs. A null handle is accepted and gives an empty object.
Credentials::Credentials(const tav_credentials *credentials) noexcept : m_credentials(credentials) {
    if (m_credentials != nullptr) {
        tav_credentials_acquire(m_credentials);
    }
}

// Builds a new handle from the cursors. There is no acquire here, unlike the constructor above:
// the reference returned by the create call already belongs to this object, and a second one would
// never be released.
Credentials::Credentials(
    ByteCursor accessKeyId,
    ByteCursor secretAccessKey,
    ByteCursor sessionToken,
    uint64_t expirationTimepointInSeconds,
    Allocator *allocator) noexcept
    : m_credentials(
          tav_credentials_new(allocator, accessKeyId, secretAccessKey, sessionToken, expirationTimepointInSeconds)) {}

Credentials::Credentials(Allocator *allocator) noexcept : m_credentials(tav_credentials_new_anonymous(allocator)) {}

Credentials::~Credentials() {
    tav_credentials_release(m_credentials);
    m_credentials = nullptr;
}

// An empty object yields a zero-length cursor with a null pointer. This matters in practice
// because s_onCredentialsResolved can wrap a null handle when a fetch fails.
ByteCursor Credentials::GetAccessKeyId() const noexcept {
    return m_credentials ? tav_credentials_get_access_key_id(m_credentials) : ByteCursor{0, nullptr};
}

ByteCursor Credentials::GetSecretAccessKey() const noexcept {
    return m_credentials ? tav_credentials_get_secret_access_key(m_credentials) : ByteCursor{0, nullptr};
}

ByteCursor Credentials::GetSessionToken() const noexcept {
    return m_credentials ? tav_credentials_get_session_token(m_credentials) : ByteCursor{0, nullptr};
}

// Returns 0 when there is no handle, so test the object itself before treating 0 as a point in
// time.
uint64_t Credentials::GetExpirationTimepointInSeconds() const noexcept {
    return m_credentials ? tav_credentials_get_expiration_timepoint_seconds(m_credentials) : 0;
}

CredentialsProviderWicketConfig::CredentialsProviderWicketConfig() : Bootstrap(nullptr), TlsCtx() {}

// A DurationSeconds of 0 is passed through unchanged to the library unless the user sets another
// value.
CredentialsProviderPylonConfig::CredentialsProviderPylonConfig() : DurationSeconds(0), Bootstrap(nullptr), TlsCtx() {}

// Adopts the caller's reference without acquiring another; the destructor releases it. After
// construction the caller must not release the provider itself.
CredentialsProvider::CredentialsProvider(tav_credentials_provider *provider, Allocator *allocator) noexcept
    : m_allocator(allocator), m_provider(provider) {}

CredentialsProvider::~CredentialsProvider() {
    tav_credentials_provider_release(m_provider);
    m_provider = nullptr;
}

namespace {
// State for one pending GetCredentials call. The shared pointer keeps the provider, and with it
// the allocator needed to free this record, alive until the callback has run, even if the user
// drops every other reference meanwhile.
struct CredentialsProviderCallbackArgs {
    OnCredentialsResolved m_onCredentialsResolved;
    std::shared_ptr<const CredentialsProvider> m_provider;
};
} // namespace

// Completes one fetch and consumes its record, so it must run exactly once per accepted request.
// On failure the user still receives a Credentials object, possibly around a null handle, together
// with the error code.
void CredentialsProvider::s_onCredentialsResolved(tav_credentials *credentials, int errorCode, void *userData) {
    auto *args = static_cast<CredentialsProviderCallbackArgs *>(userData);
    // Copied out first because destroying args drops its provider reference, which may be the last
    // one; reading m_allocator through args afterwards would touch freed memory.
    Allocator *allocator = args->m_provider->m_allocator;
    // The Credentials constructor acquires its own reference, so the user may keep the object
    // after this callback returns.
    auto wrapped = MakeShared<Credentials>(allocator, credentials);
    args->m_onCredentialsResolved(wrapped, errorCode);
    // The record was built with placement new in library memory, so its destructor has to be
    // called by hand before the memory is given back. Skipping it would leak the callback's
    // captures and the provider reference.
    args->~CredentialsProviderCallbackArgs();
    tav_mem_release(allocator, args);
}

// Returns true when the request was accepted, in which case the outcome arrives through the
// callback. On false the user's callback is not called from here. The object must already be owned
// by a shared_ptr, as those made by Wrap are, because shared_from_this needs an existing owner.
bool CredentialsProvider::GetCredentials(const OnCredentialsResolved &onCredentialsResolved) const {
    if (m_provider == nullptr) {
        return false;
    }
    void *memory = tav_mem_acquire(m_allocator, sizeof(CredentialsProviderCallbackArgs));
    if (memory == nullptr) {
        return false;
    }
    auto *args = new (memory) CredentialsProviderCallbackArgs();
    args->m_onCredentialsResolved = onCredentialsResolved;
    args->m_provider = std::static_pointer_cast<const CredentialsProvider>(shared_from_this());
    // Once this call succeeds the record belongs to s_onCredentialsResolved, which may already
    // have run and freed it, as with a delegate that answers immediately. Do not touch args on the
    // success path.
    if (tav_credentials_provider_get_credentials(m_provider, s_onCredentialsResolved, args) != TAV_OP_SUCCESS) {
        /* Refused at once: no callback will come, so the record goes now. */
        args->~CredentialsProviderCallbackArgs();
        tav_mem_release(m_allocator, memory);
        return false;
    }
    return true;
}

namespace {
// Turns a freshly created provider into a shared wrapper and takes over its reference in every
// case. Null means creation failed and is passed on as a null pointer, which is how the factories
// report failure.
std::shared_ptr<ICredentialsProvider> Wrap(tav_credentials_provider *provider, Allocator *allocator) {
    if (provider == nullptr) {
        return nullptr;
    }
    auto wrapper = MakeShared<CredentialsProvider>(allocator, provider, allocator);
    if (!wrapper) {
        // No wrapper exists to release the provider later, so the reference must be dropped here.
        tav_credentials_provider_release(provider);
        return nullptr;
    }
    return wrapper;
}

// Picks the caller's bootstrap if given, otherwise the process-wide default from ApiHandle. The
// result is null only if the chosen bootstrap has no handle or no default could be obtained.
tav_client_bootstrap *BootstrapOrDefault(Io::ClientBootstrap *bootstrap) {
    if (bootstrap != nullptr) {
        return bootstrap->GetUnderlyingHandle();
    }
    Io::ClientBootstrap *fallback = ApiHandle::GetOrCreateStaticDefaultClientBootstrap();
    return fallback != nullptr ? fallback->GetUnderlyingHandle() : nullptr;
}
} // namespace

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderStatic(
    const CredentialsProviderStaticConfig &config, Allocator *allocator) {
    // The empty braces zero the whole struct, so any option not assigned below reaches the library
    // as null or zero rather than as stack garbage. The other factories depend on the same thing.
    tav_credentials_provider_static_options options = {};
    options.access_key_id = config.AccessKeyId;
    options.secret_access_key = config.SecretAccessKey;
    options.session_token = config.SessionToken;
    return Wrap(tav_credentials_provider_new_static(allocator, &options), allocator);
}

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderAnonymous(Allocator *allocator) {
    return Wrap(tav_credentials_provider_new_anonymous(allocator, nullptr), allocator);
}

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderEnvironment(Allocator *allocator) {
    tav_credentials_provider_environment_options options = {};
    return Wrap(tav_credentials_provider_new_environment(allocator, &options), allocator);
}

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderProfile(
    const CredentialsProviderProfileConfig &config, Allocator *allocator) {
    tav_credentials_provider_profile_options options = {};
    options.profile_name_override = config.ProfileNameOverride;
    options.config_file_name_override = config.ConfigFileNameOverride;
    options.credentials_file_name_override = config.CredentialsFileNameOverride;
    // Unlike the factories that use BootstrapOrDefault, this one leaves a missing bootstrap as
    // null and does not create the default one.
    options.bootstrap = config.Bootstrap ? config.Bootstrap->GetUnderlyingHandle() : nullptr;
    options.tls_ctx = config.TlsContext ? config.TlsContext->GetUnderlyingHandle() : nullptr;
    return Wrap(tav_credentials_provider_new_profile(allocator, &options), allocator);
}

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderBeacon(
    const CredentialsProviderBeaconConfig &config, Allocator *allocator) {
    tav_credentials_provider_beacon_options options = {};
    options.bootstrap = BootstrapOrDefault(config.Bootstrap);
    return Wrap(tav_credentials_provider_new_beacon(allocator, &options), allocator);
}

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderChain(
    const CredentialsProviderChainConfig &config, Allocator *allocator) {
    // Collects borrowed handles in the order of config.Providers. An empty entry is kept as null,
    // so the count passed on always equals the number of configured providers: three entries with
    // the second unset give {a, null, c} and a count of 3.
    Vector<tav_credentials_provider *> handles{StlAllocator<tav_credentials_provider *>(allocator)};
    for (const auto &provider : config.Providers) {
        handles.push_back(provider ? provider->GetUnderlyingHandle() : nullptr);
    }
    tav_credentials_provider_chain_options options = {};
    options.providers = handles.data();
    options.provider_count = handles.size();
    return Wrap(tav_credentials_provider_new_chain(allocator, &options), allocator);
}

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderCached(
    const CredentialsProviderCachedConfig &config, Allocator *allocator) {
    tav_credentials_provider_cached_options options = {};
    options.source = config.Provider ? config.Provider->GetUnderlyingHandle() : nullptr;
    options.refresh_time_in_milliseconds = static_cast<uint64_t>(config.CachedCredentialTTL.count());
    return Wrap(tav_credentials_provider_new_cached(allocator, &options), allocator);
}

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderChainDefault(
    const CredentialsProviderChainDefaultConfig &config, Allocator *allocator) {
    tav_credentials_provider_chain_default_options options = {};
    options.bootstrap = BootstrapOrDefault(config.Bootstrap);
    options.tls_ctx = config.TlsContext ? config.TlsContext->GetUnderlyingHandle() : nullptr;
    return Wrap(tav_credentials_provider_new_chain_default(allocator, &options), allocator);
}

std::shared_ptr<ICredentialsProvider>
CredentialsProvider::CreateCredentialsProviderX509(const CredentialsProviderX509Config &config, Allocator *allocator) {
    tav_credentials_provider_x509_options options = {};
    options.bootstrap = BootstrapOrDefault(config.Bootstrap);
    options.tls_connection_options = config.TlsOptions.GetUnderlyingHandle();
    options.thing_name = ByteCursorFromCString(config.ThingName.c_str());
    options.role_alias = ByteCursorFromCString(config.RoleAlias.c_str());
    options.endpoint = ByteCursorFromCString(config.Endpoint.c_str());
    // Declared outside the if because options stores its address; inside the block it would be
    // gone before the create call reads it. Without proxy settings the pointer in options stays
    // null.
    tav_http_proxy_options proxyOptions = {};
    if (config.ProxyOptions) {
        config.ProxyOptions->InitializeRawProxyOptions(proxyOptions);
        options.proxy_options = &proxyOptions;
    }
    return Wrap(tav_credentials_provider_new_x509(allocator, &options), allocator);
}

namespace {
// Lives as long as the delegate provider, not for one request. It carries its own allocator so
// that s_delegateShutdown can free it with nothing else at hand.
struct DelegateCredentialsProviderCallbackArgs {
    Allocator *allocator;
    GetCredentialsHandler handler;
};

// Answers a library request by running the C++ handler synchronously on the calling thread.
// Failure is reported through the callback while the return value stays success; returning an
// error as well would report the same request twice.
int s_delegateGetCredentials(
    void *delegateUserData, tav_on_get_credentials_callback_fn callback, void *callbackUserData) {
    auto *args = static_cast<DelegateCredentialsProviderCallbackArgs *>(delegateUserData);
    // An unset handler is treated like one that returned nothing, since invoking an empty one
    // would throw. Both cases, and a Credentials object with no handle, end in the failure
    // callback below.
    std::shared_ptr<Credentials> credentials = args->handler ? args->handler() : nullptr;
    if (!credentials || !*credentials) {
        /* A handler with nothing to give fails the request instead of being read through. */
        callback(nullptr, TAV_AUTH_CREDENTIALS_PROVIDER_DELEGATE_FAILURE, callbackUserData);
        return TAV_OP_SUCCESS;
    }
    // The local shared pointer holds the handle only until this function returns. A receiver that
    // needs it longer must take its own reference, as the Credentials constructor does. The cast
    // is there because the callback type takes a non-const pointer.
    callback(const_cast<tav_credentials *>(credentials->GetUnderlyingHandle()), TAV_ERROR_SUCCESS, callbackUserData);
    return TAV_OP_SUCCESS;
}

// Counterpart of the placement new in CreateCredentialsProviderDelegate. The allocator is read
// before the destructor ends the life of the object that stores it.
void s_delegateShutdown(void *userData) {
    auto *args = static_cast<DelegateCredentialsProviderCallbackArgs *>(userData);
    Allocator *allocator = args->allocator;
    args->~DelegateCredentialsProviderCallbackArgs();
    tav_mem_release(allocator, args);
}
} // namespace

// Hands the record to the library twice, as request data and as shutdown data, so the provider
// decides when it is freed.
std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderDelegate(
    const CredentialsProviderDelegateConfig &config, Allocator *allocator) {
    void *memory = tav_mem_acquire(allocator, sizeof(DelegateCredentialsProviderCallbackArgs));
    if (memory == nullptr) {
        return nullptr;
    }
    auto *args = new (memory) DelegateCredentialsProviderCallbackArgs{allocator, config.Handler};
    tav_credentials_provider_delegate_options options = {};
    options.get_credentials = s_delegateGetCredentials;
    options.delegate_user_data = args;
    options.shutdown_options.shutdown_callback = s_delegateShutdown;
    options.shutdown_options.shutdown_user_data = args;
    tav_credentials_provider *provider = tav_credentials_provider_new_delegate(allocator, &options);
    if (provider == nullptr) {
        // With no provider there will be no shutdown callback, so the record is freed by calling
        // the same function directly. After a successful creation it must not be freed here.
        s_delegateShutdown(args);
        return nullptr;
    }
    return Wrap(provider, allocator);
}

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderWicket(
    const CredentialsProviderWicketConfig &config, Allocator *allocator) {
    // The entries are cursors into the strings of config.Logins, not copies, so config must stay
    // unchanged until the create call returns.
    Vector<tav_credentials_provider_wicket_login> logins{
        StlAllocator<tav_credentials_provider_wicket_login>(allocator)};
    if (config.Logins) {
        for (const auto &login : *config.Logins) {
            logins.push_back(
                {ByteCursorFromString(login.IdentityProviderName), ByteCursorFromString(login.IdentityProviderToken)});
        }
    }
    // Needs a named variable because options takes its address. When no role is configured,
    // options gets a null pointer instead of a pointer to an empty cursor.
    ByteCursor customRole =
        config.CustomRoleLocus ? ByteCursorFromString(*config.CustomRoleLocus) : ByteCursor{0, nullptr};
    tav_credentials_provider_wicket_options options = {};
    options.endpoint = ByteCursorFromString(config.Endpoint);
    options.identity = ByteCursorFromString(config.Identity);
    options.logins = logins.empty() ? nullptr : logins.data();
    options.login_count = logins.size();
    options.custom_role_locus = config.CustomRoleLocus ? &customRole : nullptr;
    options.bootstrap = BootstrapOrDefault(config.Bootstrap);
    options.tls_ctx = config.TlsCtx.GetUnderlyingHandle();
    tav_http_proxy_options proxyOptions = {};
    if (config.ProxyOptions) {
        config.ProxyOptions->InitializeRawProxyOptions(proxyOptions);
        options.http_proxy_options = &proxyOptions;
    }
    return Wrap(tav_credentials_provider_new_wicket_caching(allocator, &options), allocator);
}

std::shared_ptr<ICredentialsProvider> CredentialsProvider::CreateCredentialsProviderPylon(
    const CredentialsProviderPylonConfig &config, Allocator *allocator) {
    // Checked up front because the provider is dereferenced below to get its handle.
    if (!config.Provider) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to build Pylon credentials provider - missing required 'Provider' configuration parameter");
        return nullptr;
    }
    tav_credentials_provider_pylon_options options = {};
    options.creds_provider = config.Provider->GetUnderlyingHandle();
    options.role_locus = ByteCursorFromString(config.RoleLocus);
    options.session_name = ByteCursorFromString(config.SessionName);
    options.duration_seconds = config.DurationSeconds;
    options.bootstrap = BootstrapOrDefault(config.Bootstrap);
    options.tls_ctx = config.TlsCtx.GetUnderlyingHandle();
    tav_http_proxy_options proxyOptions = {};
    if (config.ProxyOptions) {
        config.ProxyOptions->InitializeRawProxyOptions(proxyOptions);
        options.http_proxy_options = &proxyOptions;
    }
    return Wrap(tav_credentials_provider_new_pylon(allocator, &options), allocator);
}

} // namespace Auth
} // namespace Crt
} // namespace Tav

/*
 * Builds, copies, moves and tears down the object store's client, and passes its configuration on
 * to the endpoint provider. The constructors that take credentials or a configuration delegate to
 * one constructor, which gives the base a signer provider and an error marshaller before the
 * client's own members exist. Copying and moving build a new signer provider bound to the
 * receiving client over the source's credentials provider. Assignment replaces the executor and
 * the endpoint provider with atomic operations, since operations read them through shared
 * pointers. Teardown has a fixed order: tasks end, the client shuts down, then the signer provider
 * goes.
 */
#include <tav/cask/cask_client.h>

#include <memory>
#include <utility>

#include <tav/cask/cask_client_error_marshaller.h>
#include <tav/core/auth/tav_credentials_provider_chain.h>
#include <tav/core/http/http_request.h>
#include <tav/core/region.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Cask {

namespace {

std::shared_ptr<Tav::Client::TAVErrorMarshaller> MakeErrorMarshaller(const CaskClientConfiguration& config) {
  return std::make_shared<CaskClientErrorMarshaller>(config.endpointOverride, config.region);
}

}  // namespace

// Called from constructor initializer lists while the client base is not yet built, so it works
// from its arguments alone and must not read members of the client.
std::shared_ptr<Tav::Auth::CaskExpressSignerProvider> CaskClient::MakeSignerProvider(
    const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
    const std::shared_ptr<CaskExpressIdentityProvider>& identityProvider, const CaskClientConfiguration& config) {
  // Object keys go into the canonical request as sent: the signers do not escape the path again.
  return std::make_shared<Tav::Auth::CaskExpressSignerProvider>(credentialsProvider, identityProvider, SERVICE_NAME,
                                                                Tav::Region::ComputeSignerRegion(config.region),
                                                                config.payloadSigningPolicy, false);
}

// The credentials source is read back from the signer provider, which lets copies and moves sign
// with the same one. Null once the signer provider has been dropped.
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> CaskClient::CredentialsProvider() const {
  const auto& provider = GetSignerProvider();
  return provider ? provider->GetCredentialsProvider() : nullptr;
}

// The constructor the others delegate to. With `useSupplier` the configuration's supplier makes
// the identity provider, otherwise the default one is made; both receive `*this` before any base
// or member exists, so they may keep the reference but not call through it. A null endpoint
// provider is replaced by a default one.
CaskClient::CaskClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
                       std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider,
                       const CaskClientConfiguration& clientConfiguration, bool useSupplier)
    : BASECLASS(clientConfiguration,
                MakeSignerProvider(credentialsProvider,
                                   useSupplier ? clientConfiguration.identityProviderSupplier(*this)
                                               : std::make_shared<DefaultCaskExpressIdentityProvider>(*this),
                                   clientConfiguration),
                MakeErrorMarshaller(clientConfiguration)),
      m_clientConfiguration(clientConfiguration),
      m_executor(clientConfiguration.executor),
      m_endpointProvider(endpointProvider ? std::move(endpointProvider)
                                          : std::make_shared<Endpoint::CaskEndpointProvider>()) {
  RegisterWithSdk(this);
  // Passes the client's own copy of the configuration, because the argument may be a temporary
  // that ends with the constructor call.
  init(m_clientConfiguration);
}

CaskClient::CaskClient(const CaskClientConfiguration& clientConfiguration,
                       std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider)
    : CaskClient(std::make_shared<Tav::Auth::DefaultTAVCredentialsProviderChain>(), std::move(endpointProvider),
                 clientConfiguration, true) {}

CaskClient::CaskClient(const Tav::Auth::TAVCredentials& credentials,
                       std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider,
                       const CaskClientConfiguration& clientConfiguration)
    : CaskClient(std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(credentials), std::move(endpointProvider),
                 clientConfiguration, true) {}

CaskClient::CaskClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
                       std::shared_ptr<Endpoint::CaskEndpointProviderBase> endpointProvider,
                       const CaskClientConfiguration& clientConfiguration)
    : CaskClient(credentialsProvider, std::move(endpointProvider), clientConfiguration, true) {}

// This form and the two after it widen a plain configuration into a temporary
// CaskClientConfiguration. The temporary lives until the delegated constructor returns, by which
// time m_clientConfiguration holds a copy. They pass false, so the identity provider is the
// default one and no supplier is called.
CaskClient::CaskClient(const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
                       bool useVirtualAddressing, US_EAST_1_REGIONAL_ENDPOINT_OPTION option)
    : CaskClient(std::make_shared<Tav::Auth::DefaultTAVCredentialsProviderChain>(),
                 std::make_shared<Endpoint::CaskEndpointProvider>(),
                 CaskClientConfiguration(clientConfiguration, signPayloads, useVirtualAddressing, option), false) {}

CaskClient::CaskClient(const Tav::Auth::TAVCredentials& credentials,
                       const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
                       bool useVirtualAddressing, US_EAST_1_REGIONAL_ENDPOINT_OPTION option)
    : CaskClient(std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(credentials),
                 std::make_shared<Endpoint::CaskEndpointProvider>(),
                 CaskClientConfiguration(clientConfiguration, signPayloads, useVirtualAddressing, option), false) {}

CaskClient::CaskClient(const std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& credentialsProvider,
                       const Tav::Client::ClientConfiguration& clientConfiguration, PayloadSigningPolicy signPayloads,
                       bool useVirtualAddressing, US_EAST_1_REGIONAL_ENDPOINT_OPTION option)
    : CaskClient(credentialsProvider, std::make_shared<Endpoint::CaskEndpointProvider>(),
                 CaskClientConfiguration(clientConfiguration, signPayloads, useVirtualAddressing, option), false) {}

// A copy resolves through the other client's very endpoint provider and shares its executor; its
// signer provider and identity provider are its own. The shared provider keeps its parameters.
CaskClient::CaskClient(const CaskClient& rhs)
    : BASECLASS(rhs.m_clientConfiguration,
                MakeSignerProvider(rhs.CredentialsProvider(), rhs.m_clientConfiguration.identityProviderSupplier(*this),
                                   rhs.m_clientConfiguration),
                MakeErrorMarshaller(rhs.m_clientConfiguration)),
      m_clientConfiguration(rhs.m_clientConfiguration),
      m_executor(rhs.m_clientConfiguration.executor),
      m_endpointProvider(LoadEndpointProvider(rhs.m_endpointProvider)) {
  RegisterWithSdk(this);
  // Sets the name directly instead of through init(), which would also write built-in parameters
  // into the provider that `rhs` is still using.
  SetServiceClientName("Cask");
}

// The moved-from client keeps running as an object but has no endpoint provider and no supplier.
CaskClient::CaskClient(CaskClient&& rhs)
    : BASECLASS(rhs.m_clientConfiguration,
                MakeSignerProvider(rhs.CredentialsProvider(), rhs.m_clientConfiguration.identityProviderSupplier(*this),
                                   rhs.m_clientConfiguration),
                MakeErrorMarshaller(rhs.m_clientConfiguration)),
      m_clientConfiguration(rhs.m_clientConfiguration) {
  // Supplier and executor are taken only here in the body: the initializers above still read them
  // from `rhs`, to build the base and to call the supplier for this client.
  m_clientConfiguration.identityProviderSupplier = std::move(rhs.m_clientConfiguration.identityProviderSupplier);
  // Moving alone need not leave the source empty; the explicit null does.
  rhs.m_clientConfiguration.identityProviderSupplier = nullptr;
  m_clientConfiguration.executor = std::move(rhs.m_clientConfiguration.executor);
  m_executor = m_clientConfiguration.executor;
  // Takes the pointer and leaves null in one atomic step, so an atomic load on `rhs` sees either
  // the provider or null.
  m_endpointProvider = std::atomic_exchange(&rhs.m_endpointProvider, decltype(rhs.m_endpointProvider)());
  RegisterWithSdk(this);
  SetServiceClientName("Cask");
}

// The new signer provider comes first, with an identity provider bound to this client rather than
// to `rhs`. Self-assignment returns early and keeps the current one.
CaskClient& CaskClient::operator=(const CaskClient& rhs) {
  if (this == &rhs) return *this;
  SetSignerProvider(MakeSignerProvider(
      rhs.CredentialsProvider(), rhs.m_clientConfiguration.identityProviderSupplier(*this), rhs.m_clientConfiguration));
  m_clientConfiguration = rhs.m_clientConfiguration;
  // The Callable and Async forms load m_executor atomically, so a submission during the assignment
  // gets either the old or the new executor, whole.
  std::atomic_store(&m_executor, std::atomic_load(&rhs.m_executor));
  std::atomic_store(&m_endpointProvider, LoadEndpointProvider(rhs.m_endpointProvider));
  init(m_clientConfiguration);
  return *this;
}

// The supplier of `rhs` must be called before it is moved away below, so the signer provider is
// built first.
CaskClient& CaskClient::operator=(CaskClient&& rhs) {
  if (this == &rhs) return *this;
  SetSignerProvider(MakeSignerProvider(
      rhs.CredentialsProvider(), rhs.m_clientConfiguration.identityProviderSupplier(*this), rhs.m_clientConfiguration));
  m_clientConfiguration = rhs.m_clientConfiguration;
  m_clientConfiguration.identityProviderSupplier = std::move(rhs.m_clientConfiguration.identityProviderSupplier);
  rhs.m_clientConfiguration.identityProviderSupplier = nullptr;
  std::atomic_store(&m_executor, std::atomic_exchange(&rhs.m_executor, decltype(rhs.m_executor)()));
  // The configuration holds a second reference to the executor beside m_executor. Both are
  // cleared, so `rhs` no longer keeps the executor alive, while this client got its own reference
  // with the configuration copied above.
  rhs.m_clientConfiguration.executor.reset();
  std::atomic_store(&m_endpointProvider,
                    std::atomic_exchange(&rhs.m_endpointProvider, decltype(rhs.m_endpointProvider)()));
  init(m_clientConfiguration);
  return *this;
}

CaskClient::~CaskClient() {
  // No Callable or Async task reaches the client from here on: running ones are waited for.
  m_asyncTasks->CloseAndWait();
  // Counterpart of RegisterWithSdk in the constructors. It comes after the wait, when no submitted
  // task is still using the client.
  ShutdownSdkClient(this, -1);
  // The signer provider owns the identity provider, which may run a thread of its own that calls
  // this client: it goes while the client is still whole, not with the client base.
  SetSignerProvider(nullptr);
}

void CaskClient::init(const CaskClientConfiguration& clientConfiguration) {
  SetServiceClientName("Cask");
  // The local shared pointer keeps the provider alive for the whole call, even if a move takes it
  // out of the member meanwhile.
  const auto provider = LoadEndpointProvider(m_endpointProvider);
  if (!provider) {
    TAV_LOG_FATAL(SERVICE_NAME, "Unexpected nullptr: m_endpointProvider");
    return;
  }
  provider->InitBuiltInParameters(clientConfiguration);
}

// Copies of a client share one endpoint provider, so an override made through one copy applies to
// the others as well. On a moved-from client the provider is null, and the call logs and changes
// nothing.
void CaskClient::OverrideEndpoint(const std::string& endpoint) {
  const auto provider = LoadEndpointProvider(m_endpointProvider);
  if (!provider) {
    TAV_LOG_FATAL(SERVICE_NAME, "Unexpected nullptr: m_endpointProvider");
    return;
  }
  provider->OverrideEndpoint(endpoint);
}

}  // namespace Cask
}  // namespace Tav

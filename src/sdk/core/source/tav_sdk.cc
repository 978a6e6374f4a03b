#include <tav/core/tav_sdk.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include <tav/common/thread.h>
#include <tav/crt/api.h>
#include <tav/crt/io/bootstrap.h>
#include <tav/crt/io/event_loop_group.h>
#include <tav/crt/io/host_resolver.h>
#include <tav/crt/io/tls_options.h>

#include <tav/core/auth/signer/sigv4a_runtime_signer.h>
#include <tav/core/client/core_errors.h>
#include <tav/core/config/config_and_credentials_cache_manager.h>
#include <tav/core/monitoring/monitoring_interface.h>
#include <tav/core/internal/drover_metadata_client.h>
#include <tav/core/net/net.h>
#include <tav/core/http/uri.h>
#include <tav/core/version.h>
#include <tav/core/utils/component_registry/component_registry.h>
#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/logging/crt_logging.h>
#include <tav/core/utils/logging/default_crt_log_system.h>
#include <tav/core/utils/logging/default_log_system.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/logging/tav_logging.h>
#include <tav/core/utils/memory/tav_allocator.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/memory/tav_memory.h>
#include <tav/core/utils/process_exit.h>

namespace Tav {
namespace {

const char kTag[] = "Tav_Init_Cleanup";
const char kOverflowContainerTag[] = "GlobalEnumOverflowContainer";
const char kJsonAllocationTag[] = "JsonAllocator";

std::mutex& StartupMutex() {
  // Never destroyed: a late shutdown during process exit still finds it.
  static Utils::NeverDestroyed<std::mutex> mutex;
  return *mutex;
}

// Guarded by the start-up mutex.
int g_initCount = 0;

// Written only by start-up and shut-down; read from any thread.
std::atomic<Utils::EnumParseOverflowContainer*> g_enumOverflowContainer{nullptr};

// The runtime start-up handle and the process-wide I/O defaults, written by start-up and shut-down.
// Kept in storage that is never destroyed: at process exit with the SDK still up the runtime's
// threads may still run, so nothing is torn down under them; a regular shut-down empties it, so
// that unloading the library afterwards leaks nothing.
struct CrtState {
  Crt::ApiHandle* apiHandle = nullptr;
  std::shared_ptr<Crt::Io::ClientBootstrap> clientBootstrap;
  std::shared_ptr<Crt::Io::TlsConnectionOptions> tlsConnectionOptions;
};

CrtState& CrtGlobals() {
  static Utils::NeverDestroyed<CrtState> state;
  return *state;
}

void StopRuntimeThreads();

// Built at the end of the first start-up, so it is destroyed at process exit before the statics
// built earlier (the driver object's exit work among them): a shut-down that comes later (the last
// connection's reference, given back from the driver's exit work) finds the exit begun
// (ProcessExit::HasBegun) and only counts, leaving every slot as it is for the calls that other
// threads may still be running. Every static that a call reaches (the log system slots, the HTTP
// client factory, the crypto factories, the signer and metadata client slots, this file's start-up
// state) is never destroyed (utils/memory/never_destroyed.h): whatever the exit work destroys may
// still log.
// It begins the process's exit first (utils/process_exit.h): the transfers in flight end and no new
// one starts, so that the calls inside leave before the clean-ups registered before the SDK was
// loaded (OpenSSL's) run. A forked child did not start the runtime it inherited: its threads are
// its parent's and its descriptors are shared with the parent, so the child leaves them alone.
struct ExitSentinel {
  ~ExitSentinel() {
    Utils::ProcessExit::Begin();
    if (Utils::ProcessExit::InForkedChild()) return;
    if (g_initCount == 0) return;
    // The runtime's event-loop and resolver threads serve no driver call; they are stopped and
    // joined rather than left to run on into the teardown of the runtime's own state.
    StopRuntimeThreads();
  }
};

void WatchProcessExit() {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"  // its destructor marks the exit
#endif
  static ExitSentinel sentinel;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  (void)sentinel;
}

void StopRuntimeThreads() {
  CrtState& state = CrtGlobals();
  state.clientBootstrap.reset();
  state.tlsConnectionOptions.reset();
  Crt::ApiHandle::ReleaseStaticDefaultClientBootstrap();
  Crt::ApiHandle::ReleaseStaticDefaultHostResolver();
  Crt::ApiHandle::ReleaseStaticDefaultEventLoopGroup();
  tav_thread_join_all_managed();
}

// OpenSSL's first initialisation decides whether it registers its clean-up (OPENSSL_cleanup) with
// atexit, which frees its tables, locks and random source while the process exits, under the
// handshakes, reads and signatures that other threads are still running. Asked first with
// OPENSSL_INIT_NO_ATEXIT, it registers none and its tables last to the process's end, as every static
// a call reaches. This runs before anything of the SDK or the runtime reaches OpenSSL (the runtime's
// TLS, the crypto stand-ins, libcurl's global start-up, the crypto factories); once decided, later
// calls change nothing, and an application that initialised OpenSSL before has decided for the process
// (docs/internals/driver.md, "Process exit").
void KeepOpenSslToTheProcessEnd() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

void* JsonMalloc(size_t size) { return Malloc(kJsonAllocationTag, size); }
void JsonFree(void* pointer) { Free(pointer); }

// The start-up steps that have something to undo, in start-up order.
enum class Step {
  None,
  Runtime,
  CoreErrors,
  Logging,
  ConfigCache,
  IoDefaults,
  Crypto,
  Http,
  OverflowContainer,
  Network,
  MetadataClient,
  Monitoring,
  ComponentRegistry
};

// The HTTP layer's start-up and clean-up (client factory, transfer-library flags, instance
// metadata client).
void StartHttp(const SDKOptions::HttpOptions& options) {
  if (options.createHttpClientFactory) Http::SetHttpClientFactory(options.createHttpClientFactory());
  Http::SetInitCleanupCurlFlag(options.initCleanupCurl);
  Http::SetInstallSigPipeHandlerFlag(options.installSigPipeHandler);
  Http::SetCompliantRfc3986Encoding(options.compliantRfc3986Encoding);
  Http::InitHttp();
}

void StopHttp() { Http::CleanupHttp(); }

void StartLogging(const SDKOptions::LoggingOptions& options) {
  using namespace Utils::Logging;
  std::shared_ptr<LogSystemInterface> logSystem =
      options.createLogSystem ? options.createLogSystem()
                              : std::make_shared<DefaultLogSystem>(
                                    options.logLevel, std::string(options.logFilePrefix ? options.logFilePrefix : ""));
  InitializeTAVLogging(logSystem);
  std::shared_ptr<CRTLogSystemInterface> crtLogSystem = options.createCrtLogSystem
                                                            ? options.createCrtLogSystem()
                                                            : std::make_shared<DefaultCRTLogSystem>(options.logLevel);
  InitializeCRTLogging(crtLogSystem);
}

// The default client bootstrap and TLS connection options, from the caller's creators or built over
// the runtime allocator. A default that cannot be built is stored anyway (it reports its error to
// whoever uses it) and logged.
void StartIoDefaults(const SDKOptions::IoOptions& options) {
  Crt::Allocator* allocator = Crt::ApiAllocator();
  if (options.createClientBootstrap) {
    SetDefaultClientBootstrap(options.createClientBootstrap());
  } else {
    // The group and resolver wrappers go at the end of the block; the bootstrap holds the
    // runtime objects it needs.
    Crt::Io::EventLoopGroup eventLoopGroup(static_cast<uint16_t>(0), allocator);
    Crt::Io::DefaultHostResolver hostResolver(eventLoopGroup, 8, 30, allocator);
    auto bootstrap = std::make_shared<Crt::Io::ClientBootstrap>(eventLoopGroup, hostResolver, allocator);
    bootstrap->EnableBlockingShutdown();
    if (!*bootstrap) {
      TAV_LOGSTREAM_ERROR(
          kTag, "Failed to create the default client bootstrap: " << Crt::ErrorDebugString(bootstrap->LastError()));
    }
    SetDefaultClientBootstrap(bootstrap);
  }
  if (options.createTlsConnectionOptions) {
    SetDefaultTlsConnectionOptions(options.createTlsConnectionOptions());
  } else {
    Crt::Io::TlsContextOptions contextOptions = Crt::Io::TlsContextOptions::InitDefaultClient(allocator);
    Crt::Io::TlsContext context(contextOptions, Crt::Io::TlsMode::CLIENT, allocator);
    auto connectionOptions = std::make_shared<Crt::Io::TlsConnectionOptions>(context.NewConnectionOptions());
    if (!*connectionOptions) {
      TAV_LOGSTREAM_ERROR(kTag, "Failed to create the default TLS connection options: "
                                    << Crt::ErrorDebugString(connectionOptions->LastError()));
    }
    SetDefaultTlsConnectionOptions(connectionOptions);
  }
}

// The caller's crypto factories, all built before any is installed, so that a creator that throws
// leaves the registry as it was.
struct CryptoFactories {
  std::shared_ptr<Utils::Crypto::SymmetricCipherFactory> aesCbc, aesCtr, aesGcm, aesKeyWrap;
  std::shared_ptr<Utils::Crypto::HashFactory> md5, sha1, sha256;
  std::shared_ptr<Utils::Crypto::HMACFactory> sha256Hmac;
  std::shared_ptr<Utils::Crypto::SecureRandomFactory> secureRandom;
};

template <typename Creator>
auto Create(const Creator& creator) -> decltype(creator()) {
  return creator ? creator() : nullptr;
}

CryptoFactories CreateCryptoFactories(const SDKOptions::CryptoOptions& options) {
  CryptoFactories factories;
  factories.aesCbc = Create(options.createAesCbcFactory);
  factories.aesCtr = Create(options.createAesCtrFactory);
  factories.aesGcm = Create(options.createAesGcmFactory);
  factories.md5 = Create(options.createMd5Factory);
  factories.sha1 = Create(options.createSha1Factory);
  factories.sha256 = Create(options.createSha256Factory);
  factories.sha256Hmac = Create(options.createSha256HmacFactory);
  factories.aesKeyWrap = Create(options.createAesKeyWrapFactory);
  factories.secureRandom = Create(options.createSecureRandomFactory);
  return factories;
}

// Installs the factories the options supply (the CRC32 and CRC32C factories are never set here),
// then fills the remaining slots with the defaults and starts them.
void StartCrypto(const SDKOptions::CryptoOptions& options, const CryptoFactories& factories) {
  using namespace Utils::Crypto;
  if (options.createAesCbcFactory) SetAES_CBCFactory(factories.aesCbc);
  if (options.createAesCtrFactory) SetAES_CTRFactory(factories.aesCtr);
  if (options.createAesGcmFactory) SetAES_GCMFactory(factories.aesGcm);
  if (options.createMd5Factory) SetMD5Factory(factories.md5);
  if (options.createSha1Factory) SetSha1Factory(factories.sha1);
  if (options.createSha256Factory) SetSha256Factory(factories.sha256);
  if (options.createSha256HmacFactory) SetSha256HMACFactory(factories.sha256Hmac);
  if (options.createAesKeyWrapFactory) SetAES_KeyWrapFactory(factories.aesKeyWrap);
  if (options.createSecureRandomFactory) SetSecureRandomFactory(factories.secureRandom);
  SetInitCleanupOpenSSLFlag(options.initCleanupOpenSSL);
  InitCrypto();
}

// Undoes the start-up steps up to `reached`, in reverse order. The log systems are removed only
// when `stopLogging` says so.
void Stop(Step reached, bool stopLogging) {
  if (reached >= Step::ComponentRegistry) {
    Utils::ComponentRegistry::TerminateAllComponents();
    Utils::ComponentRegistry::ShutdownComponentRegistry();
  }
  if (reached >= Step::Monitoring) Monitoring::CleanupMonitoring();
  if (reached >= Step::MetadataClient) Internal::CleanupDroverMetadataClient();
  if (reached >= Step::Network) Net::CleanupNetwork();
  if (reached >= Step::OverflowContainer) CleanupEnumOverflowContainer();
  if (reached >= Step::Http) StopHttp();
  if (reached >= Step::Crypto) Utils::Crypto::CleanupCrypto();
  if (reached >= Step::ConfigCache) Config::CleanupConfigAndCredentialsCacheManager();
  if (reached >= Step::Logging && stopLogging) {
    Utils::Logging::ShutdownCRTLogging();
    Utils::Logging::ShutdownTAVLogging();
  }
  if (reached >= Step::CoreErrors) Client::CoreErrorsMapper::CleanupCoreErrorsMapper();
  // The I/O defaults go with the start-up handle, after the log systems.
  if (reached >= Step::Runtime) {
    Auth::SetSigV4aRuntimeSigner(nullptr);
    CleanupCrt();
  }
}

void CheckVersion(const SDKOptions::SDKVersion& version) {
  if (version.major == Version::GetVersionMajor() && version.minor == Version::GetVersionMinor() &&
      version.patch == Version::GetVersionPatch()) {
    return;
  }
  TAV_LOG_ERROR(kTag, "Tavkit version mismatch detected.");
  TAV_LOGSTREAM_INFO(kTag, "Initialized Tavkit with version "
                               << Version::GetVersionMajor() << "." << Version::GetVersionMinor() << "."
                               << Version::GetVersionPatch() << "; "
                               << "However, the caller application had been built for Tavkit version "
                               << static_cast<unsigned>(version.major) << "." << static_cast<unsigned>(version.minor)
                               << "." << version.patch << "; "
                               << "ABI is not guaranteed, please don't mix different versions of built libraries "
                               << "and different versions of headers and corresponding built libraries.");
}

}  // namespace

void InitAPI(const SDKOptions& options) {
  std::lock_guard<std::mutex> lock(StartupMutex());
  if (g_initCount > 0) {
    TAV_LOGSTREAM_ERROR(
        kTag, "Tavkit is already initialized " << g_initCount << " times. Consequent calls to InitAPI are ignored.");
    ++g_initCount;
    return;
  }
  const bool logging = options.loggingOptions.logLevel != Utils::Logging::LogLevel::Off;
  Step reached = Step::None;
  try {
    KeepOpenSslToTheProcessEnd();
    // A child forked from now on leaves the runtime's threads and descriptors to its parent.
    Utils::ProcessExit::WatchForks();
    reached = Step::Runtime;
    InitializeCrt();
    // SigV4a signatures are made by the runtime's asymmetric signer.
    Auth::SetSigV4aRuntimeSigner(std::make_shared<Auth::CrtSigV4aRuntimeSigner>());
    reached = Step::CoreErrors;
    Client::CoreErrorsMapper::InitCoreErrorsMapper();
    if (logging) {
      reached = Step::Logging;
      StartLogging(options.loggingOptions);
      TAV_LOGSTREAM_INFO(kTag, "Initiate Tavkit with Version:" << Version::GetVersionString());
    }
    reached = Step::ConfigCache;
    Config::InitConfigAndCredentialsCacheManager();
    reached = Step::IoDefaults;
    StartIoDefaults(options.ioOptions);
    const CryptoFactories factories = CreateCryptoFactories(options.cryptoOptions);
    reached = Step::Crypto;
    StartCrypto(options.cryptoOptions, factories);
    reached = Step::Http;
    StartHttp(options.httpOptions);
    reached = Step::OverflowContainer;
    InitializeEnumOverflowContainer();
    cJSON_Hooks hooks = {JsonMalloc, JsonFree};
    cJSON_InitHooks(&hooks);
    reached = Step::Network;
    Net::InitNetwork();
    reached = Step::MetadataClient;
    Internal::InitDroverMetadataClient();
    reached = Step::Monitoring;
    Monitoring::InitMonitoring(options.monitoringOptions.monitoringFactoryCreators);
    reached = Step::ComponentRegistry;
    Utils::ComponentRegistry::InitComponentRegistry();
    WatchProcessExit();
    CheckVersion(options.sdkVersion);
  } catch (...) {
    // A half-started SDK would be neither usable nor stoppable: undo the steps done so that a
    // later InitAPI starts cleanly, and count nothing.
    Stop(reached, logging);
    throw;
  }
  // Counted only once start-up has completed.
  g_initCount = 1;
}

void ShutdownAPI(const SDKOptions& options) {
  std::lock_guard<std::mutex> lock(StartupMutex());
  if (Utils::ProcessExit::HasBegun()) {
    // What the shut-down would release is already gone with the process's statics.
    if (g_initCount > 0) --g_initCount;
    return;
  }
  if (g_initCount == 0) {
    TAV_LOGSTREAM_ERROR(kTag, "Unable to ShutdownAPI of Tavkit: the SDK was not initialized.");
    return;
  }
  if (g_initCount > 1) {
    TAV_LOGSTREAM_ERROR(kTag, "Tavkit: this call to ShutdownAPI is ignored, current init count = " << g_initCount);
    --g_initCount;
    return;
  }
  TAV_LOGSTREAM_INFO(kTag, "Shutdown Tavkit.");
  g_initCount = 0;
  Stop(Step::ComponentRegistry, options.loggingOptions.logLevel != Utils::Logging::LogLevel::Off);
}

int InitAPICount() {
  std::lock_guard<std::mutex> lock(StartupMutex());
  return g_initCount;
}

void InitializeCrt() {
  CrtState& state = CrtGlobals();
  if (state.apiHandle != nullptr) return;
  state.apiHandle = New<Crt::ApiHandle>(kOverflowContainerTag, get_tav_allocator());
}

void CleanupCrt() {
  CrtState& state = CrtGlobals();
  // A bootstrap with blocking shut-down waits here until the runtime has shut it down.
  state.clientBootstrap.reset();
  state.tlsConnectionOptions.reset();
  if (state.apiHandle != nullptr) {
    Delete(state.apiHandle);
    state.apiHandle = nullptr;
  }
}

Crt::ApiHandle* GetApiHandle() { return CrtGlobals().apiHandle; }

void SetDefaultClientBootstrap(const std::shared_ptr<Crt::Io::ClientBootstrap>& bootstrap) {
  CrtGlobals().clientBootstrap = bootstrap;
}

void SetDefaultTlsConnectionOptions(const std::shared_ptr<Crt::Io::TlsConnectionOptions>& options) {
  CrtGlobals().tlsConnectionOptions = options;
}

Crt::Io::ClientBootstrap* GetDefaultClientBootstrap() { return CrtGlobals().clientBootstrap.get(); }

Crt::Io::TlsConnectionOptions* GetDefaultTlsConnectionOptions() { return CrtGlobals().tlsConnectionOptions.get(); }

Utils::EnumParseOverflowContainer* GetEnumOverflowContainer() {
  return g_enumOverflowContainer.load(std::memory_order_acquire);
}

void InitializeEnumOverflowContainer() {
  if (g_enumOverflowContainer.load(std::memory_order_acquire) != nullptr) return;
  g_enumOverflowContainer.store(New<Utils::EnumParseOverflowContainer>(kOverflowContainerTag),
                                std::memory_order_release);
}

void CleanupEnumOverflowContainer() { Delete(g_enumOverflowContainer.exchange(nullptr, std::memory_order_acq_rel)); }

}  // namespace Tav

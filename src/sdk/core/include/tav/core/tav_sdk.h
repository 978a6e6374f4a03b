// SDK start-up and shut-down.
//
// Tav::InitAPI starts the SDK for the process: every call raises a start-up count and only the call
// that raises it from 0 does the work; later calls only count and log. Tav::ShutdownAPI lowers the
// count and only the call that lowers it from 1 to 0 stops the SDK, in the reverse order. The
// caller keeps the options record unchanged between the two calls: the shut-down reads its logging
// level to decide whether to remove the log systems.
//
// Start-up order: first OpenSSL, initialised without its exit clean-up (OPENSSL_INIT_NO_ATEXIT),
// before anything of the SDK, the runtime, libcurl or a crypto factory reaches it: code that adds a
// use of OpenSSL reaches it only after this step (docs/internals/driver.md, "Process exit"), and the
// fork watch (utils/process_exit.h); then the runtime start-up handle (every runtime library, over the SDK allocator
// record) with the runtime's SigV4a signer installed behind the SDK's seam, the core error-name table, SDK and runtime log systems (when the level is not Off), the
// shared configuration-file cache, the default client bootstrap (event-loop group and host resolver)
// and default TLS connection options, crypto factories, the HTTP layer, the enumeration overflow store, the JSON library's allocation
// hooks, network hooks, the instance metadata client, client-side monitoring, the component
// registry; then the caller's SDK version is checked. Shut-down runs the reverse (every registered
// client terminated first), except that the default bootstrap and TLS options are released only in
// its last step, with the start-up handle, once the log systems are gone: no thread of the runtime
// (event loops, resolvers) outlives ShutdownAPI. The JSON allocation hooks stay installed. A start-up step that throws
// undoes the steps already done and counts nothing, so a later InitAPI starts cleanly.
//
// Thread safety: both calls serialise on one start-up mutex. Nothing of the SDK may be used while
// it is not started; the overflow store accessor may be called from any thread and answers null
// then. The start-up handle and default accessors take no lock: they are for start-up, shut-down and
// the time in between.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tav/crt/api.h>
#include <tav/crt/io/bootstrap.h>
#include <tav/crt/io/tls_options.h>

#include <tav/core/http/http_client_factory.h>
#include <tav/core/monitoring/monitoring_interface.h>
#include <tav/core/utils/crypto/cipher.h>
#include <tav/core/utils/crypto/hash.h>
#include <tav/core/utils/crypto/secure_random.h>
#include <tav/core/utils/enum_parse_overflow_container.h>
#include <tav/core/utils/logging/crt_log_system_interface.h>
#include <tav/core/utils/logging/log_level.h>
#include <tav/core/utils/logging/log_system_interface.h>

namespace Tav {

struct SDKOptions {
  struct IoOptions {
    // Builds the process-wide default client bootstrap (called once per start-up); empty: a
    // bootstrap over a new event-loop group of the runtime's default thread count and a host
    // resolver caching at most 8 hosts for at most 30 seconds, whose release waits for the
    // runtime to finish shutting it down.
    std::function<std::shared_ptr<Crt::Io::ClientBootstrap>()> createClientBootstrap;
    // Builds the default TLS connection options; empty: options of a client TLS context built
    // from the default client context options.
    std::function<std::shared_ptr<Crt::Io::TlsConnectionOptions>()> createTlsConnectionOptions;
  } ioOptions;

  struct LoggingOptions {
    // Level of the SDK's and the runtime's log systems; Off installs none.
    Utils::Logging::LogLevel logLevel = Utils::Logging::LogLevel::Off;
    // Builds the SDK log system (called once per start-up); empty: a file log system at logLevel
    // writing hourly files named from logFilePrefix.
    std::function<std::shared_ptr<Utils::Logging::LogSystemInterface>()> createLogSystem;
    // Builds the runtime's log system; empty: one that hands the runtime's lines, at logLevel,
    // to the SDK log system.
    std::function<std::shared_ptr<Utils::Logging::CRTLogSystemInterface>()> createCrtLogSystem;
    // File-name prefix of the default file log system (relative: the working directory).
    const char* logFilePrefix = "tav_sdk_";
  } loggingOptions;

  struct HttpOptions {
    // Builds the HTTP client factory installed for this start-up; empty: the default factory.
    std::function<std::shared_ptr<Http::HttpClientFactory>()> createHttpClientFactory;
    bool initCleanupCurl = true;
    bool installSigPipeHandler = false;
    bool compliantRfc3986Encoding = false;
  } httpOptions;

  struct CryptoOptions {
    // Each creator, when set, builds the factory that replaces the default of its algorithm for
    // this start-up (called once per start-up, before any of them is installed).
    std::function<std::shared_ptr<Utils::Crypto::HashFactory>()> createMd5Factory;
    std::function<std::shared_ptr<Utils::Crypto::HashFactory>()> createSha1Factory;
    std::function<std::shared_ptr<Utils::Crypto::HashFactory>()> createSha256Factory;
    std::function<std::shared_ptr<Utils::Crypto::HMACFactory>()> createSha256HmacFactory;
    std::function<std::shared_ptr<Utils::Crypto::SymmetricCipherFactory>()> createAesCbcFactory;
    std::function<std::shared_ptr<Utils::Crypto::SymmetricCipherFactory>()> createAesCtrFactory;
    std::function<std::shared_ptr<Utils::Crypto::SymmetricCipherFactory>()> createAesGcmFactory;
    std::function<std::shared_ptr<Utils::Crypto::SymmetricCipherFactory>()> createAesKeyWrapFactory;
    std::function<std::shared_ptr<Utils::Crypto::SecureRandomFactory>()> createSecureRandomFactory;
    bool initCleanupOpenSSL = true;
  } cryptoOptions;

  struct MonitoringOptions {
    // Each builds a factory of one client-side monitor; the built-in monitor comes after them.
    std::vector<Monitoring::MonitoringFactoryCreateFunction> monitoringFactoryCreators;
  } monitoringOptions;

  // Version of the SDK headers this record was built with; a mismatch is logged.
  struct SDKVersion {
    unsigned char major = 1;
    unsigned char minor = 11;
    unsigned short patch = 245;
  } sdkVersion;
};

// Starts the SDK (first call) or counts a further start. A step that throws (a caller's creator, an
// allocation failure) undoes the steps already done, gives the count back and rethrows; the caller
// treats that as a failed start-up and may try again.
void InitAPI(const SDKOptions& options);

// Stops the SDK when the count falls to zero; otherwise only counts down and logs. Never throws.
void ShutdownAPI(const SDKOptions& options);

// Number of InitAPI calls not yet matched by ShutdownAPI.
int InitAPICount();

// Constructs the runtime start-up handle over the SDK allocator record (which starts every runtime
// library) and stores it; a handle that exists is kept. Called by InitAPI.
void InitializeCrt();
// Releases the default client bootstrap, then the default TLS connection options, then destroys the
// start-up handle (which waits for the runtime's threads and stops its libraries). Called last by
// ShutdownAPI; does nothing more when there is no handle.
void CleanupCrt();
// The start-up handle; null while the SDK is not started.
Crt::ApiHandle* GetApiHandle();

// Replace the stored default (a reference is taken on the new object, one dropped on the old).
void SetDefaultClientBootstrap(const std::shared_ptr<Crt::Io::ClientBootstrap>& bootstrap);
void SetDefaultTlsConnectionOptions(const std::shared_ptr<Crt::Io::TlsConnectionOptions>& options);
// The stored defaults, not owned by the caller; null when unset.
Crt::Io::ClientBootstrap* GetDefaultClientBootstrap();
Crt::Io::TlsConnectionOptions* GetDefaultTlsConnectionOptions();

// The process-wide store of enumeration value names that a model does not know; null while the SDK
// is not started. Callers treat null as the absence of a store.
Utils::EnumParseOverflowContainer* GetEnumOverflowContainer();
// Creates the empty store (allocation tag "GlobalEnumOverflowContainer"); a store that already
// exists is kept. Called by InitAPI.
void InitializeEnumOverflowContainer();
// Destroys the store; GetEnumOverflowContainer answers null afterwards. Called by ShutdownAPI.
void CleanupEnumOverflowContainer();

}  // namespace Tav

// SDK start-up and shut-down.
//
// Tav::InitAPI starts the SDK for the process (the first call does the work,
// later calls only count); Tav::ShutdownAPI with the same options record stops
// it again when the count returns to zero. The caller keeps the options record
// unchanged between the two calls.
//
// This is the minimal start-up of the SDK core: it installs the log system the
// options ask for; the full start-up sequence of the client base replaces it.
// Thread safety: both calls serialise on one start-up mutex.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <tav/core/utils/logging/log_level.h>
#include <tav/core/utils/logging/log_system_interface.h>

namespace Tav {

struct SDKOptions {
    struct LoggingOptions {
        // Level of the SDK's log system; Off installs none.
        Utils::Logging::LogLevel logLevel = Utils::Logging::LogLevel::Off;
        // Builds the SDK log system (called once per start-up); empty: none.
        std::function<std::shared_ptr<Utils::Logging::LogSystemInterface>()> logger_create_fn;
        // Builds the runtime's log system; empty: the runtime logs through the
        // SDK log system at logLevel.
        std::function<std::shared_ptr<Utils::Logging::LogSystemInterface>()> crt_logger_create_fn;
        std::string defaultLogPrefix = "tav_sdk_";
    } loggingOptions;

    struct HttpOptions {
        bool initAndCleanupCurl = true;
        bool installSigPipeHandler = false;
        bool compliantRfc3986Encoding = false;
    } httpOptions;

    struct CryptoOptions {
        bool initAndCleanupOpenSSL = true;
    } cryptoOptions;

    // Version of the SDK this record was built for.
    std::string sdkVersion = "1.0.0";
};

// Starts the SDK (first call) or counts a further start. May throw
// (allocation failure); the caller treats that as a failed start-up.
void InitAPI(const SDKOptions& options);

// Stops the SDK when the count falls to zero; otherwise only counts down.
void ShutdownAPI(const SDKOptions& options);

// Number of InitAPI calls not yet matched by ShutdownAPI.
int InitAPICount();

}  // namespace Tav

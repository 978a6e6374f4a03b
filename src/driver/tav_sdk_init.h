// SDK lifetime and the bridge from the SDK's log system into the driver log.
//
// Every Connection holds one TavSdkInitializer for its whole life. The
// initializer takes a reference on the process-wide GlobalTavSdkManager: the
// first reference starts the SDK (Tav::InitAPI), the last one given back stops
// it (Tav::ShutdownAPI), so a process may start and stop the SDK several
// times. When the driver-wide setting UseTavLogger begins with "1", the SDK is
// started at the driver log's level (TavSdkLogger::MapLogLevel) with
// TavSdkLogger as its log system, which writes the SDK's and the runtime's
// lines at that level and above into the driver log, each as one line scrubbed,
// escaped and cut as the logger writes any value (Logger::LogTavSdkInfo); a
// text the SDK cut short (its trace of a long body) it has cut further back
// first, before any secret the cut may split (TavSdkLogger::KeptBeforeCut).
//
// Thread safety: the manager's mutex serialises every reference change with
// the start-up or shutdown it triggers. The manager is never destroyed, so a
// connection released late at process exit still finds it.
#ifndef QUARRY_DRIVER_TAV_SDK_INIT_H
#define QUARRY_DRIVER_TAV_SDK_INIT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <tav/core/tav_sdk.h>
#include <tav/core/utils/logging/formatted_log_system.h>
#include <tav/core/utils/memory/never_destroyed.h>

#include "logger.h"

class GlobalTavSdkManager {
public:
    // Stand-ins for the SDK calls and the settings reader (tests).
    struct Hooks {
        std::function<void(const Tav::SDKOptions&)> initApi;
        std::function<void(const Tav::SDKOptions&)> shutdownApi;
        std::function<std::string(const std::string&)> readSetting;
    };

    static GlobalTavSdkManager& instance();

    // Takes a reference; the first one starts the SDK. A failed start-up gives
    // the reference back and rethrows.
    void addReference();
    // Gives a reference back; the last one stops the SDK. Throws
    // std::logic_error "TAV SDK reference count underflow" when none is held.
    void removeReference();

    int32_t GetReferenceCount() const { return count_.load(); }
    bool IsStarted() const { return started_.load(); }
    // The options record of the running SDK, or null.
    const Tav::SDKOptions* GetOptions() const { return options_.get(); }

    // Replaces the SDK calls and the settings reader; empty members restore
    // the defaults. Only while no connection exists.
    void SetHooks(Hooks hooks);
    // Back to the stopped state without calling the SDK (tests only).
    void ResetForTesting();

private:
    friend class Tav::Utils::NeverDestroyed<GlobalTavSdkManager>;
    GlobalTavSdkManager() = default;
    void ensureInitialized();  // mutex held
    void performShutdown();    // mutex held

    std::atomic<int32_t> count_{0};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::unique_ptr<Tav::SDKOptions> options_;
    Hooks hooks_;
};

// One SDK reference held for the life of its owner.
class TavSdkInitializer {
public:
    // Takes a reference; a failed start-up is logged and rethrown.
    TavSdkInitializer();
    // Gives the reference back; never throws.
    ~TavSdkInitializer();
    TavSdkInitializer(const TavSdkInitializer&) = delete;
    TavSdkInitializer& operator=(const TavSdkInitializer&) = delete;

private:
    bool holdsReference_ = false;
};

// The SDK log system that writes into the driver log.
class TavSdkLogger : public Tav::Utils::Logging::FormattedLogSystem {
public:
    // Level: the driver log's current level, mapped.
    TavSdkLogger();
    ~TavSdkLogger() override = default;

    static std::shared_ptr<Tav::Utils::Logging::LogSystemInterface> tavSdkFactory();
    static Tav::Utils::Logging::LogLevel MapLogLevel(LogLevel level);

    void Flush() override {}
    // A text cut short after `text` (the trace's kept body) keeps no start of a secret at its end:
    // SecretRegistry::KeptBeforeCut; none of it when even that finds no room.
    size_t KeptBeforeCut(std::string_view text) const override;

protected:
    // Hands the line to the driver log while it is enabled; drops it otherwise.
    void ProcessFormattedStatement(std::string&& statement) override;
};

#endif

/*
 * Counts the references held by TavSdkInitializer objects and turns the count's steps from 0 to 1
 * and from 1 to 0 into one SDK start and one SDK stop. The manager's mutex is held across the
 * whole start or stop, so a second connection waits until the first has finished starting the SDK.
 * The options built for the start are kept and handed to the stop. With SDK logging on, those
 * options carry a factory for TavSdkLogger, which passes formatted lines to the driver log and
 * lets no logging exception out.
 */
#include "tav_sdk_init.h"

#include "driver_attributes.h"
#include "secret_registry.h"

#include <tav/core/utils/process_exit.h>

#include <stdexcept>

namespace {

bool UseTavLoggerIsOn(const std::string& value) {
    // Only the first character counts: "1" and "10" switch logging on, "true" and " 1" do not. The
    // empty test comes first because an unset value has no first character to judge.
    return !value.empty() && value[0] == '1';
}

}  // namespace

GlobalTavSdkManager& GlobalTavSdkManager::instance() {
    // Never destroyed: a connection released during process exit, after the
    // static destructors have begun, must still find a working manager. It
    // holds nothing on the heap while no connection holds a reference, so
    // unloading the library then leaks nothing.
    static Tav::Utils::NeverDestroyed<GlobalTavSdkManager> manager;
    return *manager;
}

void GlobalTavSdkManager::SetHooks(Hooks hooks) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_ = std::move(hooks);
}

// Leaves hooks_ as they are. A TavSdkInitializer still alive here would later find a count of 0 in
// removeReference, so none may be left.
void GlobalTavSdkManager::ResetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    count_.store(0);
    started_.store(false);
    stopping_.store(false);
    options_.reset();
}

void GlobalTavSdkManager::addReference() {
    std::lock_guard<std::mutex> lock(mutex_);
    // fetch_add returns the old value, so the 1 added here makes it the new count: 0 becomes 1 and
    // starts the SDK, 1 becomes 2 and does not.
    const int32_t count = count_.fetch_add(1) + 1;
    LOG_DEBUG("TAV SDK reference added. New count: ", count);
    if (count == 1) {
        try {
            ensureInitialized();
        } catch (...) {
            // The failed start-up gives its reference back, so that a later
            // connection starts the SDK again.
            count_.fetch_sub(1);
            throw;
        }
    }
}

void GlobalTavSdkManager::ensureInitialized() {
    if (started_.load()) {
        LOG_TRACE("TAV SDK already initialized, skipping");
        return;
    }
    LOG_DEBUG("Global TAV SDK initialization starting");
    // A completed stop leaves this flag set. Without clearing it, performShutdown would skip the
    // stop that belongs to this start.
    stopping_.store(false);
    try {
        auto options = std::make_unique<Tav::SDKOptions>();
        const std::string useTavLogger =
            hooks_.readSetting ? hooks_.readSetting("UseTavLogger") : GetDriverAttributeFromReg("UseTavLogger");
        if (UseTavLoggerIsOn(useTavLogger)) {
            // At the driver log's level: the SDK's own lines and those of the runtime, which the SDK's
            // default runtime log system hands to the same bridge, are filtered at this level.
            const LogLevel level = DriverLogger().GetLogLevel();
            // The level is read once per start; a later change of the driver log's level does not
            // reach these options.
            options->loggingOptions.logLevel = TavSdkLogger::MapLogLevel(level);
            options->loggingOptions.createLogSystem = &TavSdkLogger::tavSdkFactory;
            LOG_TRACE("TAV SDK logging enabled at level", Logger::LogLevelToString(level));
        }
        // Hooks run with the mutex held, so a hook must not call addReference, removeReference or
        // SetHooks: std::mutex cannot be locked twice by one thread.
        if (hooks_.initApi) {
            hooks_.initApi(*options);
        } else {
            Tav::InitAPI(*options);
        }
        // Stored only once the start has returned, so a throw leaves options_ and started_
        // untouched and the next attempt builds new options.
        options_ = std::move(options);
        started_.store(true);
        LOG_INFO("Global TAV SDK initialization succeeded.");
    } catch (const std::exception& e) {
        LOG_ERROR("Global TAV SDK initialization failed: ", e.what());
        throw;
    } catch (...) {
        LOG_ERROR("Global TAV SDK initialization failed with unknown exception");
        throw;
    }
}

void GlobalTavSdkManager::removeReference() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before subtracting: a count of -1 would make the next addReference reach 0 instead
    // of 1, and the SDK would not be started.
    if (count_.load() <= 0) {
        LOG_ERROR("TAV SDK reference count is already zero or negative! This indicates a bug.");
        throw std::logic_error("TAV SDK reference count underflow");
    }
    const int32_t count = count_.fetch_sub(1) - 1;
    LOG_DEBUG("TAV SDK reference removed. New count: ", count);
    if (count == 0) performShutdown();
}

void GlobalTavSdkManager::performShutdown() {
    if (!started_.load() || stopping_.load()) {
        LOG_TRACE("TAV SDK shutdown already completed or not initialized, skipping");
        return;
    }
    LOG_DEBUG("Global TAV SDK shutdown starting");
    stopping_.store(true);
    try {
        if (options_) {
            if (hooks_.shutdownApi) {
                hooks_.shutdownApi(*options_);
            } else {
                Tav::ShutdownAPI(*options_);
            }
            // Freed only after the stop has returned, since that call reads the options by
            // reference.
            options_.reset();
            LOG_INFO("Global TAV SDK shutdown succeeded.");
        }
        started_.store(false);
    } catch (const std::exception& e) {
        LOG_ERROR("Global TAV SDK shutdown failed: ", e.what());
    } catch (...) {
        LOG_ERROR("Global TAV SDK shutdown failed with unknown exception");
    }
}

TavSdkInitializer::TavSdkInitializer() {
    holdsReference_ = false;
    // A forked child takes no share: the SDK it inherited (started or not)
    // is its parent's, and the child's connections never connect.
    if (Tav::Utils::ProcessExit::InForkedChild()) return;
    LOG_DEBUG("TavSdkInitializer constructor - adding reference to global TAV SDK");
    try {
        // If this throws, the object was never constructed and its destructor will not run, so the
        // count must already have been given back by addReference.
        GlobalTavSdkManager::instance().addReference();
    } catch (const std::exception& e) {
        LOG_ERROR("TavSdkInitializer constructor failed: ", e.what());
        throw;
    } catch (...) {
        LOG_ERROR("TavSdkInitializer constructor failed with unknown exception");
        throw;
    }
    holdsReference_ = true;
    LOG_DEBUG("TavSdkInitializer constructor completed successfully");
}

TavSdkInitializer::~TavSdkInitializer() {
    // The flag is false here when the constructor returned early in a forked child, which took no
    // reference to give back.
    if (!holdsReference_) {
        LOG_TRACE("TavSdkInitializer destructor - already cleaned up, skipping");
        return;
    }
    LOG_DEBUG("TavSdkInitializer destructor - removing reference from global TAV SDK");
    try {
        GlobalTavSdkManager::instance().removeReference();
        holdsReference_ = false;
        LOG_DEBUG("TavSdkInitializer destructor completed successfully");
    } catch (const std::exception& e) {
        // A destructor is noexcept by default, so an exception leaving it, such as the underflow
        // error, would end the process.
        LOG_ERROR("TavSdkInitializer destructor failed: ", e.what());
    } catch (...) {
        LOG_ERROR("TavSdkInitializer destructor failed with unknown exception");
    }
}

TavSdkLogger::TavSdkLogger() : FormattedLogSystem(MapLogLevel(DriverLogger().GetLogLevel())) {}

std::shared_ptr<Tav::Utils::Logging::LogSystemInterface> TavSdkLogger::tavSdkFactory() {
    return std::make_shared<TavSdkLogger>();
}

Tav::Utils::Logging::LogLevel TavSdkLogger::MapLogLevel(LogLevel level) {
    using Sdk = Tav::Utils::Logging::LogLevel;
    switch (level) {
        case LogLevel::ERROR: return Sdk::Error;
        case LogLevel::WARN: return Sdk::Warn;
        case LogLevel::INFO: return Sdk::Info;
        case LogLevel::DEBUG: return Sdk::Debug;
        case LogLevel::TRACE: return Sdk::Trace;
        // Any other driver level maps to Off, so the SDK logs nothing at it.
        default: return Sdk::Off;
    }
}

size_t TavSdkLogger::KeptBeforeCut(std::string_view text) const {
    try {
        return SecretRegistry::KeptBeforeCut(text);
    } catch (...) {
        // Without the registry's answer no prefix is known to end clear of a split secret, so
        // nothing is kept.
        return 0;
    }
}

void TavSdkLogger::ProcessFormattedStatement(std::string&& statement) {
    Logger& logger = DriverLogger();
    if (!logger.IsLoggingEnabled()) return;
    try {
        logger.LogTavSdkInfo(std::move(statement));
    } catch (const std::exception& e) {
        Logger::ReportFailure(&e);
    } catch (...) {
        // The cast gives the null pointer a type, because ReportFailure is also called with an
        // exception pointer.
        Logger::ReportFailure(static_cast<const char*>(nullptr));
    }
}

#include <tav/core/tav_sdk.h>

#include <mutex>
#include <new>

#include <tav/core/utils/logging/tav_logging.h>

namespace Tav {
namespace {

std::mutex& StartupMutex() {
    // Never destroyed (a late shutdown during process exit still finds it);
    // static storage, so unloading the library leaks nothing.
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex* mutex = new (storage) std::mutex;
    return *mutex;
}

int g_initCount = 0;

}  // namespace

void InitAPI(const SDKOptions& options) {
    std::lock_guard<std::mutex> lock(StartupMutex());
    if (g_initCount++ > 0) return;
    if (options.loggingOptions.logLevel != Utils::Logging::LogLevel::Off &&
        options.loggingOptions.logger_create_fn) {
        try {
            Utils::Logging::InitializeTAVLogging(options.loggingOptions.logger_create_fn());
        } catch (...) {
            --g_initCount;
            throw;
        }
    }
}

void ShutdownAPI(const SDKOptions& options) {
    std::lock_guard<std::mutex> lock(StartupMutex());
    if (g_initCount <= 0) return;
    if (--g_initCount > 0) return;
    if (options.loggingOptions.logLevel != Utils::Logging::LogLevel::Off) {
        Utils::Logging::ShutdownTAVLogging();
    }
}

int InitAPICount() {
    std::lock_guard<std::mutex> lock(StartupMutex());
    return g_initCount;
}

}  // namespace Tav

// The process-wide log system slot of the SDK.
//
// The slot is changed without a lock and GetLogSystem hands out a plain pointer: install and remove
// log systems only while no other thread logs (the SDK start-up and shut-down do so under their
// mutex).
#pragma once

#include <memory>

#include <tav/core/utils/logging/log_system_interface.h>

namespace Tav {
namespace Utils {
namespace Logging {

// Makes the given log system the installed one.
void InitializeTAVLogging(const std::shared_ptr<LogSystemInterface>& logSystem);
// Empties the installed slot.
void ShutdownTAVLogging();
// Saves the installed log system (dropping a previously saved one) and installs the given one.
void PushLogger(const std::shared_ptr<LogSystemInterface>& logSystem);
// Installs the saved log system again and empties the saved slot.
void PopLogger();
// The installed log system, or null; no reference is taken.
LogSystemInterface* GetLogSystem();

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav

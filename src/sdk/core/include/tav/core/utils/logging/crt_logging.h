// Redirection of the runtime's root logger into the SDK. The redirection is installed once per
// process and never removed; without an installed runtime log system the lines go to the logger
// that was the root logger before. Install and remove runtime log systems only at start-up and
// shut-down; runtime threads may log concurrently (they share the reader side of a lock).
#pragma once

#include <memory>

#include <tav/core/utils/logging/crt_log_system_interface.h>

namespace Tav {
namespace Utils {
namespace Logging {

// Installs the redirection (once per process).
void SetUpCrtLogsRedirection();
// Installs the redirection if needed, then makes the given object the runtime log system.
void InitializeCRTLogging(const std::shared_ptr<CRTLogSystemInterface>& crtLogSystem);
// Empties the runtime log system; the redirection stays installed.
void ShutdownCRTLogging();

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav

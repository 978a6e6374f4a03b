#include <tav/core/utils/logging/tav_logging.h>

#include <tav/core/utils/memory/never_destroyed.h>

namespace Tav {
namespace Utils {
namespace Logging {

namespace {

// The installed and the saved log system, in storage that is never destroyed. At process exit a
// static built before the SDK started may destroy clients from its destructor after every static
// built since is gone: the driver object, built at the application's first call, destroys the
// handles the application left open, and with them the service clients, whose destructors log. Had
// the slots been ordinary statics, they would be destroyed first (built later, at the start-up),
// freeing the log system under those log calls. So the slots, and the log system installed at
// exit, last to the end of the process; a regular shut-down empties them, so that unloading the
// library afterwards leaks nothing.
struct Slots {
  std::shared_ptr<LogSystemInterface> installed;
  std::shared_ptr<LogSystemInterface> saved;
};

Slots& LogSlots() {
  static NeverDestroyed<Slots> slots;
  return *slots;
}

std::shared_ptr<LogSystemInterface>& InstalledSlot() { return LogSlots().installed; }
std::shared_ptr<LogSystemInterface>& SavedSlot() { return LogSlots().saved; }

}  // namespace

void InitializeTAVLogging(const std::shared_ptr<LogSystemInterface>& logSystem) { InstalledSlot() = logSystem; }

void ShutdownTAVLogging() { InstalledSlot().reset(); }

void PushLogger(const std::shared_ptr<LogSystemInterface>& logSystem) {
  SavedSlot() = std::move(InstalledSlot());
  InstalledSlot() = logSystem;
}

void PopLogger() {
  InstalledSlot() = std::move(SavedSlot());
  SavedSlot().reset();
}

LogSystemInterface* GetLogSystem() { return InstalledSlot().get(); }

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav

#include <tav/core/utils/logging/tav_logging.h>

namespace Tav {
namespace Utils {
namespace Logging {

namespace {
std::shared_ptr<LogSystemInterface>& InstalledSlot() {
  static std::shared_ptr<LogSystemInterface> s_installed;
  return s_installed;
}
std::shared_ptr<LogSystemInterface>& SavedSlot() {
  static std::shared_ptr<LogSystemInterface> s_saved;
  return s_saved;
}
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

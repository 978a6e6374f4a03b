// Log system writing each line to standard output (unflushed until Flush).
#pragma once

#include <tav/core/utils/logging/formatted_log_system.h>

namespace Tav {
namespace Utils {
namespace Logging {

class ConsoleLogSystem : public FormattedLogSystem {
 public:
  explicit ConsoleLogSystem(LogLevel logLevel) : FormattedLogSystem(logLevel) {}
  ~ConsoleLogSystem() override = default;

  void Flush() override;

 protected:
  void ProcessFormattedStatement(std::string&& statement) override;
};

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav

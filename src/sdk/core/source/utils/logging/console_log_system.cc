/*
 * Writes each finished log line to standard output as it arrives; Flush pushes out what std::cout
 * still buffers.
 */
#include <tav/core/utils/logging/console_log_system.h>

#include <iostream>

namespace Tav {
namespace Utils {
namespace Logging {

void ConsoleLogSystem::Flush() { std::cout.flush(); }

void ConsoleLogSystem::ProcessFormattedStatement(std::string&& statement) { std::cout << statement; }

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav

// Operating-system description for the user agent, and capture of a shell command's output.
#pragma once

#include <string>

namespace Tav {
namespace OSVersionInfo {

// The command's standard output, trimmed; empty when it cannot be started. The exit status is
// not consulted. Reading stops at end of file or at a read error.
std::string GetSysCommandOutput(const char* command);
// "<sysname>/<release>" of the running kernel, or "other".
std::string ComputeOSVersionString();
// The machine (processor) name, or "".
std::string ComputeOSVersionArch();

}  // namespace OSVersionInfo
}  // namespace Tav

/*
 * Reads the system name, release and machine type through uname, and runs shell commands through
 * popen to return their trimmed output.
 */
#include <tav/core/platform/os_version_info.h>

#include <sys/utsname.h>

#include <cstdio>

#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace OSVersionInfo {

std::string GetSysCommandOutput(const char* command) {
  // "e": the pipe is close-on-exec in this process.
  FILE* pipe = popen(command, "re");
  if (pipe == nullptr) {
    return std::string();
  }
  std::string output;
  char buffer[256];
  while (!feof(pipe) && !ferror(pipe)) {
    // A line longer than 255 characters arrives in pieces that are joined here; at end of output
    // fgets returns null, and the loop condition then stops.
    if (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
      output += buffer;
    }
  }
  pclose(pipe);
  return Utils::StringUtils::Trim(output.c_str());
}

std::string ComputeOSVersionString() {
  struct utsname name;
  if (uname(&name) != 0) {
    return "other";
  }
  return std::string(name.sysname) + "/" + name.release;
}

std::string ComputeOSVersionArch() {
  struct utsname name;
  if (uname(&name) != 0) {
    return std::string();
  }
  return name.machine;
}

}  // namespace OSVersionInfo
}  // namespace Tav

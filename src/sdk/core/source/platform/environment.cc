/*
 * Reads environment variables as strings, with an unset one read as empty.
 */
#include <tav/core/platform/environment.h>

#include <cstdlib>

namespace Tav {
namespace Environment {

std::string GetEnv(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace Environment
}  // namespace Tav

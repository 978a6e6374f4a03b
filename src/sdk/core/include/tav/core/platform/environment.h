// Environment variables.
#pragma once

#include <string>

namespace Tav {
namespace Environment {

// The variable's value; the empty string when it is not set.
std::string GetEnv(const char* name);

}  // namespace Environment
}  // namespace Tav

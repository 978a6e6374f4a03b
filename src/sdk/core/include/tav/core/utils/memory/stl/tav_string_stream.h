// String-stream aliases of the SDK core (the log system's message streams among them).
#pragma once

#include <sstream>

namespace Tav {
using StringStream = std::stringstream;
using IStringStream = std::istringstream;
using OStringStream = std::ostringstream;
}  // namespace Tav

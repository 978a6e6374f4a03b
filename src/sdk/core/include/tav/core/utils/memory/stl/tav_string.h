// Byte-string aliases of the SDK core. Strings hold UTF-8 text handled byte by byte.
#pragma once

#include <string>
#include <vector>

namespace Tav {
using String = std::string;
template <typename T>
using Vector = std::vector<T>;
}  // namespace Tav

// Clearing of secret bytes that the optimiser cannot drop.
#pragma once

#include <cstddef>

namespace Tav {
namespace Security {

void SecureMemClear(unsigned char* data, size_t length);

}  // namespace Security
}  // namespace Tav

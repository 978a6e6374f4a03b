/*
 * Zeroes memory through explicit_bzero, which the compiler may not drop as a dead store.
 */
#include <tav/core/security/security_utils.h>

#include <string.h>

namespace Tav {
namespace Security {

void SecureMemClear(unsigned char* data, size_t length) {
  if (data != nullptr && length > 0) {
    explicit_bzero(data, length);
  }
}

}  // namespace Security
}  // namespace Tav

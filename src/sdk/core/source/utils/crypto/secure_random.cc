/*
 * Fills caller buffers with random bytes from /dev/random through one stream that the constructor
 * opens, GetBytes reads and the destructor closes, with m_failure recording a failed open or a
 * short read.
 */
#include <tav/core/utils/crypto/secure_random.h>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Utils {
namespace Crypto {

SecureRandomBytes_CommonCrypto::SecureRandomBytes_CommonCrypto() {
  // "e": close-on-exec.
  m_fp = fopen("/dev/random", "re");
  if (m_fp == nullptr) {
    m_failure = true;
  }
}

SecureRandomBytes_CommonCrypto::~SecureRandomBytes_CommonCrypto() {
  if (m_fp != nullptr) {
    fclose(m_fp);
  }
}

void SecureRandomBytes_CommonCrypto::GetBytes(unsigned char* buffer, size_t bufferSize) {
  if (bufferSize == 0) {
    return;
  }
  if (buffer == nullptr) {
    TAV_LOGSTREAM_FATAL("CommonCryptoImpl", "Secure Random Bytes generator can't generate: "
                                                << bufferSize << " bytes with nullptr buffer.");
    return;
  }
  if (m_fp == nullptr) {
    m_failure = true;
    return;
  }
  // fread counts single bytes here, so 20 bytes for a request of 32 set m_failure.
  if (fread(buffer, 1, bufferSize, m_fp) != bufferSize) {
    m_failure = true;
  }
}

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

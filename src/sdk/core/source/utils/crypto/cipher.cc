/*
 * Supplies what the concrete ciphers share: random keys and IVs, counter arithmetic, and a base
 * class that holds the key, IV, tag and failure flag. GenerateIV and GenerateKey both draw from
 * GenerateXRandomBytes, which aborts the process if randomness is unavailable. The base class
 * wipes its buffers on destruction.
 */
#include <tav/core/utils/crypto/cipher.h>

#include <cstdlib>

#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Utils {
namespace Crypto {

namespace {
const char kCipherTag[] = "Cipher";
}

CryptoBuffer GenerateXRandomBytes(size_t lengthBytes, bool ctrMode) {
  std::shared_ptr<SecureRandomBytes> random = CreateSecureRandomBytesImplementation();
  CryptoBuffer bytes(lengthBytes);
  // In counter mode only the first three quarters are random: for 16 bytes, 48 >> 2 = 12.
  // GenerateIV fills in the rest.
  const size_t drawn = ctrMode ? (3 * lengthBytes) >> 2 : lengthBytes;
  if (!random) {
    TAV_LOGSTREAM_FATAL(kCipherTag, "Random Number generation failed. Abort all crypto operations.");
    abort();
  }
  random->GetBytes(bytes.GetUnderlyingData(), drawn);
  // The generator reports failure through its own state, so it has to be tested after the draw and
  // before the bytes are used.
  if (!*random) {
    TAV_LOGSTREAM_FATAL(kCipherTag, "Random Number generation failed. Abort all crypto operations.");
    abort();
  }
  return bytes;
}

CryptoBuffer IncrementCTRCounter(const CryptoBuffer& counter, uint32_t numberOfBlocks) {
  CryptoBuffer incremented(counter);
  const size_t length = incremented.GetLength();
  if (length < 4) {
    return incremented;
  }
  // The counter is the last four bytes, big-endian. It wraps without carrying into the bytes
  // before it: FF FF FF FF plus 1 becomes 00 00 00 00.
  unsigned char* tail = incremented.GetUnderlyingData() + length - 4;
  uint32_t value = (static_cast<uint32_t>(tail[0]) << 24) | (static_cast<uint32_t>(tail[1]) << 16) |
                   (static_cast<uint32_t>(tail[2]) << 8) | static_cast<uint32_t>(tail[3]);
  value += numberOfBlocks;
  tail[0] = static_cast<unsigned char>(value >> 24);
  tail[1] = static_cast<unsigned char>(value >> 16);
  tail[2] = static_cast<unsigned char>(value >> 8);
  tail[3] = static_cast<unsigned char>(value);
  return incremented;
}

SymmetricCipher::SymmetricCipher(const CryptoBuffer& key, size_t ivSize, bool ctrMode) : m_key(key), m_failure(false) {
  // A size of zero leaves the IV empty, for ciphers that take none.
  if (ivSize > 0) {
    m_initializationVector = GenerateIV(ivSize, ctrMode);
  }
}

SymmetricCipher::SymmetricCipher(const CryptoBuffer& key, const CryptoBuffer& initializationVector,
                                 const CryptoBuffer& tag)
    : m_key(key), m_initializationVector(initializationVector), m_tag(tag), m_failure(false) {}

SymmetricCipher::SymmetricCipher(CryptoBuffer&& key, CryptoBuffer&& initializationVector, CryptoBuffer&& tag)
    : m_key(std::move(key)),
      m_initializationVector(std::move(initializationVector)),
      m_tag(std::move(tag)),
      m_failure(false) {}

SymmetricCipher::SymmetricCipher(SymmetricCipher&& toMove)
    : m_key(std::move(toMove.m_key)),
      m_initializationVector(std::move(toMove.m_initializationVector)),
      m_tag(std::move(toMove.m_tag)),
      m_failure(toMove.m_failure) {}

SymmetricCipher::~SymmetricCipher() {
  // Each buffer is zeroed before it is replaced, because afterwards its old memory can no longer
  // be reached.
  m_tag.Zero();
  m_tag = CryptoBuffer();
  m_initializationVector.Zero();
  m_initializationVector = CryptoBuffer();
  m_key.Zero();
  m_key = CryptoBuffer();
}

CryptoBuffer SymmetricCipher::GenerateIV(size_t ivLengthBytes, bool ctrMode) {
  CryptoBuffer iv = GenerateXRandomBytes(ivLengthBytes, ctrMode);
  // Returning here also protects the last-byte index below, which would wrap around for a length
  // of zero.
  if (iv.GetLength() == 0) {
    TAV_LOGSTREAM_ERROR(kCipherTag, "Unable to generate iv of length " << ivLengthBytes);
    return iv;
  }
  if (ctrMode) {
    // For 16 bytes the start is 8 + 4 = 12, so bytes 12 to 14 become 0 and byte 15 becomes 1: a
    // 12-byte nonce followed by a big-endian counter starting at 1.
    const size_t start = ivLengthBytes / 2 + ivLengthBytes / 4;
    for (size_t i = start; i + 1 < ivLengthBytes; ++i) {
      iv[i] = 0;
    }
    iv[ivLengthBytes - 1] = 1;
  }
  return iv;
}

CryptoBuffer SymmetricCipher::GenerateKey(size_t keyLength) {
  CryptoBuffer drawn = GenerateXRandomBytes(keyLength, false);
  if (drawn.GetLength() == 0) {
    TAV_LOGSTREAM_ERROR(kCipherTag, "Unable to generate key of length " << keyLength);
  }
  return CryptoBuffer(drawn.GetUnderlyingData(), drawn.GetLength());
}

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

/*
 * Splits, XORs and wipes byte buffers.
 */
#include <tav/core/utils/crypto/crypto_buf.h>

#include <algorithm>

#include <tav/core/security/security_utils.h>

namespace Tav {
namespace Utils {

// Rounds the piece count up, so the last slice holds the rest: 10 bytes in slices of 4 give (10 +
// 3) / 4 = 3 pieces of 4, 4 and 2 bytes.
Array<CryptoBuffer> CryptoBuffer::Slice(size_t sizeOfSlice) const {
  if (sizeOfSlice == 0 || m_length == 0) {
    return Array<CryptoBuffer>(0);
  }
  const size_t pieces = (m_length + sizeOfSlice - 1) / sizeOfSlice;
  Array<CryptoBuffer> slices(pieces);
  for (size_t i = 0; i < pieces; ++i) {
    const size_t start = i * sizeOfSlice;
    const size_t length = std::min(sizeOfSlice, m_length - start);
    slices[i] = CryptoBuffer(m_data + start, length);
  }
  return slices;
}

// Changes this buffer in place, unlike a usual ^. Bytes past the shorter length stay as they were.
CryptoBuffer& CryptoBuffer::operator^(const CryptoBuffer& operand) {
  const size_t count = std::min(m_length, operand.GetLength());
  for (size_t i = 0; i < count; ++i) {
    m_data[i] = static_cast<unsigned char>(m_data[i] ^ operand[i]);
  }
  return *this;
}

// Clears the contents but keeps the allocation and the length.
void CryptoBuffer::Zero() {
  if (m_data != nullptr) {
    Tav::Security::SecureMemClear(m_data, m_length);
  }
}

}  // namespace Utils
}  // namespace Tav

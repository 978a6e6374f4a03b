/*
 * Computes CRC32 and CRC32C, either in one call over a string or a stream, or step by step through
 * Update and GetHash. The checksum kind picks the library function at compile time, every new
 * piece is chained onto the checksum of the bytes before it, and the 32-bit result leaves as four
 * big-endian bytes.
 */
#include <tav/core/utils/crypto/hash_impl.h>

#include <cstdint>

#include <tav/checksums/crc.h>

#include "../stream/whole_stream.h"

namespace Tav {
namespace Utils {
namespace Crypto {

namespace {

using CrcFunction = uint32_t (*)(const uint8_t*, int, uint32_t);

// The runtime's checksum functions take a signed 32-bit length: longer ranges go in pieces.
uint32_t Continue(CrcFunction function, const unsigned char* data, size_t length, uint32_t previous) {
  return ContinueChecksumInPieces(function, data, length, previous);
}

// The shifts fix the byte order whatever the host uses: the CRC32 of "123456789" is 0xCBF43926 and
// comes out as CB F4 39 26.
HashResult BigEndian(uint32_t value) {
  ByteBuffer bytes(4);
  bytes[0] = static_cast<unsigned char>(value >> 24);
  bytes[1] = static_cast<unsigned char>(value >> 16);
  bytes[2] = static_cast<unsigned char>(value >> 8);
  bytes[3] = static_cast<unsigned char>(value);
  return HashResult(std::move(bytes));
}

HashResult OfStream(CrcFunction function, std::istream& stream) {
  uint32_t crc = 0;
  char buffer[Hash::INTERNAL_HASH_STREAM_BUFFER_SIZE];
  Internal::ForEachPieceOfWholeStream(stream, buffer, sizeof(buffer), [&](const char* piece, size_t count) {
    crc = Continue(function, reinterpret_cast<const unsigned char*>(piece), count, crc);
  });
  return BigEndian(crc);
}

// Declared without a body, so a kind that has no specialization below fails to compile.
template <ChecksumKind Kind>
struct FunctionFor;
template <>
struct FunctionFor<ChecksumKind::CRC32> {
  static constexpr CrcFunction kFunction = tav_checksums_crc32;
};
template <>
struct FunctionFor<ChecksumKind::CRC32C> {
  static constexpr CrcFunction kFunction = tav_checksums_crc32c;
};

}  // namespace

template <ChecksumKind Kind>
HashResult RunningChecksumImpl<Kind>::Calculate(const std::string& str) {
  return BigEndian(
      Continue(FunctionFor<Kind>::kFunction, reinterpret_cast<const unsigned char*>(str.data()), str.size(), 0));
}
template <ChecksumKind Kind>
HashResult RunningChecksumImpl<Kind>::Calculate(std::istream& stream) {
  return OfStream(FunctionFor<Kind>::kFunction, stream);
}
template <ChecksumKind Kind>
void RunningChecksumImpl<Kind>::Update(unsigned char* data, size_t length) {
  m_runningCrc = Continue(FunctionFor<Kind>::kFunction, data, length, m_runningCrc);
}
template <ChecksumKind Kind>
HashResult RunningChecksumImpl<Kind>::GetHash() {
  // m_runningCrc is only read, so Update can go on after this call.
  return BigEndian(m_runningCrc);
}

// The member templates are defined in this source file, so a new kind needs both a FunctionFor
// specialization and an instantiation here to link.
template class RunningChecksumImpl<ChecksumKind::CRC32>;
template class RunningChecksumImpl<ChecksumKind::CRC32C>;

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

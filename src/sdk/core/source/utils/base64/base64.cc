/*
 * Converts between bytes and Base64 text with a 64-character alphabet that the caller may replace.
 * The constructor derives the decoding table from the encoding table, so the two stay inverse to
 * each other. Encode and Decode work on groups of three bytes and four characters, and rely on the
 * length helpers to size their results.
 */
#include <tav/core/utils/base64/base64.h>

#include <cstring>

namespace Tav {
namespace Utils {
namespace Base64 {

namespace {
const char BASE64_ENCODING_TABLE_MIME[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const unsigned char kPad = 255;
}  // namespace

Base64::Base64(const char* encodingTable) {
  // A null alphabet, or one that is not exactly 64 characters long, falls back to the standard
  // one.
  if (encodingTable == nullptr || strlen(encodingTable) != 64) {
    encodingTable = BASE64_ENCODING_TABLE_MIME;
  }
  memcpy(m_mimeBase64EncodingTable, encodingTable, 64);
  memset(m_mimeBase64DecodingTable, 0, sizeof(m_mimeBase64DecodingTable));
  for (unsigned i = 0; i < 64; ++i) {
    m_mimeBase64DecodingTable[static_cast<unsigned char>(m_mimeBase64EncodingTable[i])] = static_cast<unsigned char>(i);
  }
  // Real characters map to 0 through 63, so 255 cannot be mistaken for data.
  m_mimeBase64DecodingTable[static_cast<unsigned char>('=')] = kPad;
}

std::string Base64::Encode(const ByteBuffer& buffer) const {
  const size_t length = buffer.GetLength();
  std::string out;
  out.reserve(CalculateBase64EncodedLength(buffer));
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t b0 = buffer[i];
    const uint32_t b1 = i + 1 < length ? buffer[i + 1] : 0;
    const uint32_t b2 = i + 2 < length ? buffer[i + 2] : 0;
    // Missing bytes count as zero. The single byte 77 gives 0x4D0000, whose sextets 19, 16, 0, 0
    // spell "TQAA"; the padding step below turns that into "TQ==".
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out += m_mimeBase64EncodingTable[(group >> 18) & 0x3F];
    out += m_mimeBase64EncodingTable[(group >> 12) & 0x3F];
    out += m_mimeBase64EncodingTable[(group >> 6) & 0x3F];
    out += m_mimeBase64EncodingTable[group & 0x3F];
  }
  if (length % 3 == 1) {
    out[out.size() - 2] = '=';
    out[out.size() - 1] = '=';
  } else if (length % 3 == 2) {
    out[out.size() - 1] = '=';
  }
  return out;
}

ByteBuffer Base64::Decode(const std::string& str) const {
  const size_t textLength = str.size();
  // Only whole groups of four decode into the computed length; anything else is refused rather
  // than leaving bytes undefined or writing past the result.
  if (textLength < 2 || textLength % 4 != 0) {
    return ByteBuffer(0);
  }
  const size_t decodedLength = CalculateBase64DecodedLength(str);
  ByteBuffer out(decodedLength);
  size_t at = 0;
  for (size_t i = 0; i < textLength; i += 4) {
    const unsigned char v0 = m_mimeBase64DecodingTable[static_cast<unsigned char>(str[i])];
    const unsigned char v1 = m_mimeBase64DecodingTable[static_cast<unsigned char>(str[i + 1])];
    const unsigned char v2 = m_mimeBase64DecodingTable[static_cast<unsigned char>(str[i + 2])];
    const unsigned char v3 = m_mimeBase64DecodingTable[static_cast<unsigned char>(str[i + 3])];
    const bool last = i + 4 == textLength;
    // "=" may stand only at the end of the last group.
    if (v0 == kPad || v1 == kPad || (!last && (v2 == kPad || v3 == kPad)) || (v2 == kPad && v3 != kPad)) {
      // Malformed text gives the same empty buffer as empty text, so callers cannot tell the two
      // apart.
      return ByteBuffer(0);
    }
    // For "TQ==", v0 is 19 and v1 is 16, so the byte is 76 | 1 = 77, and the padding check then
    // ends the loop.
    if (at < decodedLength) out[at] = static_cast<unsigned char>((v0 << 2) | ((v1 >> 4) & 0x03));
    if (v2 == kPad) break;
    if (at + 1 < decodedLength) out[at + 1] = static_cast<unsigned char>((v1 << 4) | ((v2 >> 2) & 0x0F));
    if (v3 == kPad) break;
    if (at + 2 < decodedLength) out[at + 2] = static_cast<unsigned char>((v2 << 6) | v3);
    at += 3;
  }
  return out;
}

size_t Base64::CalculateBase64DecodedLength(const std::string& b64input) {
  const size_t length = b64input.size();
  if (length < 2) {
    return 0;
  }
  size_t padding = 0;
  if (b64input[length - 1] == '=' && b64input[length - 2] == '=') {
    padding = 2;
  } else if (b64input[length - 1] == '=') {
    padding = 1;
  }
  // Four characters stand for three bytes, less one per pad: "TQ==" gives 3 - 2 = 1.
  return (length * 3 / 4) - padding;
}

// Adding 2 rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters, and 0 bytes give 0.
size_t Base64::CalculateBase64EncodedLength(const ByteBuffer& buffer) { return (buffer.GetLength() + 2) / 3 * 4; }

}  // namespace Base64
}  // namespace Utils
}  // namespace Tav

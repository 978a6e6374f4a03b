/*
 * Builds 16-byte identifiers from raw bytes, from hex text or from random data, and prints them as
 * hyphenated uppercase hex. Both random factories fill a local buffer, stamp the version bits and
 * then construct from it. The pseudo-random path keeps one engine per thread, seeded from a
 * process-wide engine that a mutex guards.
 */
#include <tav/core/utils/uuid.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Utils {

namespace {

// Overwrites the high four bits of byte 6 and the top two bits of byte 8, keeping the rest: 0xFF
// becomes 0x4F and 0xBF respectively.
void MarkVersion4(unsigned char* bytes) {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
}

uint32_t ProcessSeed() {
  static const uint32_t s_seed = [] {
    uint32_t seed = 0;
    FILE* random = fopen("/dev/urandom", "re");
    if (random != nullptr) {
      if (fread(&seed, sizeof(seed), 1, random) != 1) seed = 0;
      fclose(random);
    }
    // Zero doubles as the failure marker, so a device that cannot be opened, a short read and a
    // drawn zero all fall back to the clock.
    if (seed == 0) {
      seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
  }();
  return s_seed;
}

uint64_t GetCurrentThreadRandomSeed() {
  static std::mutex s_seedMutex;
  static std::mt19937_64 s_shared(ProcessSeed());
  uint64_t drawn;
  {
    std::lock_guard<std::mutex> lock(s_seedMutex);
    drawn = s_shared();
  }
  // The engine's state needs the lock, the thread id hash does not, so the mixing happens after it
  // is released.
  return drawn ^ static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

}  // namespace

UUID::UUID(const unsigned char uuid[16]) { memcpy(m_uuid, uuid, sizeof(m_uuid)); }

UUID::UUID(const std::string& uuidToConvert) {
  memset(m_uuid, 0, sizeof(m_uuid));
  std::string hex = uuidToConvert;
  StringUtils::Replace(hex, "-", "");
  ByteBuffer raw = HashingUtils::HexDecode(hex);
  if (raw.GetLength() > 0) {
    // The buffer was zeroed first, so a shorter decoded value leaves zeros at the end; a longer
    // one is cut at 16 bytes.
    memcpy(m_uuid, raw.GetUnderlyingData(), std::min(raw.GetLength(), sizeof(m_uuid)));
  }
}

UUID::UUID(const char* uuidToConvert) : UUID(std::string(uuidToConvert != nullptr ? uuidToConvert : "")) {}

UUID::operator std::string() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < sizeof(m_uuid); ++i) {
    // Hyphens precede bytes 4, 6, 8 and 10, so 32 digits and 4 hyphens fill the 36 reserved
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[m_uuid[i] >> 4];
    text += kHex[m_uuid[i] & 0x0F];
  }
  return text;
}

UUID UUID::RandomUUID() {
  unsigned char bytes[16] = {0};
  std::shared_ptr<Crypto::SecureRandomBytes> random = Crypto::CreateSecureRandomBytesImplementation();
  if (random) {
    random->GetBytes(bytes, sizeof(bytes));
  }
  MarkVersion4(bytes);
  return UUID(bytes);
}

UUID UUID::PseudoRandomUUID() {
  // Seeding runs once per thread, on its first call; later draws take no lock.
  static thread_local std::mt19937_64 s_generator(GetCurrentThreadRandomSeed());
  unsigned char bytes[16];
  for (int half = 0; half < 2; ++half) {
    uint64_t value = s_generator();
    for (int i = 0; i < 8; ++i) {
      // Shifting takes the lowest byte first, whatever the byte order of the host.
      bytes[half * 8 + i] = static_cast<unsigned char>(value >> (8 * i));
    }
  }
  MarkVersion4(bytes);
  return UUID(bytes);
}

}  // namespace Utils
}  // namespace Tav

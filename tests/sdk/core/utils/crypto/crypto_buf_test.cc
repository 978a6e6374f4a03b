// Secret buffers give up no block with its bytes still in it: neither when destroyed nor when a new
// value is assigned. The sanitizer allocator's free hook looks at each block just before release.
#include <gtest/gtest.h>

#include <tav/core/utils/crypto/crypto_buf.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

// Checks, through the sanitizer runtime's free hook, that a secret buffer's block holds only zeros
// at the moment it is freed. Each case publishes the address of a filled block in g_watched, makes
// the buffer give that block up, and then reads the two flags set by OnFree. The flags have to be
// reset before the address is published, or a result from the previous case could stand. The hook
// installer is declared weak so that the program links without a sanitizer; its address is then
// null and the test is skipped.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*)) __attribute__((weak));

using Tav::Utils::ByteBuffer;
using Tav::Utils::CryptoBuffer;

namespace {

constexpr size_t kSecretLength = 32;

std::atomic<const volatile void*> g_watched{nullptr};
std::atomic<bool> g_released{false};
std::atomic<bool> g_clearedBeforeRelease{false};

void OnMalloc(const volatile void*, size_t) {}

void OnFree(const volatile void* block) {
  // Frees from the whole process arrive here, so all but the watched block are passed over;
  // reading kSecretLength bytes of a smaller block would overrun it.
  if (block == nullptr || block != g_watched.load()) return;
  const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(block);
  bool cleared = true;
  for (size_t i = 0; i < kSecretLength; ++i) cleared = cleared && bytes[i] == 0;
  g_clearedBeforeRelease = cleared;
  g_released = true;
}

bool InstallHooks() {
  // The null test has to come first, since calling an unresolved weak function would crash. The
  // static keeps the installation to one per process.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}

CryptoBuffer Secret() {
  CryptoBuffer secret(kSecretLength);
  // No byte comes out zero: i stays below 32 and changes only the low five bits of 0xA5, so the
  // top bit remains set.
  for (size_t i = 0; i < kSecretLength; ++i) secret[i] = static_cast<unsigned char>(0xA5 ^ i);
  return secret;
}

TEST(CryptoBufferTest, BlocksGivenUpAreClearedFirst) {
  if (!InstallHooks()) GTEST_SKIP() << "needs the sanitizer allocator's free hook";
  struct Case {
    const char* what;
    std::function<void(CryptoBuffer&)> giveUp;
  } cases[] = {
      {"destroyed",
       [](CryptoBuffer& s) {
         // Rebuilt in place after the explicit destructor call, because the caller's variable is
         // destroyed again at the end of its scope.
         s.~CryptoBuffer();
         new (&s) CryptoBuffer();
       }},
      {"copy-assigned",
       [](CryptoBuffer& s) {
         CryptoBuffer other(4);
         s = other;
       }},
      {"move-assigned", [](CryptoBuffer& s) { s = CryptoBuffer(4); }},
      {"assigned a byte buffer",
       [](CryptoBuffer& s) {
         ByteBuffer other(4);
         s = other;
       }},
      {"assigned a moved byte buffer", [](CryptoBuffer& s) { s = ByteBuffer(4); }},
      {"assigned an empty buffer", [](CryptoBuffer& s) { s = CryptoBuffer(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CryptoBuffer secret = Secret();
    g_released = false;
    g_clearedBeforeRelease = false;
    g_watched = secret.GetUnderlyingData();
    c.giveUp(secret);
    g_watched = nullptr;
    EXPECT_TRUE(g_released);
    EXPECT_TRUE(g_clearedBeforeRelease);
  }

  // Assigning a buffer to itself keeps its bytes.
  CryptoBuffer same = Secret();
  CryptoBuffer& alias = same;
  same = alias;
  EXPECT_EQ(Secret(), same);
}

}  // namespace

// Random sources. A source reports trouble only through its failure flag (operator bool false).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

namespace Tav {
namespace Utils {
namespace Crypto {

class SecureRandomBytes {
 public:
  SecureRandomBytes() : m_failure(false) {}
  virtual ~SecureRandomBytes() = default;
  // Fills `buffer` with `bufferSize` random bytes.
  virtual void GetBytes(unsigned char* buffer, size_t bufferSize) = 0;
  explicit operator bool() const { return !m_failure; }

 protected:
  bool m_failure;
};

// Reads the system's random device; opened (close-on-exec) at construction, closed at destruction.
class SecureRandomBytes_CommonCrypto : public SecureRandomBytes {
 public:
  SecureRandomBytes_CommonCrypto();
  ~SecureRandomBytes_CommonCrypto() override;
  SecureRandomBytes_CommonCrypto(const SecureRandomBytes_CommonCrypto&) = delete;
  SecureRandomBytes_CommonCrypto& operator=(const SecureRandomBytes_CommonCrypto&) = delete;
  void GetBytes(unsigned char* buffer, size_t bufferSize) override;

 private:
  FILE* m_fp;
};

class SecureRandomFactory {
 public:
  virtual ~SecureRandomFactory() = default;
  virtual std::shared_ptr<SecureRandomBytes> CreateImplementation() const = 0;
  virtual void InitStaticState() {}
  virtual void CleanupStaticState() {}
};

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

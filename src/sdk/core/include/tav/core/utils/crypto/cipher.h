// Symmetric cipher interface and its factory, plus the IV/key/counter helpers. A cipher never
// throws: trouble sets its failure flag (operator bool false), yields empty buffers and is logged.
// One thread at a time per cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <tav/core/utils/crypto/crypto_buf.h>

namespace Tav {
namespace Utils {
namespace Crypto {

static const size_t SYMMETRIC_KEY_LENGTH = 32;
static const size_t MIN_IV_LENGTH = 12;

// n random bytes (counter mode: only the first floor(3n/4) are drawn). A random source that fails
// ends the process after a Fatal log line: no key or IV is ever built from missing randomness.
CryptoBuffer GenerateXRandomBytes(size_t lengthBytes, bool ctrMode);
// A copy of the counter with its last four bytes (big-endian) advanced by numberOfBlocks.
CryptoBuffer IncrementCTRCounter(const CryptoBuffer& counter, uint32_t numberOfBlocks);

class SymmetricCipher {
 public:
  SymmetricCipher(const CryptoBuffer& key, size_t ivSize, bool ctrMode = false);
  SymmetricCipher(const CryptoBuffer& key, const CryptoBuffer& initializationVector,
                  const CryptoBuffer& tag = CryptoBuffer(0));
  SymmetricCipher(CryptoBuffer&& key, CryptoBuffer&& initializationVector, CryptoBuffer&& tag = CryptoBuffer(0));
  SymmetricCipher(SymmetricCipher&& toMove);
  SymmetricCipher(const SymmetricCipher&) = delete;
  SymmetricCipher& operator=(const SymmetricCipher&) = delete;
  virtual ~SymmetricCipher();

  virtual operator bool() const { return !m_failure; }
  virtual CryptoBuffer EncryptBuffer(const CryptoBuffer& unEncryptedData) = 0;
  virtual CryptoBuffer FinalizeEncryption() = 0;
  virtual CryptoBuffer DecryptBuffer(const CryptoBuffer& encryptedData) = 0;
  virtual CryptoBuffer FinalizeDecryption() = 0;
  virtual void Reset() = 0;

  const CryptoBuffer& GetKey() const { return m_key; }
  const CryptoBuffer& GetIV() const { return m_initializationVector; }
  const CryptoBuffer& GetTag() const { return m_tag; }
  bool Fail() const { return m_failure; }
  bool Good() const { return !m_failure; }

  // ivLengthBytes random bytes; counter mode ends with the big-endian counter 1.
  static CryptoBuffer GenerateIV(size_t ivLengthBytes, bool ctrMode = false);
  static CryptoBuffer GenerateKey(size_t keyLength = SYMMETRIC_KEY_LENGTH);

 protected:
  SymmetricCipher() : m_failure(false) {}

  CryptoBuffer m_key;
  CryptoBuffer m_initializationVector;
  CryptoBuffer m_tag;
  bool m_failure;
};

class SymmetricCipherFactory {
 public:
  virtual ~SymmetricCipherFactory() = default;
  virtual std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer& key) const = 0;
  virtual std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer& key,
                                                                const CryptoBuffer* aad) const {
    (void)aad;
    return CreateImplementation(key);
  }
  virtual std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer& key, const CryptoBuffer& iv,
                                                                const CryptoBuffer& tag,
                                                                const CryptoBuffer& aad) const = 0;
  virtual std::shared_ptr<SymmetricCipher> CreateImplementation(CryptoBuffer&& key, CryptoBuffer&& iv,
                                                                CryptoBuffer&& tag, CryptoBuffer&& aad) const = 0;
  virtual void InitStaticState() {}
  virtual void CleanupStaticState() {}
};

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

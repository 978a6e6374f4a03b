// AES-256 ciphers over the platform cryptor calls: CBC with PKCS#7 padding, CTR with a big-endian
// counter, GCM with a 12-byte IV and 16-byte tag, and the RFC 3394 key wrap. One thread at a time.
#pragma once

#include <platform/common_cryptor.h>
#include <tav/core/utils/crypto/cipher.h>

namespace Tav {
namespace Utils {
namespace Crypto {

class CommonCryptoCipher : public SymmetricCipher {
 public:
  CommonCryptoCipher(const CryptoBuffer& key, size_t ivSize, bool ctrMode = false);
  CommonCryptoCipher(const CryptoBuffer& key, const CryptoBuffer& initializationVector,
                     const CryptoBuffer& tag = CryptoBuffer(0));
  CommonCryptoCipher(CryptoBuffer&& key, CryptoBuffer&& initializationVector, CryptoBuffer&& tag = CryptoBuffer(0));
  CommonCryptoCipher(CommonCryptoCipher&& toMove);
  ~CommonCryptoCipher() override;

  CryptoBuffer EncryptBuffer(const CryptoBuffer& unEncryptedData) override;
  CryptoBuffer FinalizeEncryption() override;
  CryptoBuffer DecryptBuffer(const CryptoBuffer& encryptedData) override;
  CryptoBuffer FinalizeDecryption() override;
  void Reset() override;

  virtual size_t GetBlockSizeBytes() const = 0;
  virtual size_t GetKeyLengthBits() const = 0;

 protected:
  void Init() {}
  bool CheckKeyAndIVLength(size_t expectedKeyLength, size_t expectedIVLength);
  void ReleaseCryptors();
  // One step of the encryptor or decryptor: an update with `input`, or the finalisation when it is
  // null. Empty output and the failed state when the cipher is failed or the step fails.
  CryptoBuffer RunCryptor(bool encrypt, const CryptoBuffer* input);

  CCCryptorRef m_encryptorHandle = nullptr;
  CCCryptorRef m_decryptorHandle = nullptr;
};

// AES-256 in a block mode with a 16-byte IV: CBC with PKCS#7 padding or CTR with a big-endian
// counter (instantiated for kCCModeCBC and kCCModeCTR only).
template <CCMode Mode>
class AES_BlockMode_Cipher_CommonCrypto : public CommonCryptoCipher {
 public:
  explicit AES_BlockMode_Cipher_CommonCrypto(const CryptoBuffer& key);
  AES_BlockMode_Cipher_CommonCrypto(const CryptoBuffer& key, const CryptoBuffer& initializationVector);
  AES_BlockMode_Cipher_CommonCrypto(CryptoBuffer&& key, CryptoBuffer&& initializationVector);
  AES_BlockMode_Cipher_CommonCrypto(AES_BlockMode_Cipher_CommonCrypto&&) = default;
  void Reset() override;
  size_t GetBlockSizeBytes() const override { return BlockSizeBytes; }
  size_t GetKeyLengthBits() const override { return KeyLengthBits; }

  static const size_t BlockSizeBytes = 16;
  static const size_t KeyLengthBits = 256;

 private:
  void InitCipher();
};

extern template class AES_BlockMode_Cipher_CommonCrypto<kCCModeCBC>;
extern template class AES_BlockMode_Cipher_CommonCrypto<kCCModeCTR>;

class AES_CBC_Cipher_CommonCrypto : public AES_BlockMode_Cipher_CommonCrypto<kCCModeCBC> {
 public:
  using AES_BlockMode_Cipher_CommonCrypto::AES_BlockMode_Cipher_CommonCrypto;
};

class AES_CTR_Cipher_CommonCrypto : public AES_BlockMode_Cipher_CommonCrypto<kCCModeCTR> {
 public:
  using AES_BlockMode_Cipher_CommonCrypto::AES_BlockMode_Cipher_CommonCrypto;
};

class AES_GCM_Cipher_CommonCrypto : public CommonCryptoCipher {
 public:
  explicit AES_GCM_Cipher_CommonCrypto(const CryptoBuffer& key);
  AES_GCM_Cipher_CommonCrypto(const CryptoBuffer& key, const CryptoBuffer* aad);
  AES_GCM_Cipher_CommonCrypto(const CryptoBuffer& key, const CryptoBuffer& initializationVector,
                              const CryptoBuffer& tag = CryptoBuffer(0), const CryptoBuffer& aad = CryptoBuffer(0));
  AES_GCM_Cipher_CommonCrypto(CryptoBuffer&& key, CryptoBuffer&& initializationVector,
                              CryptoBuffer&& tag = CryptoBuffer(0), CryptoBuffer&& aad = CryptoBuffer(0));
  AES_GCM_Cipher_CommonCrypto(AES_GCM_Cipher_CommonCrypto&&) = default;
  ~AES_GCM_Cipher_CommonCrypto() override = default;

  // Always empty: all output comes from EncryptBuffer; leaves the 16-byte tag in the cipher.
  CryptoBuffer FinalizeEncryption() override;
  // Always empty: verifies the cipher's tag, which must be exactly 16 bytes (else failed state).
  CryptoBuffer FinalizeDecryption() override;
  void Reset() override;
  size_t GetBlockSizeBytes() const override { return BlockSizeBytes; }
  size_t GetKeyLengthBits() const override { return KeyLengthBits; }

  static const size_t BlockSizeBytes = 16;
  static const size_t KeyLengthBits = 256;
  static const size_t IVLengthBytes = 12;
  static const size_t TagLengthBytes = 16;

 private:
  void InitCipher();
  CryptoBuffer m_aad;
};

class AES_KeyWrap_Cipher_CommonCrypto : public CommonCryptoCipher {
 public:
  explicit AES_KeyWrap_Cipher_CommonCrypto(const CryptoBuffer& key);
  AES_KeyWrap_Cipher_CommonCrypto(AES_KeyWrap_Cipher_CommonCrypto&&) = default;
  ~AES_KeyWrap_Cipher_CommonCrypto() override = default;

  CryptoBuffer EncryptBuffer(const CryptoBuffer& unEncryptedData) override;
  CryptoBuffer FinalizeEncryption() override;
  CryptoBuffer DecryptBuffer(const CryptoBuffer& encryptedData) override;
  CryptoBuffer FinalizeDecryption() override;
  void Reset() override;
  size_t GetBlockSizeBytes() const override { return BlockSizeBytes; }
  size_t GetKeyLengthBits() const override { return KeyLengthBits; }

  static const size_t BlockSizeBytes = 8;
  static const size_t KeyLengthBits = 256;

 private:
  CryptoBuffer m_workingKeyBuffer;
};

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

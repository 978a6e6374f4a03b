// The process-wide registry of crypto factories: one slot per algorithm. InitCrypto fills every
// empty slot with the default factory and starts the factories; CleanupCrypto stops and empties
// them. The registry has no lock: setters, InitCrypto and CleanupCrypto run only during SDK
// start-up and shut-down; creators may be called from any thread in between. Creators must not be
// called while their slot is empty (they then return an empty pointer).
#pragma once

#include <memory>

#include <tav/core/utils/crypto/cipher.h>
#include <tav/core/utils/crypto/hash.h>
#include <tav/core/utils/crypto/secure_random.h>

namespace Tav {
namespace Utils {
namespace Crypto {

void InitCrypto();
void CleanupCrypto();
// No effect on this platform.
void SetInitCleanupOpenSSLFlag(bool initCleanupFlag);

std::shared_ptr<Hash> CreateMD5Implementation();
std::shared_ptr<Hash> CreateCRC32Implementation();
std::shared_ptr<Hash> CreateCRC32CImplementation();
std::shared_ptr<Hash> CreateSha1Implementation();
std::shared_ptr<Hash> CreateSha256Implementation();
std::shared_ptr<HMAC> CreateSha256HMACImplementation();

std::shared_ptr<SymmetricCipher> CreateAES_CBCImplementation(const CryptoBuffer& key);
std::shared_ptr<SymmetricCipher> CreateAES_CBCImplementation(const CryptoBuffer& key, const CryptoBuffer& iv);
std::shared_ptr<SymmetricCipher> CreateAES_CBCImplementation(CryptoBuffer&& key, CryptoBuffer&& iv);
std::shared_ptr<SymmetricCipher> CreateAES_CTRImplementation(const CryptoBuffer& key);
std::shared_ptr<SymmetricCipher> CreateAES_CTRImplementation(const CryptoBuffer& key, const CryptoBuffer& iv);
std::shared_ptr<SymmetricCipher> CreateAES_CTRImplementation(CryptoBuffer&& key, CryptoBuffer&& iv);
std::shared_ptr<SymmetricCipher> CreateAES_GCMImplementation(const CryptoBuffer& key);
std::shared_ptr<SymmetricCipher> CreateAES_GCMImplementation(const CryptoBuffer& key, const CryptoBuffer* aad);
std::shared_ptr<SymmetricCipher> CreateAES_GCMImplementation(const CryptoBuffer& key, const CryptoBuffer& iv,
                                                             const CryptoBuffer& tag = CryptoBuffer(0),
                                                             const CryptoBuffer& aad = CryptoBuffer(0));
std::shared_ptr<SymmetricCipher> CreateAES_GCMImplementation(CryptoBuffer&& key, CryptoBuffer&& iv,
                                                             CryptoBuffer&& tag = CryptoBuffer(0),
                                                             CryptoBuffer&& aad = CryptoBuffer(0));
std::shared_ptr<SymmetricCipher> CreateAES_KeyWrapImplementation(const CryptoBuffer& key);
std::shared_ptr<SecureRandomBytes> CreateSecureRandomBytesImplementation();

void SetMD5Factory(const std::shared_ptr<HashFactory>& factory);
void SetCRC32Factory(const std::shared_ptr<HashFactory>& factory);
void SetCRC32CFactory(const std::shared_ptr<HashFactory>& factory);
void SetSha1Factory(const std::shared_ptr<HashFactory>& factory);
void SetSha256Factory(const std::shared_ptr<HashFactory>& factory);
void SetSha256HMACFactory(const std::shared_ptr<HMACFactory>& factory);
void SetAES_CBCFactory(const std::shared_ptr<SymmetricCipherFactory>& factory);
void SetAES_CTRFactory(const std::shared_ptr<SymmetricCipherFactory>& factory);
void SetAES_GCMFactory(const std::shared_ptr<SymmetricCipherFactory>& factory);
void SetAES_KeyWrapFactory(const std::shared_ptr<SymmetricCipherFactory>& factory);
void SetSecureRandomFactory(const std::shared_ptr<SecureRandomFactory>& factory);

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

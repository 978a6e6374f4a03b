/*
 * Keeps one replaceable factory for each hash, HMAC, cipher and random source, and creates the
 * objects the rest of the library asks for. InitCrypto fills the empty slots with platform
 * defaults, the Create functions forward to whatever their slot holds, and CleanupCrypto empties
 * the slots again. With an empty slot, a Create function returns a null pointer, so initialization
 * or a setter has to come first.
 */
#include <tav/core/utils/crypto/factories.h>

#include <tav/core/utils/crypto/cipher_impl.h>
#include <tav/core/utils/crypto/hash_impl.h>
#include <tav/core/utils/memory/never_destroyed.h>

namespace Tav {
namespace Utils {
namespace Crypto {

namespace {

// Makes a new Impl on each call, because a hash object carries running state that two users must
// not share.
template <typename Impl>
class DefaultHashFactory : public HashFactory {
 public:
  std::shared_ptr<Hash> CreateImplementation() const override { return std::make_shared<Impl>(); }
};

}  // namespace

// These classes add nothing to the template but the choice of implementation, giving Install a
// named default for each slot.
class DefaultMD5Factory : public DefaultHashFactory<MD5CommonCryptoImpl> {};
class DefaultCRC32Factory : public DefaultHashFactory<CRC32Impl> {};
class DefaultCRC32CFactory : public DefaultHashFactory<CRC32CImpl> {};
class DefaultSHA1Factory : public DefaultHashFactory<Sha1CommonCryptoImpl> {};
class DefaultSHA256Factory : public DefaultHashFactory<Sha256CommonCryptoImpl> {};

class DefaultSHA256HmacFactory : public HMACFactory {
 public:
  std::shared_ptr<HMAC> CreateImplementation() const override { return std::make_shared<Sha256HMACCommonCryptoImpl>(); }
};

// For ciphers that need only a key and an initialization vector. The shared interface also passes
// a tag and additional data, which CBC and CTR have no use for and which are ignored here.
template <typename Impl>
class DefaultTwoBufferCipherFactory : public SymmetricCipherFactory {
 public:
  std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer& key) const override {
    return std::make_shared<Impl>(key);
  }
  std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer& key, const CryptoBuffer& iv,
                                                        const CryptoBuffer&, const CryptoBuffer&) const override {
    return std::make_shared<Impl>(key, iv);
  }
  std::shared_ptr<SymmetricCipher> CreateImplementation(CryptoBuffer&& key, CryptoBuffer&& iv, CryptoBuffer&&,
                                                        CryptoBuffer&&) const override {
    return std::make_shared<Impl>(CryptoBuffer(key), CryptoBuffer(iv));
  }
};

class DefaultAES_CBCFactory : public DefaultTwoBufferCipherFactory<AES_CBC_Cipher_CommonCrypto> {};
class DefaultAES_CTRFactory : public DefaultTwoBufferCipherFactory<AES_CTR_Cipher_CommonCrypto> {};

// GCM authenticates as well as encrypts, so unlike the two-buffer factory this one hands on the
// tag and the additional data. It also implements the overload that takes a key and a pointer to
// additional data.
class DefaultAES_GCMFactory : public SymmetricCipherFactory {
 public:
  std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer& key) const override {
    return std::make_shared<AES_GCM_Cipher_CommonCrypto>(key);
  }
  std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer& key,
                                                        const CryptoBuffer* aad) const override {
    return std::make_shared<AES_GCM_Cipher_CommonCrypto>(key, aad);
  }
  std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer& key, const CryptoBuffer& iv,
                                                        const CryptoBuffer& tag,
                                                        const CryptoBuffer& aad) const override {
    return std::make_shared<AES_GCM_Cipher_CommonCrypto>(key, iv, tag, aad);
  }
  // Named rvalue references are lvalues, so each needs its own std::move to reach the cipher as an
  // rvalue.
  std::shared_ptr<SymmetricCipher> CreateImplementation(CryptoBuffer&& key, CryptoBuffer&& iv, CryptoBuffer&& tag,
                                                        CryptoBuffer&& aad) const override {
    return std::make_shared<AES_GCM_Cipher_CommonCrypto>(std::move(key), std::move(iv), std::move(tag), std::move(aad));
  }
};

// Key wrapping works from the key alone. The overloads with an initialization vector return null
// instead of ignoring what they were given, so a caller that uses them through the interface must
// check the result.
class DefaultAES_KeyWrapFactory : public SymmetricCipherFactory {
 public:
  std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer& key) const override {
    return std::make_shared<AES_KeyWrap_Cipher_CommonCrypto>(key);
  }
  std::shared_ptr<SymmetricCipher> CreateImplementation(const CryptoBuffer&, const CryptoBuffer&, const CryptoBuffer&,
                                                        const CryptoBuffer&) const override {
    return nullptr;
  }
  std::shared_ptr<SymmetricCipher> CreateImplementation(CryptoBuffer&&, CryptoBuffer&&, CryptoBuffer&&,
                                                        CryptoBuffer&&) const override {
    return nullptr;
  }
};

class DefaultSecureRandFactory : public SecureRandomFactory {
 public:
  std::shared_ptr<SecureRandomBytes> CreateImplementation() const override {
    return std::make_shared<SecureRandomBytes_CommonCrypto>();
  }
};

namespace {

// The installed factories and the process's secure random source, never destroyed: a call still
// running while the process exits hashes, signs and draws random bytes through them
// (utils/memory/never_destroyed.h). ShutdownAPI empties them (CleanupCrypto).
struct Slots {
  // A slot is empty until InitCrypto or a setter fills it.
  std::shared_ptr<HashFactory> md5, crc32, crc32c, sha1, sha256;
  std::shared_ptr<HMACFactory> sha256Hmac;
  std::shared_ptr<SymmetricCipherFactory> aesCbc, aesCtr, aesGcm, aesKeyWrap;
  std::shared_ptr<SecureRandomFactory> secureRandomFactory;
  // One source made by secureRandomFactory and shared by the callers of GetSecureRandom, unlike
  // the ciphers and hashes, which are made on request.
  std::shared_ptr<SecureRandomBytes> secureRandom;
};

// Built on first use, so it works whatever the order in which static objects of other source files
// start. The language makes that construction thread-safe; later reads and writes of the slots
// take no lock.
Slots& FactorySlots() {
  static NeverDestroyed<Slots> slots;
  return *slots;
}

// Each accessor returns the slot itself, not a copy of the pointer, so that Install, Remove and
// the setters can change it in place.
std::shared_ptr<HashFactory>& GetMD5Factory() { return FactorySlots().md5; }
std::shared_ptr<HashFactory>& GetCRC32Factory() { return FactorySlots().crc32; }
std::shared_ptr<HashFactory>& GetCRC32CFactory() { return FactorySlots().crc32c; }
std::shared_ptr<HashFactory>& GetSha1Factory() { return FactorySlots().sha1; }
std::shared_ptr<HashFactory>& GetSha256Factory() { return FactorySlots().sha256; }
std::shared_ptr<HMACFactory>& GetSha256HMACFactory() { return FactorySlots().sha256Hmac; }
std::shared_ptr<SymmetricCipherFactory>& GetAES_CBCFactory() { return FactorySlots().aesCbc; }
std::shared_ptr<SymmetricCipherFactory>& GetAES_CTRFactory() { return FactorySlots().aesCtr; }
std::shared_ptr<SymmetricCipherFactory>& GetAES_GCMFactory() { return FactorySlots().aesGcm; }
std::shared_ptr<SymmetricCipherFactory>& GetAES_KeyWrapFactory() { return FactorySlots().aesKeyWrap; }
std::shared_ptr<SecureRandomFactory>& GetSecureRandomFactory() { return FactorySlots().secureRandomFactory; }
std::shared_ptr<SecureRandomBytes>& GetSecureRandom() { return FactorySlots().secureRandom; }

// Fills the slot only if it is empty, so a factory set before InitCrypto stays in use. The static
// setup runs on whichever factory is there, and runs again if InitCrypto is called again.
template <typename Factory, typename Default>
void Install(std::shared_ptr<Factory>& slot, bool initState) {
  if (!slot) {
    slot = std::make_shared<Default>();
  }
  if (initState) {
    slot->InitStaticState();
  }
}

// An empty slot is left alone, which makes a second cleanup harmless.
template <typename Factory>
void Remove(std::shared_ptr<Factory>& slot, bool cleanupState) {
  if (slot) {
    if (cleanupState) {
      // Runs before the reset, which may destroy the factory. Objects it created earlier are held
      // by their own shared pointers and live on.
      slot->CleanupStaticState();
    }
    slot.reset();
  }
}

// The arguments choose the CreateImplementation overload, and the return type follows from it, so
// one template serves hashes, HMACs, ciphers and random sources. Forwarding keeps rvalues as
// rvalues: moved buffers reach the && overload, and const ones the const& overload.
template <typename Factory, typename... Args>
auto Create(const std::shared_ptr<Factory>& slot, Args&&... args)
    -> decltype(slot->CreateImplementation(std::forward<Args>(args)...)) {
  if (!slot) {
    return nullptr;
  }
  return slot->CreateImplementation(std::forward<Args>(args)...);
}

}  // namespace

// Accepts the flag and ignores it; nothing in these factories depends on it.
void SetInitCleanupOpenSSLFlag(bool) {}

// The flag passed to Install says whether the factory's static setup runs. It is false for the two
// CRC factories, and CleanupCrypto uses the same value for each slot, so setup and cleanup stay
// paired.
void InitCrypto() {
  Install<HashFactory, DefaultMD5Factory>(GetMD5Factory(), true);
  Install<HashFactory, DefaultCRC32Factory>(GetCRC32Factory(), false);
  Install<HashFactory, DefaultCRC32CFactory>(GetCRC32CFactory(), false);
  Install<HashFactory, DefaultSHA1Factory>(GetSha1Factory(), true);
  Install<HashFactory, DefaultSHA256Factory>(GetSha256Factory(), true);
  Install<HMACFactory, DefaultSHA256HmacFactory>(GetSha256HMACFactory(), true);
  Install<SymmetricCipherFactory, DefaultAES_CBCFactory>(GetAES_CBCFactory(), true);
  Install<SymmetricCipherFactory, DefaultAES_CTRFactory>(GetAES_CTRFactory(), true);
  Install<SymmetricCipherFactory, DefaultAES_GCMFactory>(GetAES_GCMFactory(), true);
  Install<SymmetricCipherFactory, DefaultAES_KeyWrapFactory>(GetAES_KeyWrapFactory(), true);
  Install<SecureRandomFactory, DefaultSecureRandFactory>(GetSecureRandomFactory(), true);
  // Comes last because it needs the installed factory. The assignment is unconditional: a repeated
  // InitCrypto replaces the shared source, while code that holds the old one keeps it alive.
  GetSecureRandom() = GetSecureRandomFactory()->CreateImplementation();
}

void CleanupCrypto() {
  Remove(GetMD5Factory(), true);
  Remove(GetCRC32Factory(), false);
  Remove(GetCRC32CFactory(), false);
  Remove(GetSha1Factory(), true);
  Remove(GetSha256Factory(), true);
  Remove(GetSha256HMACFactory(), true);
  Remove(GetAES_CBCFactory(), true);
  Remove(GetAES_CTRFactory(), true);
  Remove(GetAES_GCMFactory(), true);
  Remove(GetAES_KeyWrapFactory(), true);
  if (GetSecureRandomFactory()) {
    // The shared source goes first, so this slot no longer holds an object of the factory when the
    // factory's static state is cleaned up.
    GetSecureRandom().reset();
    Remove(GetSecureRandomFactory(), true);
  }
}

std::shared_ptr<Hash> CreateMD5Implementation() { return Create(GetMD5Factory()); }
std::shared_ptr<Hash> CreateCRC32Implementation() { return Create(GetCRC32Factory()); }
std::shared_ptr<Hash> CreateCRC32CImplementation() { return Create(GetCRC32CFactory()); }
std::shared_ptr<Hash> CreateSha1Implementation() { return Create(GetSha1Factory()); }
std::shared_ptr<Hash> CreateSha256Implementation() { return Create(GetSha256Factory()); }
std::shared_ptr<HMAC> CreateSha256HMACImplementation() { return Create(GetSha256HMACFactory()); }

std::shared_ptr<SymmetricCipher> CreateAES_CBCImplementation(const CryptoBuffer& key) {
  return Create(GetAES_CBCFactory(), key);
}
std::shared_ptr<SymmetricCipher> CreateAES_CBCImplementation(const CryptoBuffer& key, const CryptoBuffer& iv) {
  // The factory interface has no overload for just a key and an initialization vector, so empty
  // buffers fill the places of tag and additional data. The CTR version does the same.
  const CryptoBuffer tag, aad;
  return Create(GetAES_CBCFactory(), key, iv, tag, aad);
}
std::shared_ptr<SymmetricCipher> CreateAES_CBCImplementation(CryptoBuffer&& key, CryptoBuffer&& iv) {
  // All four arguments are rvalues, which selects the && overload; a single lvalue among them
  // would rule it out.
  return Create(GetAES_CBCFactory(), std::move(key), std::move(iv), CryptoBuffer(), CryptoBuffer());
}
std::shared_ptr<SymmetricCipher> CreateAES_CTRImplementation(const CryptoBuffer& key) {
  return Create(GetAES_CTRFactory(), key);
}
std::shared_ptr<SymmetricCipher> CreateAES_CTRImplementation(const CryptoBuffer& key, const CryptoBuffer& iv) {
  const CryptoBuffer tag, aad;
  return Create(GetAES_CTRFactory(), key, iv, tag, aad);
}
std::shared_ptr<SymmetricCipher> CreateAES_CTRImplementation(CryptoBuffer&& key, CryptoBuffer&& iv) {
  return Create(GetAES_CTRFactory(), std::move(key), std::move(iv), CryptoBuffer(), CryptoBuffer());
}
std::shared_ptr<SymmetricCipher> CreateAES_GCMImplementation(const CryptoBuffer& key) {
  return Create(GetAES_GCMFactory(), key);
}
// The address goes through as given, and it is up to the installed factory what to do with it.
std::shared_ptr<SymmetricCipher> CreateAES_GCMImplementation(const CryptoBuffer& key, const CryptoBuffer* aad) {
  return Create(GetAES_GCMFactory(), key, aad);
}
std::shared_ptr<SymmetricCipher> CreateAES_GCMImplementation(const CryptoBuffer& key, const CryptoBuffer& iv,
                                                             const CryptoBuffer& tag, const CryptoBuffer& aad) {
  return Create(GetAES_GCMFactory(), key, iv, tag, aad);
}
std::shared_ptr<SymmetricCipher> CreateAES_GCMImplementation(CryptoBuffer&& key, CryptoBuffer&& iv, CryptoBuffer&& tag,
                                                             CryptoBuffer&& aad) {
  return Create(GetAES_GCMFactory(), std::move(key), std::move(iv), std::move(tag), std::move(aad));
}
// Offers only the form with a key, the one the default key wrap factory supports.
std::shared_ptr<SymmetricCipher> CreateAES_KeyWrapImplementation(const CryptoBuffer& key) {
  return Create(GetAES_KeyWrapFactory(), key);
}
// Makes a separate source on each call; GetSecureRandom returns the shared one.
std::shared_ptr<SecureRandomBytes> CreateSecureRandomBytesImplementation() { return Create(GetSecureRandomFactory()); }

// The setters only swap the pointer: no static setup runs on the new factory and no cleanup on the
// old one. A factory that needs its setup should therefore be set before InitCrypto. Setting null
// empties the slot, so creation returns null until InitCrypto installs the default.
void SetMD5Factory(const std::shared_ptr<HashFactory>& factory) { GetMD5Factory() = factory; }
void SetCRC32Factory(const std::shared_ptr<HashFactory>& factory) { GetCRC32Factory() = factory; }
void SetCRC32CFactory(const std::shared_ptr<HashFactory>& factory) { GetCRC32CFactory() = factory; }
void SetSha1Factory(const std::shared_ptr<HashFactory>& factory) { GetSha1Factory() = factory; }
void SetSha256Factory(const std::shared_ptr<HashFactory>& factory) { GetSha256Factory() = factory; }
void SetSha256HMACFactory(const std::shared_ptr<HMACFactory>& factory) { GetSha256HMACFactory() = factory; }
void SetAES_CBCFactory(const std::shared_ptr<SymmetricCipherFactory>& factory) { GetAES_CBCFactory() = factory; }
void SetAES_CTRFactory(const std::shared_ptr<SymmetricCipherFactory>& factory) { GetAES_CTRFactory() = factory; }
void SetAES_GCMFactory(const std::shared_ptr<SymmetricCipherFactory>& factory) { GetAES_GCMFactory() = factory; }
void SetAES_KeyWrapFactory(const std::shared_ptr<SymmetricCipherFactory>& factory) {
  GetAES_KeyWrapFactory() = factory;
}
// Replaces only the factory. The shared source stays the one made earlier until InitCrypto runs
// again.
void SetSecureRandomFactory(const std::shared_ptr<SecureRandomFactory>& factory) { GetSecureRandomFactory() = factory; }

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

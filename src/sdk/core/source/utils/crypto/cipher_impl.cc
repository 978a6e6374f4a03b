/*
 * Implements AES in CBC, CTR and GCM modes, and AES key wrap, on top of Apple's CommonCrypto. The
 * block modes and GCM create an encryptor and a decryptor together in InitCipher, and pass data
 * through RunCryptor. GCM finalization handles only the authentication tag, while key wrap gathers
 * its input and does the work in its finalize methods. An error sets m_failure, after which
 * operations yield empty buffers until Reset clears it. Since an empty buffer can also be a normal
 * result, callers need to look at the failure state as well.
 */
#include <tav/core/utils/crypto/cipher_impl.h>

#include <tav/core/security/security_utils.h>
#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Utils {
namespace Crypto {

namespace {
const char kImplTag[] = "CommonCryptoImpl";
const char kCbcTag[] = "AES_CBC_Cipher_CommonCrypto";
const char kCtrTag[] = "AES_CTR_Cipher_CommonCrypto";
const char kGcmTag[] = "AES_GCM_Cipher_CommonCrypto";
const char kKeyWrapTag[] = "AES_KeyWrap_Cipher_CommonCrypto";

// Takes the first `used` bytes of `space` into a new buffer and clears `space`.
CryptoBuffer TakeWritten(CryptoBuffer& space, size_t used) {
  // The count must not exceed the size of the scratch space, since that many bytes are copied from
  // it.
  CryptoBuffer result(space.GetUnderlyingData(), used);
  space.Zero();
  return result;
}
}  // namespace

CommonCryptoCipher::CommonCryptoCipher(const CryptoBuffer& key, size_t ivSize, bool ctrMode)
    : SymmetricCipher(key, ivSize, ctrMode) {}

CommonCryptoCipher::CommonCryptoCipher(const CryptoBuffer& key, const CryptoBuffer& initializationVector,
                                       const CryptoBuffer& tag)
    : SymmetricCipher(key, initializationVector, tag) {}

CommonCryptoCipher::CommonCryptoCipher(CryptoBuffer&& key, CryptoBuffer&& initializationVector, CryptoBuffer&& tag)
    : SymmetricCipher(std::move(key), std::move(initializationVector), std::move(tag)) {}

CommonCryptoCipher::CommonCryptoCipher(CommonCryptoCipher&& toMove)
    : SymmetricCipher(std::move(toMove)),
      m_encryptorHandle(toMove.m_encryptorHandle),
      m_decryptorHandle(toMove.m_decryptorHandle) {
  // The handles are plain pointers, so the source must give them up; otherwise both destructors
  // would release the same cryptors.
  toMove.m_encryptorHandle = nullptr;
  toMove.m_decryptorHandle = nullptr;
}

// The cryptors go first; the base destructor then wipes the key, IV and tag.
CommonCryptoCipher::~CommonCryptoCipher() { ReleaseCryptors(); }

// Nulling each handle makes repeated calls harmless, as when Reset is followed by destruction.
void CommonCryptoCipher::ReleaseCryptors() {
  if (m_encryptorHandle != nullptr) {
    CCCryptorRelease(m_encryptorHandle);
    m_encryptorHandle = nullptr;
  }
  if (m_decryptorHandle != nullptr) {
    CCCryptorRelease(m_decryptorHandle);
    m_decryptorHandle = nullptr;
  }
}

// Both lengths are in bytes. A mismatch sets the failure flag, so later operations stop before
// they reach the handles that were not created.
bool CommonCryptoCipher::CheckKeyAndIVLength(size_t expectedKeyLength, size_t expectedIVLength) {
  if (m_failure) {
    return false;
  }
  if (m_key.GetLength() == expectedKeyLength && m_initializationVector.GetLength() == expectedIVLength) {
    return true;
  }
  TAV_LOGSTREAM_ERROR(
      kImplTag, "Expected Key size is: " << expectedKeyLength << " and expected IV size is: " << expectedIVLength);
  m_failure = true;
  return false;
}

// A null input selects finalization, which flushes what the cryptor still holds; otherwise the
// input is processed as the next piece of the message. All four public encrypt and decrypt methods
// come through here unless a subclass overrides them.
CryptoBuffer CommonCryptoCipher::RunCryptor(bool encrypt, const CryptoBuffer* input) {
  if (m_failure) {
    TAV_LOGSTREAM_FATAL(kImplTag, "Cipher not properly initialized for " << (encrypt ? "encryption" : "decryption")
                                                                         << (input ? "" : " finalization")
                                                                         << ". Aborting");
    return CryptoBuffer();
  }
  CCCryptorRef handle = encrypt ? m_encryptorHandle : m_decryptorHandle;
  // The extra block leaves room for bytes the cryptor held back from an earlier call. With a
  // 16-byte block, 20 bytes of input get 36 bytes of space.
  CryptoBuffer space((input ? input->GetLength() : 0) + GetBlockSizeBytes());
  size_t written = 0;
  CCCryptorStatus status = input ? CCCryptorUpdate(handle, input->GetUnderlyingData(), input->GetLength(),
                                                   space.GetUnderlyingData(), space.GetLength(), &written)
                                 : CCCryptorFinal(handle, space.GetUnderlyingData(), space.GetLength(), &written);
  // A failed piece breaks the whole message, so the flag stays set and later pieces are refused.
  if (status != kCCSuccess) {
    m_failure = true;
    TAV_LOGSTREAM_ERROR(kImplTag, (encrypt ? "Encryption" : "Decryption")
                                      << " of buffer failed with status code: " << status);
    return CryptoBuffer();
  }
  // The amount written can differ from the input size. CBC encryption of a first 20-byte piece
  // writes 16 bytes and keeps 4 until more data or finalization arrives.
  return TakeWritten(space, written);
}

CryptoBuffer CommonCryptoCipher::EncryptBuffer(const CryptoBuffer& unEncryptedData) {
  return RunCryptor(true, &unEncryptedData);
}

CryptoBuffer CommonCryptoCipher::FinalizeEncryption() { return RunCryptor(true, nullptr); }

CryptoBuffer CommonCryptoCipher::DecryptBuffer(const CryptoBuffer& encryptedData) {
  return RunCryptor(false, &encryptedData);
}

CryptoBuffer CommonCryptoCipher::FinalizeDecryption() { return RunCryptor(false, nullptr); }

// Clears the failure and drops the cryptors but does not create new ones; subclasses that use
// cryptors follow this with InitCipher. The key and IV are kept.
void CommonCryptoCipher::Reset() {
  m_failure = false;
  ReleaseCryptors();
}

// ---- CBC and CTR -----------------------------------------------------------------------------

namespace {
// Creates both cryptors; returns the OR of the two statuses.
CCCryptorStatus CreatePair(CCMode mode, CCPadding padding, CCModeOptions options, const CryptoBuffer& iv,
                           const CryptoBuffer& key, CCCryptorRef* encryptor, CCCryptorRef* decryptor) {
  // The second creation is tried even if this one fails. Whichever handle was created belongs to
  // the cipher object, which releases it on Reset or destruction.
  CCCryptorStatus encStatus =
      CCCryptorCreateWithMode(kCCEncrypt, mode, kCCAlgorithmAES, padding, iv.GetUnderlyingData(),
                              key.GetUnderlyingData(), key.GetLength(), nullptr, 0, 0, options, encryptor);
  CCCryptorStatus decStatus =
      CCCryptorCreateWithMode(kCCDecrypt, mode, kCCAlgorithmAES, padding, iv.GetUnderlyingData(),
                              key.GetUnderlyingData(), key.GetLength(), nullptr, 0, 0, options, decryptor);
  // kCCSuccess is 0, so the result is zero only when both calls succeeded.
  return encStatus | decStatus;
}
}  // namespace

// What tells the two block modes apart.
template <CCMode Mode>
struct BlockModeTraits;
template <>
struct BlockModeTraits<kCCModeCBC> {
  static constexpr bool kCounterMode = false;
  // CBC works on whole blocks, so padding is needed for other lengths. PKCS7 pads full blocks too:
  // 16 bytes encrypt to 32.
  static constexpr CCPadding kPadding = ccPKCS7Padding;
  static constexpr CCModeOptions kOptions = 0;
  static constexpr const char* kTag = kCbcTag;
  static constexpr const char* kName = "CBC";
};
template <>
struct BlockModeTraits<kCCModeCTR> {
  // Makes a generated IV consist of a random nonce and a counter that starts at 1, instead of
  // being random throughout.
  static constexpr bool kCounterMode = true;
  // CTR acts as a stream cipher, so the output is as long as the input and needs no padding.
  static constexpr CCPadding kPadding = ccNoPadding;
  // The big-endian counter matches the byte order used by IncrementCTRCounter.
  static constexpr CCModeOptions kOptions = kCCModeOptionCTR_BE;
  static constexpr const char* kTag = kCtrTag;
  static constexpr const char* kName = "CTR";
};

// Generates a fresh IV, laid out as the mode's trait asks. Whoever decrypts the result needs that
// same IV.
template <CCMode Mode>
AES_BlockMode_Cipher_CommonCrypto<Mode>::AES_BlockMode_Cipher_CommonCrypto(const CryptoBuffer& key)
    : CommonCryptoCipher(key, BlockSizeBytes, BlockModeTraits<Mode>::kCounterMode) {
  InitCipher();
}
template <CCMode Mode>
AES_BlockMode_Cipher_CommonCrypto<Mode>::AES_BlockMode_Cipher_CommonCrypto(const CryptoBuffer& key,
                                                                           const CryptoBuffer& initializationVector)
    : CommonCryptoCipher(key, initializationVector) {
  // The key and IV must already be stored in the base class, because InitCipher reads both from
  // there.
  InitCipher();
}
template <CCMode Mode>
AES_BlockMode_Cipher_CommonCrypto<Mode>::AES_BlockMode_Cipher_CommonCrypto(CryptoBuffer&& key,
                                                                           CryptoBuffer&& initializationVector)
    : CommonCryptoCipher(std::move(key), std::move(initializationVector)) {
  InitCipher();
}

template <CCMode Mode>
void AES_BlockMode_Cipher_CommonCrypto<Mode>::InitCipher() {
  // The length check has to come before creation: CommonCrypto takes the IV as a bare pointer
  // without a length, so a short one would be read past its end.
  if (m_failure || !CheckKeyAndIVLength(KeyLengthBits / 8, BlockSizeBytes)) {
    return;
  }
  using Traits = BlockModeTraits<Mode>;
  CCCryptorStatus status = CreatePair(Mode, Traits::kPadding, Traits::kOptions, m_initializationVector, m_key,
                                      &m_encryptorHandle, &m_decryptorHandle);
  if (status != kCCSuccess) {
    m_failure = true;
    TAV_LOGSTREAM_ERROR(Traits::kTag,
                        "Error while initializing AES 256 " << Traits::kName << " decryptor. Status code: " << status);
  }
}

template <CCMode Mode>
void AES_BlockMode_Cipher_CommonCrypto<Mode>::Reset() {
  // The old cryptors must be released before InitCipher overwrites the handles, or they would
  // leak. The new pair starts again from the same key and IV.
  CommonCryptoCipher::Reset();
  InitCipher();
}

// The template members are defined in this source file, so these instantiations are what other
// code links against. Another mode would need its own traits and its own line here.
template class AES_BlockMode_Cipher_CommonCrypto<kCCModeCBC>;
template class AES_BlockMode_Cipher_CommonCrypto<kCCModeCTR>;

// ---- GCM -------------------------------------------------------------------------------------

AES_GCM_Cipher_CommonCrypto::AES_GCM_Cipher_CommonCrypto(const CryptoBuffer& key)
    : CommonCryptoCipher(key, IVLengthBytes, false) {
  InitCipher();
}
AES_GCM_Cipher_CommonCrypto::AES_GCM_Cipher_CommonCrypto(const CryptoBuffer& key, const CryptoBuffer* aad)
    : CommonCryptoCipher(key, IVLengthBytes, false) {
  // A null pointer means there is no additional authenticated data.
  if (aad != nullptr) {
    m_aad = *aad;
  }
  // This has to follow the assignment above, because InitCipher feeds m_aad to both cryptors.
  InitCipher();
}
// Takes everything needed for decryption, including the tag that FinalizeDecryption will check.
// For encryption the tag passed in is replaced.
AES_GCM_Cipher_CommonCrypto::AES_GCM_Cipher_CommonCrypto(const CryptoBuffer& key,
                                                         const CryptoBuffer& initializationVector,
                                                         const CryptoBuffer& tag, const CryptoBuffer& aad)
    : CommonCryptoCipher(key, initializationVector, tag), m_aad(aad) {
  InitCipher();
}
AES_GCM_Cipher_CommonCrypto::AES_GCM_Cipher_CommonCrypto(CryptoBuffer&& key, CryptoBuffer&& initializationVector,
                                                         CryptoBuffer&& tag, CryptoBuffer&& aad)
    : CommonCryptoCipher(std::move(key), std::move(initializationVector), std::move(tag)), m_aad(std::move(aad)) {
  InitCipher();
}

void AES_GCM_Cipher_CommonCrypto::InitCipher() {
  if (m_failure || !CheckKeyAndIVLength(KeyLengthBits / 8, IVLengthBytes)) {
    return;
  }
  CCCryptorStatus status = kCCSuccess;
  CCCryptorRef* handles[2] = {&m_encryptorHandle, &m_decryptorHandle};
  const CCOperation ops[2] = {kCCEncrypt, kCCDecrypt};
  for (int i = 0; i < 2; ++i) {
    // The IV argument is null because GCM receives its IV through a separate call below.
    status |=
        CCCryptorCreateWithMode(ops[i], kCCModeGCM, kCCAlgorithmAES, ccNoPadding, nullptr, m_key.GetUnderlyingData(),
                                m_key.GetLength(), nullptr, 0, 0, kCCModeOptionCTR_BE, handles[i]);
    // The status already records the failed creation, and there is no cryptor to configure.
    if (*handles[i] == nullptr) continue;
    status |=
        CCCryptorGCMSetIV(*handles[i], m_initializationVector.GetUnderlyingData(), m_initializationVector.GetLength());
    // Additional data has to go in after the IV and before any message bytes, so it is supplied
    // here rather than with the first buffer.
    if (m_aad.GetLength() > 0) {
      status |= CCCryptorGCMAddAAD(*handles[i], m_aad.GetUnderlyingData(), m_aad.GetLength());
    }
  }
  if (status != kCCSuccess) {
    m_failure = true;
    TAV_LOGSTREAM_ERROR(kGcmTag, "Error while initializing AES 256 GCM decryptor. Status code: " << status);
  }
}

// The ciphertext has already been returned by EncryptBuffer, so finalization only computes the tag
// into m_tag. The returned buffer is empty on success as well as on failure.
CryptoBuffer AES_GCM_Cipher_CommonCrypto::FinalizeEncryption() {
  if (m_failure) {
    TAV_LOGSTREAM_FATAL(kGcmTag, "Cipher not properly initialized for encryption finalization. Aborting");
    return CryptoBuffer();
  }
  // Allocates the full tag length, since the call below writes that many bytes into it.
  m_tag = CryptoBuffer(TagLengthBytes);
  CCCryptorStatus status = CCCryptorGCMFinalize(m_encryptorHandle, m_tag.GetUnderlyingData(), TagLengthBytes);
  if (status != kCCSuccess) {
    m_failure = true;
    TAV_LOGSTREAM_ERROR(kGcmTag, "Encryption of buffer failed to get tag with status code: " << status);
  }
  return CryptoBuffer();
}

// Plaintext returned by DecryptBuffer is not yet authenticated. Callers must finalize and check
// the failure state before relying on it, because the empty return value says nothing about the
// outcome.
CryptoBuffer AES_GCM_Cipher_CommonCrypto::FinalizeDecryption() {
  if (m_failure) {
    TAV_LOGSTREAM_FATAL(kGcmTag, "Cipher not properly initialized for decryption finalization. Aborting");
    return CryptoBuffer();
  }
  if (m_tag.GetLength() != TagLengthBytes) {
    // Only a full-length tag authenticates; anything else (a truncated cache file) is refused.
    m_failure = true;
    TAV_LOGSTREAM_ERROR(kGcmTag, "Decryption of buffer failed to verify tag with status code: " << kCCParamError);
    return CryptoBuffer();
  }
  // For a decryptor this call compares the supplied tag with the computed one instead of writing
  // it, so a mismatch arrives as an error status.
  CCCryptorStatus status = CCCryptorGCMFinalize(m_decryptorHandle, m_tag.GetUnderlyingData(), TagLengthBytes);
  if (status != kCCSuccess) {
    m_failure = true;
    TAV_LOGSTREAM_ERROR(kGcmTag, "Decryption of buffer failed to verify tag with status code: " << status);
  }
  return CryptoBuffer();
}

void AES_GCM_Cipher_CommonCrypto::Reset() {
  // Neither m_aad nor m_tag is cleared. The new cryptors receive the same additional data, and a
  // tag computed earlier remains available for verification.
  CommonCryptoCipher::Reset();
  InitCipher();
}

// ---- Key wrap --------------------------------------------------------------------------------

AES_KeyWrap_Cipher_CommonCrypto::AES_KeyWrap_Cipher_CommonCrypto(const CryptoBuffer& key)
    : CommonCryptoCipher(key, 0, false) {}

// Only collects input and returns nothing, because key wrap processes the whole key at once.
// Pieces may arrive over several calls and are joined in call order.
CryptoBuffer AES_KeyWrap_Cipher_CommonCrypto::EncryptBuffer(const CryptoBuffer& unEncryptedData) {
  if (!m_failure) {
    m_workingKeyBuffer = CryptoBuffer({&m_workingKeyBuffer, const_cast<CryptoBuffer*>(&unEncryptedData)});
  }
  return CryptoBuffer();
}

CryptoBuffer AES_KeyWrap_Cipher_CommonCrypto::DecryptBuffer(const CryptoBuffer& encryptedData) {
  // Collecting is the same in both directions; the finalize method that is called decides between
  // wrapping and unwrapping.
  return EncryptBuffer(encryptedData);
}

CryptoBuffer AES_KeyWrap_Cipher_CommonCrypto::FinalizeEncryption() {
  if (m_failure) {
    TAV_LOGSTREAM_FATAL(kKeyWrapTag, "Cipher not properly initialized for encryption finalization. Aborting");
    return CryptoBuffer();
  }
  // Having nothing to wrap counts as a failure, so the empty result is accompanied by a set flag.
  if (m_workingKeyBuffer.GetLength() == 0) {
    m_failure = true;
    return CryptoBuffer();
  }
  // RFC 3394 output is 8 bytes longer than its input: a 32-byte key wraps to 40. The buffer is
  // returned at its allocated size, so the block size has to equal that overhead.
  size_t outputLength = m_workingKeyBuffer.GetLength() + GetBlockSizeBytes();
  CryptoBuffer output(outputLength);
  // The collected input stays in place afterwards, so Reset must be called before another key is
  // processed.
  int status = CCSymmetricKeyWrap(kCCWRAPAES, CCrfc3394_iv, CCrfc3394_ivLen, m_key.GetUnderlyingData(),
                                  m_key.GetLength(), m_workingKeyBuffer.GetUnderlyingData(),
                                  m_workingKeyBuffer.GetLength(), output.GetUnderlyingData(), &outputLength);
  if (status != kCCSuccess) {
    m_failure = true;
    TAV_LOGSTREAM_ERROR(kKeyWrapTag, "Key wrap failed with status code " << status);
    return CryptoBuffer();
  }
  return output;
}

CryptoBuffer AES_KeyWrap_Cipher_CommonCrypto::FinalizeDecryption() {
  if (m_failure) {
    TAV_LOGSTREAM_FATAL(kKeyWrapTag, "Cipher not properly initialized for decryption finalization. Aborting");
    return CryptoBuffer();
  }
  if (m_workingKeyBuffer.GetLength() == 0) {
    m_failure = true;
    return CryptoBuffer();
  }
  // Without this check the subtraction below would wrap around to a huge unsigned length.
  if (m_workingKeyBuffer.GetLength() < GetBlockSizeBytes()) {
    m_failure = true;
    TAV_LOGSTREAM_ERROR(kKeyWrapTag, "Key unwrap failed with status code " << kCCParamError);
    return CryptoBuffer();
  }
  // Removes the overhead added by wrapping: with an 8-byte block, 40 bytes unwrap to 32.
  size_t outputLength = m_workingKeyBuffer.GetLength() - GetBlockSizeBytes();
  CryptoBuffer output(outputLength);
  int status = CCSymmetricKeyUnwrap(kCCWRAPAES, CCrfc3394_iv, CCrfc3394_ivLen, m_key.GetUnderlyingData(),
                                    m_key.GetLength(), m_workingKeyBuffer.GetUnderlyingData(),
                                    m_workingKeyBuffer.GetLength(), output.GetUnderlyingData(), &outputLength);
  // Unwrapping verifies the RFC 3394 integrity value, so a wrong key or altered data ends up here
  // and the output is withheld.
  if (status != kCCSuccess) {
    m_failure = true;
    TAV_LOGSTREAM_ERROR(kKeyWrapTag, "Key unwrap failed with status code " << status);
    return CryptoBuffer();
  }
  return output;
}

void AES_KeyWrap_Cipher_CommonCrypto::Reset() {
  // No InitCipher follows, because key wrap uses one-shot calls and has no cryptors to rebuild.
  CommonCryptoCipher::Reset();
  // The buffer can hold raw key material, so it is zeroed before being replaced.
  m_workingKeyBuffer.Zero();
  m_workingKeyBuffer = CryptoBuffer();
}

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

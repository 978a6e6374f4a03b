// Symmetric ciphers behind standard streams: a read-side buffer that pulls from a source stream
// and hands out the cipher's output, and a write-side buffer that passes what is written through
// the cipher into a destination stream. A stream finalises its buffer when destroyed, so the last
// block (and a GCM tag) is always produced. One thread at a time; the cipher is shared, not owned.
#pragma once

#include <cstdint>
#include <iostream>
#include <streambuf>

#include <tav/core/utils/crypto/cipher.h>

namespace Tav {
namespace Utils {
namespace Crypto {

enum class CipherMode { Encrypt = 0, Decrypt = 1 };

class CryptoBuf : public std::streambuf {
 public:
  CryptoBuf() = default;
  ~CryptoBuf() override = default;
  CryptoBuf(const CryptoBuf&) = delete;
  CryptoBuf& operator=(const CryptoBuf&) = delete;
  virtual void Finalize() = 0;
};

class SymmetricCryptoBufSrc : public CryptoBuf {
 public:
  SymmetricCryptoBufSrc(std::istream& stream, SymmetricCipher& cipher, CipherMode cipherMode,
                        size_t bufferSize = DEFAULT_BUF_SIZE);
  ~SymmetricCryptoBufSrc() override { FinalizeCipher(); }
  void Finalize() override { FinalizeCipher(); }

  static const size_t DEFAULT_BUF_SIZE = 1024;
  static const size_t PUT_BACK_SIZE = 1;

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  int_type underflow() override;

 private:
  off_type ComputeAbsSeekPosition(off_type off, std::ios_base::seekdir dir, std::fpos<std::mbstate_t> curPos);
  void FinalizeCipher();
  void ResetToEmpty();
  CryptoBuffer Transform(const CryptoBuffer& input);

  CryptoBuffer m_isBuf;
  SymmetricCipher& m_cipher;
  std::istream& m_stream;
  CipherMode m_cipherMode;
  bool m_isFinalized;
  size_t m_bufferSize;
  size_t m_putBack;
};

class SymmetricCryptoBufSink : public CryptoBuf {
 public:
  SymmetricCryptoBufSink(std::ostream& stream, SymmetricCipher& cipher, CipherMode cipherMode,
                         size_t bufferSize = SymmetricCryptoBufSrc::DEFAULT_BUF_SIZE, int16_t blockOffset = 0);
  ~SymmetricCryptoBufSink() override;
  void FinalizeCiphersAndFlushSink();
  void Finalize() override { FinalizeCiphersAndFlushSink(); }

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;

 private:
  bool writeOutput(bool finalize);

  CryptoBuffer m_osBuf;
  SymmetricCipher& m_cipher;
  std::ostream& m_stream;
  CipherMode m_cipherMode;
  bool m_isFinalized;
  int16_t m_blockOffset;
};

class SymmetricCryptoStream : public std::iostream {
 public:
  SymmetricCryptoStream(std::istream& src, CipherMode mode, SymmetricCipher& cipher,
                        size_t bufLen = SymmetricCryptoBufSrc::DEFAULT_BUF_SIZE);
  SymmetricCryptoStream(std::ostream& sink, CipherMode mode, SymmetricCipher& cipher,
                        size_t bufLen = SymmetricCryptoBufSrc::DEFAULT_BUF_SIZE, int16_t blockOffset = 0);
  explicit SymmetricCryptoStream(SymmetricCryptoBufSrc& bufSrc);
  explicit SymmetricCryptoStream(SymmetricCryptoBufSink& bufSink);
  ~SymmetricCryptoStream() override;
  SymmetricCryptoStream(const SymmetricCryptoStream&) = delete;
  SymmetricCryptoStream& operator=(const SymmetricCryptoStream&) = delete;

  void Finalize();

 private:
  CryptoBuf* m_cryptoBuf;
  bool m_hasOwnership;
};

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

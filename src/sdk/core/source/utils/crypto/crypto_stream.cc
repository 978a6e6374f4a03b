/*
 * Runs data through a symmetric cipher behind the standard stream interface. On the reading side,
 * underflow pulls a chunk from the wrapped input stream, transforms it and exposes the result; on
 * the writing side, characters collect in a buffer that writeOutput transforms and passes to the
 * wrapped output stream. Both sides finalize the cipher once and remember it in m_isFinalized. The
 * wrapped streams are held by reference, so they must outlive the buffers, above all the sink,
 * whose destructor may still write.
 */
#include <tav/core/utils/crypto/crypto_stream.h>

#include <algorithm>
#include <cstring>

#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {
namespace Utils {
namespace Crypto {

namespace {
const char kTag[] = "Tav::Utils::Crypto::SymmetricCryptoStream";
}

// ---- Source ----------------------------------------------------------------------------------

SymmetricCryptoBufSrc::SymmetricCryptoBufSrc(std::istream& stream, SymmetricCipher& cipher, CipherMode cipherMode,
                                             size_t bufferSize)
    : m_isBuf(PUT_BACK_SIZE),
      m_cipher(cipher),
      m_stream(stream),
      m_cipherMode(cipherMode),
      m_isFinalized(false),
      m_bufferSize(bufferSize),
      m_putBack(PUT_BACK_SIZE) {
  ResetToEmpty();
}

// All three pointers sit at the end of the buffer, so nothing is readable or can be put back, and
// the next read has to go through underflow.
void SymmetricCryptoBufSrc::ResetToEmpty() {
  char* end = reinterpret_cast<char*>(m_isBuf.GetUnderlyingData() + m_isBuf.GetLength());
  setg(end, end, end);
}

CryptoBuffer SymmetricCryptoBufSrc::Transform(const CryptoBuffer& input) {
  return m_cipherMode == CipherMode::Encrypt ? m_cipher.EncryptBuffer(input) : m_cipher.DecryptBuffer(input);
}

// Refills the read area with transformed bytes. End of file is reported once the cipher has been
// finalized and its last output consumed, or when the cipher fails without yielding anything.
SymmetricCryptoBufSrc::int_type SymmetricCryptoBufSrc::underflow() {
  if (!m_cipher) {
    return traits_type::eof();
  }
  if (m_isFinalized && gptr() >= egptr()) {
    return traits_type::eof();
  }
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  unsigned char putBackArea[PUT_BACK_SIZE] = {0};
  char* start = reinterpret_cast<char*>(m_isBuf.GetUnderlyingData());
  // eback() is at the buffer's start only after an earlier fill. In that case the last byte
  // already read is carried over, so that it can still be put back after the refill.
  if (eback() == start && egptr() > eback()) {
    putBackArea[0] = static_cast<unsigned char>(*(egptr() - 1));
  }

  CryptoBuffer produced;
  // One read may yield nothing: a block cipher such as AES-CBC holds back 5 input bytes until a
  // block of 16 is full. The loop goes on until there is output, because returning with an empty
  // read area would look like the end of the data.
  while (produced.GetLength() == 0) {
    if (m_isFinalized) {
      return traits_type::eof();
    }
    CryptoBuffer chunk(m_bufferSize);
    m_stream.read(reinterpret_cast<char*>(chunk.GetUnderlyingData()), static_cast<std::streamsize>(m_bufferSize));
    const size_t got = static_cast<size_t>(m_stream.gcount());
    if (got > 0) {
      produced = Transform(CryptoBuffer(chunk.GetUnderlyingData(), got));
    } else {
      // A read of zero bytes means the source is used up, so the cipher now releases what it held
      // back, such as a padded last block.
      produced = m_cipherMode == CipherMode::Encrypt ? m_cipher.FinalizeEncryption() : m_cipher.FinalizeDecryption();
      m_isFinalized = true;
    }
    // Output that came along with a failure is still handed on; the next call then stops at the
    // cipher check at the top.
    if (!m_cipher && produced.GetLength() == 0) {
      return traits_type::eof();
    }
  }

  CryptoBuffer putBack(putBackArea, PUT_BACK_SIZE);
  // The old contents may be plaintext, so they are wiped before the buffer is replaced, as is the
  // temporary below.
  m_isBuf.Zero();
  m_isBuf = CryptoBuffer({&putBack, &produced});
  produced.Zero();
  start = reinterpret_cast<char*>(m_isBuf.GetUnderlyingData());
  setg(start, start + m_putBack, start + m_isBuf.GetLength());
  return traits_type::to_int_type(*gptr());
}

SymmetricCryptoBufSrc::off_type SymmetricCryptoBufSrc::ComputeAbsSeekPosition(off_type off, std::ios_base::seekdir dir,
                                                                              std::fpos<std::mbstate_t> curPos) {
  if (dir == std::ios_base::beg) {
    return off;
  }
  if (dir == std::ios_base::cur) {
    return off + off_type(m_stream.tellg());
  }
  if (dir == std::ios_base::end) {
    m_stream.seekg(0, std::ios_base::end);
    const off_type end = off_type(m_stream.tellg());
    m_stream.seekg(curPos);
    return end - off;
  }
  return -1;
}

// Moves the read position by running the cipher up to the target, since a byte's output can depend
// on everything before it. A target further back therefore restarts from the beginning, and its
// cost grows with the target. Only input seeks are accepted; failure is reported as position -1.
SymmetricCryptoBufSrc::pos_type SymmetricCryptoBufSrc::seekoff(off_type off, std::ios_base::seekdir dir,
                                                               std::ios_base::openmode which) {
  if (which != std::ios_base::in) {
    return pos_type(off_type(-1));
  }
  std::fpos<std::mbstate_t> current = m_stream.tellg();
  // tellg gives -1 on a failed stream, which is the state left by reading past the end. Clearing
  // the flags and going to the end yields a usable position.
  if (off_type(current) == -1) {
    m_stream.clear();
    m_stream.seekg(0, std::ios_base::end);
    current = m_stream.tellg();
  }
  const off_type target = ComputeAbsSeekPosition(off, dir, current);
  off_type position = off_type(current);
  if (target == position) {
    return pos_type(position);
  }
  // The unsigned comparison keeps a negative target from causing a rewind: -1 turns into the
  // largest value, the loop below does not run, and the call ends in the failure return.
  if (static_cast<uint64_t>(target) < static_cast<uint64_t>(position)) {
    // Cipher, source and counter go back together; if one kept its old state, the output would no
    // longer match the position.
    m_cipher.Reset();
    m_stream.clear();
    m_stream.seekg(0);
    m_isFinalized = false;
    position = 0;
  }

  // Only the newest output is kept, because the target lies inside it or at its end. Older pieces
  // are wiped as they are replaced.
  CryptoBuffer lastOutput;
  while (m_cipher && position < target && !m_isFinalized) {
    const size_t want = static_cast<size_t>(std::min<off_type>(target - position, static_cast<off_type>(m_bufferSize)));
    CryptoBuffer chunk(want);
    size_t got = 0;
    // A source that has already failed counts as used up, which leads to finalizing the cipher.
    if (!(m_stream.rdstate() & (std::ios_base::badbit | std::ios_base::failbit))) {
      m_stream.read(reinterpret_cast<char*>(chunk.GetUnderlyingData()), static_cast<std::streamsize>(want));
      got = static_cast<size_t>(m_stream.gcount());
    }
    CryptoBuffer output;
    if (got > 0) {
      output = Transform(CryptoBuffer(chunk.GetUnderlyingData(), got));
    } else {
      output = m_cipherMode == CipherMode::Encrypt ? m_cipher.FinalizeEncryption() : m_cipher.FinalizeDecryption();
      m_isFinalized = true;
    }
    position += static_cast<off_type>(output.GetLength());
    lastOutput.Zero();
    lastOutput = std::move(output);
  }

  if (lastOutput.GetLength() > 0 && m_cipher) {
    // The last piece can run past the target. With target 100, position 112 and a last output of
    // 16 bytes, the overshoot is 12, so reading resumes 4 bytes into that output, at 96 + 4 = 100.
    const off_type overshoot = position > target ? position - target : 0;
    CryptoBuffer putBack(m_putBack);
    putBack.Zero();
    m_isBuf.Zero();
    m_isBuf = CryptoBuffer({&putBack, &lastOutput});
    lastOutput.Zero();
    char* start = reinterpret_cast<char*>(m_isBuf.GetUnderlyingData());
    const size_t next = m_putBack + (m_isBuf.GetLength() - m_putBack - static_cast<size_t>(overshoot));
    setg(start, start + next, start + m_isBuf.GetLength());
    return pos_type(target);
  }
  // For the start no output has to be produced: an empty read area makes the next read begin with
  // the first chunk.
  if (target == 0) {
    m_isBuf.Zero();
    m_isBuf = CryptoBuffer(PUT_BACK_SIZE);
    ResetToEmpty();
    return pos_type(0);
  }
  return pos_type(off_type(-1));
}

SymmetricCryptoBufSrc::pos_type SymmetricCryptoBufSrc::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

// Ends the cipher without delivering its last output, which is wiped. A second call does nothing.
void SymmetricCryptoBufSrc::FinalizeCipher() {
  if (m_cipher && !m_isFinalized) {
    CryptoBuffer discarded =
        m_cipherMode == CipherMode::Encrypt ? m_cipher.FinalizeEncryption() : m_cipher.FinalizeDecryption();
    discarded.Zero();
    m_isFinalized = true;
  }
}

// ---- Sink ------------------------------------------------------------------------------------

SymmetricCryptoBufSink::SymmetricCryptoBufSink(std::ostream& stream, SymmetricCipher& cipher, CipherMode cipherMode,
                                               size_t bufferSize, int16_t blockOffset)
    : m_osBuf(bufferSize > 0 ? bufferSize : 1),
      m_cipher(cipher),
      m_stream(stream),
      m_cipherMode(cipherMode),
      m_isFinalized(false),
      m_blockOffset(blockOffset) {
  char* start = reinterpret_cast<char*>(m_osBuf.GetUnderlyingData());
  // The put area ends one byte early, leaving overflow room to store the character it is given. A
  // buffer of 1024 takes 1023 characters directly and the 1024th through overflow; a buffer of 1
  // sends each character there.
  setp(start, start + m_osBuf.GetLength() - 1);
}

SymmetricCryptoBufSink::~SymmetricCryptoBufSink() { FinalizeCiphersAndFlushSink(); }

void SymmetricCryptoBufSink::FinalizeCiphersAndFlushSink() {
  if (m_cipher && !m_isFinalized) {
    writeOutput(true);
  }
}

// Transforms the pending characters, adds the cipher's final output if asked, and writes the
// result. Returns false after finalization or when the cipher has failed.
bool SymmetricCryptoBufSink::writeOutput(bool finalize) {
  if (m_isFinalized) {
    return false;
  }
  CryptoBuffer output;
  if (pptr() > pbase()) {
    CryptoBuffer pending(reinterpret_cast<unsigned char*>(pbase()), static_cast<size_t>(pptr() - pbase()));
    output = m_cipherMode == CipherMode::Encrypt ? m_cipher.EncryptBuffer(pending) : m_cipher.DecryptBuffer(pending);
    pending.Zero();
    char* start = reinterpret_cast<char*>(m_osBuf.GetUnderlyingData());
    // The pending bytes now belong to the cipher, so the put area is emptied before anything can
    // fail; otherwise they could be transformed twice.
    setp(start, start + m_osBuf.GetLength() - 1);
  }
  if (finalize) {
    CryptoBuffer last =
        m_cipherMode == CipherMode::Encrypt ? m_cipher.FinalizeEncryption() : m_cipher.FinalizeDecryption();
    // The final output must follow the output of the pending bytes, so the two are joined in that
    // order.
    if (output.GetLength() > 0) {
      CryptoBuffer joined({&output, &last});
      output.Zero();
      output = std::move(joined);
    } else {
      output = std::move(last);
    }
    last.Zero();
    m_isFinalized = true;
  }
  // On a cipher failure, a failed authentication check included, this output is wiped instead of
  // written. Pieces written by earlier calls are already in the sink.
  if (!m_cipher) {
    output.Zero();
    return false;
  }
  if (output.GetLength() > 0) {
    off_type position = -1;
    if (!(m_stream.rdstate() & (std::ios_base::badbit | std::ios_base::failbit)) && m_stream.rdbuf() != nullptr) {
      position = off_type(m_stream.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::out));
    }
    // Drops the first m_blockOffset bytes of output, for a start in the middle of a block. With
    // offset 5 and a sink at position 0, a 16-byte output is written from its sixth byte on, 11
    // bytes in all. A 3-byte output is dropped whole and leaves an offset of 2 for the next one.
    const size_t skip = position <= m_blockOffset ? static_cast<size_t>(std::max<int16_t>(m_blockOffset, 0)) : 0;
    if (output.GetLength() > skip) {
      m_stream.write(reinterpret_cast<const char*>(output.GetUnderlyingData()) + skip,
                     static_cast<std::streamsize>(output.GetLength() - skip));
      m_blockOffset = 0;
    } else {
      m_blockOffset = static_cast<int16_t>(m_blockOffset - static_cast<int16_t>(output.GetLength()));
    }
    output.Zero();
  }
  return true;
}

// Called when the put area is full, or with eof to finalize the cipher, after which further
// characters are refused.
SymmetricCryptoBufSink::int_type SymmetricCryptoBufSink::overflow(int_type ch) {
  if (!m_cipher || (m_stream.rdstate() & (std::ios_base::badbit | std::ios_base::failbit))) {
    return traits_type::eof();
  }
  const bool finalize = traits_type::eq_int_type(ch, traits_type::eof());
  if (!finalize) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return writeOutput(finalize) ? ch : traits_type::eof();
}

// Passes pending characters through the cipher without finalizing it, so a block cipher may keep
// an incomplete block back. The wrapped stream itself is not flushed.
int SymmetricCryptoBufSink::sync() {
  if (!m_cipher || (m_stream.rdstate() & (std::ios_base::badbit | std::ios_base::failbit))) {
    return -1;
  }
  return writeOutput(false) ? 0 : -1;
}

// ---- Stream ----------------------------------------------------------------------------------

SymmetricCryptoStream::SymmetricCryptoStream(std::istream& src, CipherMode mode, SymmetricCipher& cipher, size_t bufLen)
    : std::iostream(nullptr),
      m_cryptoBuf(Tav::New<SymmetricCryptoBufSrc>(kTag, src, cipher, mode, bufLen)),
      m_hasOwnership(true) {
  // The base class starts with a null buffer because m_cryptoBuf does not exist yet, which sets
  // badbit. Setting the real buffer here also clears that state.
  rdbuf(m_cryptoBuf);
}

SymmetricCryptoStream::SymmetricCryptoStream(std::ostream& sink, CipherMode mode, SymmetricCipher& cipher,
                                             size_t bufLen, int16_t blockOffset)
    : std::iostream(nullptr),
      m_cryptoBuf(Tav::New<SymmetricCryptoBufSink>(kTag, sink, cipher, mode, bufLen, blockOffset)),
      m_hasOwnership(true) {
  rdbuf(m_cryptoBuf);
}

// Borrows the caller's buffer, which has to outlive this stream: the destructor still finalizes it
// but does not delete it.
SymmetricCryptoStream::SymmetricCryptoStream(SymmetricCryptoBufSrc& bufSrc)
    : std::iostream(nullptr), m_cryptoBuf(&bufSrc), m_hasOwnership(false) {
  rdbuf(m_cryptoBuf);
}

SymmetricCryptoStream::SymmetricCryptoStream(SymmetricCryptoBufSink& bufSink)
    : std::iostream(nullptr), m_cryptoBuf(&bufSink), m_hasOwnership(false) {
  rdbuf(m_cryptoBuf);
}

SymmetricCryptoStream::~SymmetricCryptoStream() {
  // Has to come before the delete, while the buffer still exists.
  Finalize();
  if (m_hasOwnership && m_cryptoBuf != nullptr) {
    Tav::Delete(m_cryptoBuf);
    m_cryptoBuf = nullptr;
  }
}

void SymmetricCryptoStream::Finalize() {
  if (m_cryptoBuf != nullptr) {
    m_cryptoBuf->Finalize();
  }
}

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

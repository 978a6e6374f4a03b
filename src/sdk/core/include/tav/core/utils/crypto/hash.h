// Digest interfaces. Every result is a success outcome holding the digest bytes.
//
// Calculate digests a whole input without touching the running state and may be called from
// several threads at once on one object; Update/GetHash drive a running digest, one thread at a
// time.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>

#include <tav/core/utils/array.h>
#include <tav/core/utils/outcome.h>

namespace Tav {
namespace Utils {
namespace Crypto {

using HashResult = Outcome<ByteBuffer, bool>;

class Hash {
 public:
  virtual ~Hash() = default;
  virtual HashResult Calculate(const std::string& str) = 0;
  // Digests the whole stream from its beginning and puts the read position back.
  virtual HashResult Calculate(std::istream& stream) = 0;
  virtual void Update(unsigned char* data, size_t length) = 0;
  virtual HashResult GetHash() = 0;

  static const uint32_t INTERNAL_HASH_STREAM_BUFFER_SIZE = 8192;
};

class HMAC {
 public:
  virtual ~HMAC() = default;
  virtual HashResult Calculate(const ByteBuffer& toSign, const ByteBuffer& secret) = 0;
};

class HashFactory {
 public:
  virtual ~HashFactory() = default;
  virtual std::shared_ptr<Hash> CreateImplementation() const = 0;
  virtual void InitStaticState() {}
  virtual void CleanupStaticState() {}
};

class HMACFactory {
 public:
  virtual ~HMACFactory() = default;
  virtual std::shared_ptr<HMAC> CreateImplementation() const = 0;
  virtual void InitStaticState() {}
  virtual void CleanupStaticState() {}
};

}  // namespace Crypto
}  // namespace Utils
}  // namespace Tav

// Request-body compression: the settings a client configuration carries, and a gzip compressor
// over zlib that works through two fixed heap buffers, so its memory does not grow with the body
// (apart from the output stream). Stateless; any number of threads may use one compressor.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <tav/core/utils/outcome.h>

namespace Tav {
namespace Client {

extern const char TAV_REQUEST_COMPRESSION_LOG_TAG[];

enum class CompressionAlgorithm : int32_t { NONE = 0, GZIP = 1 };
enum class CompressionMode : int32_t { DISABLE = 0, ENABLE = 1 };

struct RequestCompressionConfig {
  CompressionMode compressionMode = CompressionMode::ENABLE;
  uint64_t minCompressionSizeBytes = 10240;
};

// "gzip" for GZIP, the empty text otherwise.
std::string GetCompressionAlgorithmId(const CompressionAlgorithm& algorithm);

using CompressionOutcome = Utils::Outcome<std::shared_ptr<std::iostream>, bool>;

class RequestCompression {
 public:
  // Size of each of the two working buffers.
  static constexpr size_t BUFFER_SIZE = 263144;
  // Reads `input` from its start to its end and answers a new stream holding its gzip form;
  // any failure answers no stream (error value false) and logs why.
  CompressionOutcome compress(std::shared_ptr<std::iostream> input, const CompressionAlgorithm& algorithm) const;
  // The inverse; input that is not complete gzip data fails.
  CompressionOutcome uncompress(std::shared_ptr<std::iostream> input, const CompressionAlgorithm& algorithm) const;
};

}  // namespace Client
}  // namespace Tav

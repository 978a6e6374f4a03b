/*
 * Packs request bodies into gzip and unpacks them again with zlib, reading one stream and
 * returning a new in-memory one. Both directions reject other algorithms and a null input, measure
 * and rewind the input by seeking, and then pump it through two fixed-size heap buffers. An outer
 * loop reads input and an inner loop drains whatever zlib produces from it. No state outlives a
 * call; a failure is returned as an outcome built from false, and partial output is dropped.
 */
#include <tav/core/client/request_compression.h>

#include <zlib.h>

#include <cstdlib>
#include <sstream>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Client {

const char TAV_REQUEST_COMPRESSION_LOG_TAG[] = "RequestCompression";

namespace {

// zlib compares only the first character of this string with its own version, and also checks the
// structure size passed beside it; a mismatch makes the init call fail.
const char* const kZlibVersion = "1.3.1";
// gzip wrapper, 32 KiB window.
const int kGzipWindowBits = 31;

// Two working buffers from the C heap, released on every exit.
struct Buffers {
  unsigned char* in = static_cast<unsigned char*>(std::malloc(RequestCompression::BUFFER_SIZE));
  unsigned char* out = static_cast<unsigned char*>(std::malloc(RequestCompression::BUFFER_SIZE));
  // free accepts null, so this also works when only one of the two allocations succeeded.
  ~Buffers() {
    std::free(in);
    std::free(out);
  }
};

// Needs a seekable stream. It leaves the read position at the start, so the whole body is
// processed wherever the caller had stopped reading. The result is -1 when the position cannot be
// told.
std::streamoff StreamLength(std::iostream& input) {
  input.seekg(0, std::ios_base::end);
  const std::streamoff length = input.tellg();
  input.seekg(0, std::ios_base::beg);
  return length;
}

CompressionOutcome Fail() { return CompressionOutcome(false); }

}  // namespace

std::string GetCompressionAlgorithmId(const CompressionAlgorithm& algorithm) {
  return algorithm == CompressionAlgorithm::GZIP ? "gzip" : "";
}

// On success the input has been read through and is usually left with its end and fail bits set,
// so a caller that wants to read it again must clear them first. The returned stream has only been
// written to, so its reading starts at the first compressed byte.
CompressionOutcome RequestCompression::compress(std::shared_ptr<std::iostream> input,
                                                const CompressionAlgorithm& algorithm) const {
  if (algorithm != CompressionAlgorithm::GZIP) {
    TAV_LOGSTREAM_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Compress request requested in runtime without support: "
                                                             << GetCompressionAlgorithmId(algorithm));
    return Fail();
  }
  if (!input) return Fail();
  const std::streamoff length = StreamLength(*input);
  TAV_LOGSTREAM_TRACE(TAV_REQUEST_COMPRESSION_LOG_TAG, "Compressing request of " << length << " bytes.");
  auto output = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
  Buffers buffers;
  if (buffers.in == nullptr) {
    TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Failed to allocate in buffer while compressing");
    return Fail();
  }
  if (buffers.out == nullptr) {
    TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Failed to allocate out buffer while compressing");
    return Fail();
  }
  // Zeroed, so that zlib uses its default allocation functions.
  z_stream stream{};
  if (deflateInit2_(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY, kZlibVersion,
                    static_cast<int>(sizeof(z_stream))) != Z_OK) {
    return Fail();
  }
  // Declared only after a successful init, so deflateEnd runs only on a stream that was set up. It
  // is destroyed before the z_stream and the buffers it refers to.
  struct End {
    z_stream* s;
    ~End() { deflateEnd(s); }
  } end{&stream};
  // One byte more than the length is asked for, so that the last read reaches the end of the input.
  uint64_t remaining = static_cast<uint64_t>(length < 0 ? 0 : length) + 1;
  int flush = Z_NO_FLUSH;
  do {
    // For a body of 10 bytes, remaining starts at 11. If the buffer holds that much, the read asks
    // for 11, gets 10 and hits the end, which selects Z_FINISH in the same pass.
    const uint64_t ask = remaining < BUFFER_SIZE ? remaining : BUFFER_SIZE;
    input->read(reinterpret_cast<char*>(buffers.in), static_cast<std::streamsize>(ask));
    const std::streamsize got = input->gcount();
    // A short read sets the fail bit together with the end bit. Only a failure without the end bit
    // is a real read error.
    if (!*input) {
      if (!input->eof()) {
        TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Failed to read request while compressing");
        return Fail();
      }
      flush = Z_FINISH;
    }
    remaining -= ask;
    stream.next_in = buffers.in;
    stream.avail_in = static_cast<uInt>(got);
    // A full output buffer means zlib may hold more, so deflate runs again with an empty buffer.
    // Leaving the loop earlier would let the next read overwrite input that is not yet consumed.
    do {
      stream.next_out = buffers.out;
      stream.avail_out = static_cast<uInt>(BUFFER_SIZE);
      deflate(&stream, flush);
      const size_t produced = BUFFER_SIZE - stream.avail_out;
      if (!output->write(reinterpret_cast<const char*>(buffers.out), static_cast<std::streamsize>(produced))) {
        TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Compressed request failed to write to output stream");
        return Fail();
      }
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH && remaining > 0);
  if (flush != Z_FINISH) {
    // The stream held more than it reported: finish what was read.
    stream.avail_in = 0;
    do {
      stream.next_out = buffers.out;
      stream.avail_out = static_cast<uInt>(BUFFER_SIZE);
      deflate(&stream, Z_FINISH);
      output->write(reinterpret_cast<const char*>(buffers.out),
                    static_cast<std::streamsize>(BUFFER_SIZE - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  TAV_LOGSTREAM_TRACE(TAV_REQUEST_COMPRESSION_LOG_TAG, "Compressed request to: " << stream.total_out << " bytes");
  return CompressionOutcome(std::shared_ptr<std::iostream>(output));
}

// Succeeds only once zlib reports the end of the gzip data; input that stops earlier is an error
// even if some of it was already unpacked.
CompressionOutcome RequestCompression::uncompress(std::shared_ptr<std::iostream> input,
                                                  const CompressionAlgorithm& algorithm) const {
  if (algorithm != CompressionAlgorithm::GZIP) {
    TAV_LOGSTREAM_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Uncompress request requested in runtime without support: "
                                                             << GetCompressionAlgorithmId(algorithm));
    return Fail();
  }
  if (!input) return Fail();
  const std::streamoff length = StreamLength(*input);
  TAV_LOGSTREAM_TRACE(TAV_REQUEST_COMPRESSION_LOG_TAG, "Uncompressing request of " << length << " bytes.");
  auto output = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
  Buffers buffers;
  if (buffers.in == nullptr) {
    TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Failed to allocate in buffer while uncompressing");
    return Fail();
  }
  if (buffers.out == nullptr) {
    TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Failed to allocate out buffer while uncompressing");
    return Fail();
  }
  z_stream stream{};
  if (inflateInit2_(&stream, kGzipWindowBits, kZlibVersion, static_cast<int>(sizeof(z_stream))) != Z_OK) return Fail();
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};
  if (length < 0) {
    TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Failed to decompress after read input completely");
    return Fail();
  }
  const uint64_t want = static_cast<uint64_t>(length) + 1;
  // The extra byte keeps the request above zero for an empty body, which then reads nothing and
  // fails below. The size stays the same for each read, since the loop ends on zlib's result and
  // not on a byte count.
  const uint64_t ask = want < BUFFER_SIZE ? want : BUFFER_SIZE;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    input->read(reinterpret_cast<char*>(buffers.in), static_cast<std::streamsize>(ask));
    const std::streamsize got = input->gcount();
    // Reading again after the end gives a count of zero with the end bit still set, so truncated
    // data passes this check and is caught by the next one.
    if (!*input && !input->eof()) {
      TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Failed to read request while uncompressing");
      return Fail();
    }
    if (got == 0) {
      // The input ended before the end of the compressed data.
      TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Failed to decompress after read input completely");
      return Fail();
    }
    stream.next_in = buffers.in;
    stream.avail_in = static_cast<uInt>(got);
    do {
      stream.next_out = buffers.out;
      stream.avail_out = static_cast<uInt>(BUFFER_SIZE);
      // Z_BUF_ERROR falls to the default case: it only means that no progress was possible, for
      // instance when the previous call filled the output exactly and used up the input. The loop
      // then goes on to read more.
      result = inflate(&stream, Z_NO_FLUSH);
      switch (result) {
        case Z_MEM_ERROR:
          TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Compressed request failed to inflate with code: Z_MEM_ERROR");
          return Fail();
        case Z_DATA_ERROR:
          TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG,
                        "Compressed request failed to inflate with code: Z_DATA_ERROR");
          return Fail();
        // The z_stream is given no preset dictionary, so data that asks for one cannot be
        // unpacked.
        case Z_NEED_DICT:
          TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Compressed request failed to inflate with code: Z_NEED_DICT");
          return Fail();
        default: break;
      }
      const size_t produced = BUFFER_SIZE - stream.avail_out;
      if (!output->write(reinterpret_cast<const char*>(buffers.out), static_cast<std::streamsize>(produced))) {
        TAV_LOG_ERROR(TAV_REQUEST_COMPRESSION_LOG_TAG, "Uncompressed request failed to write to output stream");
        return Fail();
      }
    } while (stream.avail_out == 0 && result != Z_STREAM_END);
  }
  TAV_LOGSTREAM_TRACE(TAV_REQUEST_COMPRESSION_LOG_TAG, "Decompressed request to: " << stream.total_out << " bytes");
  return CompressionOutcome(std::shared_ptr<std::iostream>(output));
}

}  // namespace Client
}  // namespace Tav

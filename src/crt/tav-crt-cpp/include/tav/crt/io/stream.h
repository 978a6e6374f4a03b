#pragma once
/*
 * Input streams as classes: an abstract InputStream whose embedded runtime stream can be handed to the
 * runtime (HTTP bodies, request signing), and a StdIOStreamInputStream over a standard input stream.
 *
 * The object must be owned by a std::shared_ptr before the runtime acquires its stream; it then lives
 * while either shared pointers or runtime references exist. An operation that answers false always
 * reaches the runtime with an error code set: the implementation's own, else TAV_IO_STREAM_SEEK_FAILED
 * or TAV_IO_STREAM_READ_FAILED.
 *
 * Thread-safety: one reader at a time; the reference counting is thread-safe.
 */
#include <tav/crt/ref_counted.h>
#include <tav/crt/types.h>
#include <tav/io/stream.h>

#include <istream>
#include <memory>

namespace Tav {
namespace Crt {
namespace Io {

using StreamStatus = tav_stream_status;

enum class StreamSeekBasis { Begin = TAV_STREAM_SEEK_BEGIN, End = TAV_STREAM_SEEK_END };

class InputStream : public std::enable_shared_from_this<InputStream>, public RefCounted<InputStream> {
  public:
    virtual ~InputStream();
    InputStream(const InputStream &) = delete;
    InputStream &operator=(const InputStream &) = delete;

    virtual bool IsValid() const noexcept = 0;

    /* The runtime stream embedded in this object. */
    tav_input_stream *GetUnderlyingStream() noexcept { return &m_underlyingStream; }

    bool Read(ByteBuf &dest) { return tav_input_stream_read(&m_underlyingStream, &dest) == 0; }
    bool Seek(int64_t offset, StreamSeekBasis seekBasis) {
        return tav_input_stream_seek(&m_underlyingStream, offset, static_cast<tav_stream_seek_basis>(seekBasis)) == 0;
    }
    bool GetStatus(StreamStatus &status) { return tav_input_stream_get_status(&m_underlyingStream, &status) == 0; }
    bool GetLength(int64_t &length) { return tav_input_stream_get_length(&m_underlyingStream, &length) == 0; }

  protected:
    explicit InputStream(Allocator *allocator = ApiAllocator());

    /* Reads into the free part of the buffer, adding what it read to the buffer's length. */
    virtual bool ReadImpl(ByteBuf &buffer) noexcept = 0;
    virtual StreamStatus GetStatusImpl() const noexcept = 0;
    /* Negative when the length cannot be told. */
    virtual int64_t GetLengthImpl() const noexcept = 0;
    virtual bool SeekImpl(int64_t offset, StreamSeekBasis seekBasis) noexcept = 0;

    Allocator *m_allocator;
    tav_input_stream m_underlyingStream;

  private:
    static int s_Seek(tav_input_stream *stream, int64_t offset, tav_stream_seek_basis basis);
    static int s_Read(tav_input_stream *stream, tav_byte_buf *dest);
    static int s_GetStatus(tav_input_stream *stream, tav_stream_status *status);
    static int s_GetLength(tav_input_stream *stream, int64_t *length);
    static void s_Acquire(tav_input_stream *stream);
    static void s_Release(tav_input_stream *stream);

    static const tav_input_stream_vtable s_vtable;
};

/* An input stream over a standard input stream. */
class StdIOStreamInputStream : public InputStream {
  public:
    StdIOStreamInputStream(std::shared_ptr<std::istream> stream, Allocator *allocator = ApiAllocator()) noexcept;

    bool IsValid() const noexcept override;

  protected:
    bool ReadImpl(ByteBuf &buffer) noexcept override;
    StreamStatus GetStatusImpl() const noexcept override;
    int64_t GetLengthImpl() const noexcept override;
    /* Clears the stream's state flags first (a stream read to its end can be read again). A basis other
     * than Begin or End fails with TAV_ERROR_INVALID_ARGUMENT; a seek the stream refuses fails with
     * TAV_IO_STREAM_SEEK_FAILED. */
    bool SeekImpl(int64_t offset, StreamSeekBasis seekBasis) noexcept override;

  private:
    std::shared_ptr<std::istream> m_stream;
};

} // namespace Io
} // namespace Crt
} // namespace Tav

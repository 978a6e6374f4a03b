/*
 * Lets the C I/O library read from a C++ stream object. A C caller goes through the function table
 * to a static function, which finds the C++ object through the handle's impl pointer, calls its
 * virtual-style Impl method and turns the result into a C return code plus a raised error.
 * StdIOStreamInputStream supplies those methods on top of a std::istream, whose position and state
 * bits are shared by reading, seeking, status and length.
 */
#include <tav/crt/io/stream.h>

namespace Tav {
namespace Crt {
namespace Io {

// The initialisers are positional, so their order must match the field order of
// tav_input_stream_vtable.
const tav_input_stream_vtable InputStream::s_vtable = {
    InputStream::s_Seek,
    InputStream::s_Read,
    InputStream::s_GetStatus,
    InputStream::s_GetLength,
    InputStream::s_Acquire,
    InputStream::s_Release,
};

static InputStream *Owner(tav_input_stream *stream) {
    return static_cast<InputStream *>(stream->impl);
}

InputStream::InputStream(Allocator *allocator) : m_allocator(allocator), m_underlyingStream() {
    // The handle stores this object's raw address, so it must not be used after the object is
    // gone.
    m_underlyingStream.impl = this;
    m_underlyingStream.vtable = &s_vtable;
}

InputStream::~InputStream() = default;

// Clearing the error first keeps a code left by earlier work from being reported for this seek. If
// SeekImpl raises TAV_ERROR_INVALID_ARGUMENT, that code is passed on; if it returns false without
// raising one, TAV_IO_STREAM_SEEK_FAILED is used.
int InputStream::s_Seek(tav_input_stream *stream, int64_t offset, tav_stream_seek_basis basis) {
    tav_reset_error();
    if (Owner(stream)->SeekImpl(offset, static_cast<StreamSeekBasis>(basis))) {
        return TAV_OP_SUCCESS;
    }
    return tav_raise_error(tav_last_error() != 0 ? tav_last_error() : TAV_IO_STREAM_SEEK_FAILED);
}

int InputStream::s_Read(tav_input_stream *stream, tav_byte_buf *dest) {
    tav_reset_error();
    if (Owner(stream)->ReadImpl(*dest)) {
        return TAV_OP_SUCCESS;
    }
    return tav_raise_error(tav_last_error() != 0 ? tav_last_error() : TAV_IO_STREAM_READ_FAILED);
}

int InputStream::s_GetStatus(tav_input_stream *stream, tav_stream_status *status) {
    *status = Owner(stream)->GetStatusImpl();
    return TAV_OP_SUCCESS;
}

// A negative length is the failure signal from GetLengthImpl; in that case the caller's length is
// left unwritten.
int InputStream::s_GetLength(tav_input_stream *stream, int64_t *length) {
    int64_t value = Owner(stream)->GetLengthImpl();
    if (value < 0) {
        return tav_raise_error(TAV_IO_STREAM_READ_FAILED);
    }
    *length = value;
    return TAV_OP_SUCCESS;
}

void InputStream::s_Acquire(tav_input_stream *stream) {
    Owner(stream)->AcquireRef();
}

void InputStream::s_Release(tav_input_stream *stream) {
    Owner(stream)->ReleaseRef();
}

StdIOStreamInputStream::StdIOStreamInputStream(std::shared_ptr<std::istream> stream, Allocator *allocator) noexcept
    : InputStream(allocator), m_stream(std::move(stream)) {}

bool StdIOStreamInputStream::IsValid() const noexcept {
    return GetStatusImpl().valid;
}

// Appends after the bytes already in the buffer and never past its capacity. With capacity 10, len
// 4 and three bytes left in the stream, it asks for 6, gets 3, sets len to 7 and succeeds,
// although the istream flags the short read as a failure. The next call reads 0 bytes at end of
// stream and also succeeds, leaving len unchanged.
bool StdIOStreamInputStream::ReadImpl(ByteBuf &buffer) noexcept {
    size_t space = buffer.capacity - buffer.len;
    std::streamsize read = 0;
    try {
        m_stream->read(reinterpret_cast<char *>(buffer.buffer + buffer.len), static_cast<std::streamsize>(space));
        read = m_stream->gcount();
    } catch (...) {
        /* A stream set to throw: the read failed. */
        tav_raise_error(TAV_IO_STREAM_READ_FAILED);
        return false;
    }
    buffer.len += static_cast<size_t>(read);
    if (read > 0 || (read == 0 && m_stream->eof())) {
        return true;
    }
    // Reached when nothing was read and the end was not hit: a full buffer on a good stream still
    // counts as success, a broken stream does not.
    StreamStatus status = GetStatusImpl();
    return status.valid && !status.end_of_stream;
}

StreamStatus StdIOStreamInputStream::GetStatusImpl() const noexcept {
    StreamStatus status{};
    status.end_of_stream = m_stream->eof();
    status.valid = !m_stream->fail() && !m_stream->bad();
    return status;
}

// Measures by seeking to the end, so the result is the whole length and not what remains to be
// read; the saved position is then restored. If the stream is not good after the seek, the result
// stays -1.
int64_t StdIOStreamInputStream::GetLengthImpl() const noexcept {
    std::streampos position = m_stream->tellg();
    m_stream->seekg(0, std::ios_base::end);
    int64_t length = -1;
    if (m_stream->good()) {
        length = static_cast<int64_t>(m_stream->tellg());
    }
    m_stream->seekg(position);
    return length;
}

bool StdIOStreamInputStream::SeekImpl(int64_t offset, StreamSeekBasis seekBasis) noexcept {
    // Reading to the end leaves eofbit and failbit set, and seekg does nothing on a failed stream,
    // so without this a consumed stream could not be rewound.
    m_stream->clear();
    std::ios_base::seekdir direction;
    switch (seekBasis) {
        case StreamSeekBasis::Begin:
            direction = std::ios_base::beg;
            break;
        case StreamSeekBasis::End:
            direction = std::ios_base::end;
            break;
        default:
            tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
            return false;
    }
    m_stream->seekg(static_cast<std::streamoff>(offset), direction);
    if (m_stream->fail()) {
        tav_raise_error(TAV_IO_STREAM_SEEK_FAILED);
        return false;
    }
    return true;
}

} // namespace Io
} // namespace Crt
} // namespace Tav

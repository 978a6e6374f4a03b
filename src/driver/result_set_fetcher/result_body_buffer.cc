#include "result_set_fetcher/result_body_buffer.h"

#include <tav/core/utils/memory/tav_memory.h>
#include <tav/core/utils/stream/response_stream.h>

ResultBodyBuffer::ResultBodyBuffer(std::string& storage) : storage_(storage) {
    storage_.clear();
}

void ResultBodyBuffer::SyncGetArea() {
    if (eback() != nullptr) readOffset_ = static_cast<std::size_t>(gptr() - eback());
    char* base = storage_.data();
    if (readOffset_ > storage_.size()) readOffset_ = storage_.size();
    setg(base, base + readOffset_, base + storage_.size());
}

std::streamsize ResultBodyBuffer::xsputn(const char* s, std::streamsize n) {
    SyncGetArea();
    storage_.append(s, static_cast<std::size_t>(n));
    SyncGetArea();
    return n;
}

ResultBodyBuffer::int_type ResultBodyBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    SyncGetArea();
    storage_.push_back(traits_type::to_char_type(ch));
    SyncGetArea();
    return ch;
}

ResultBodyBuffer::int_type ResultBodyBuffer::underflow() {
    SyncGetArea();
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize ResultBodyBuffer::showmanyc() {
    SyncGetArea();
    return egptr() - gptr();
}

ResultBodyBuffer::pos_type ResultBodyBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                     std::ios_base::openmode which) {
    SyncGetArea();
    const off_type size = static_cast<off_type>(storage_.size());
    if ((which & std::ios_base::in) == 0) {
        // The write position is always the end.
        return (dir == std::ios_base::end || (dir == std::ios_base::cur && off == 0)) && off == 0
                   ? pos_type(size)
                   : pos_type(off_type(-1));
    }
    off_type target = off;
    if (dir == std::ios_base::cur) target += static_cast<off_type>(readOffset_);
    if (dir == std::ios_base::end) target += size;
    if (target < 0 || target > size) return pos_type(off_type(-1));
    readOffset_ = static_cast<std::size_t>(target);
    char* base = storage_.data();
    setg(base, base + readOffset_, base + storage_.size());
    return pos_type(target);
}

ResultBodyBuffer::pos_type ResultBodyBuffer::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::iostream* MakeResultBodyStream(std::string& storage) {
    static const char kTag[] = "QuarryResultBody";
    return Tav::New<Tav::Utils::Stream::DefaultUnderlyingStream>(
        kTag, Tav::UniquePtr<std::streambuf>(Tav::New<ResultBodyBuffer>(kTag, storage)));
}

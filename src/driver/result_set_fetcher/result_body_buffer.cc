#include "result_set_fetcher/result_body_buffer.h"

#include <algorithm>
#include <cstddef>

#include <tav/core/utils/memory/tav_memory.h>
#include <tav/core/utils/stream/response_stream.h>

#include <platform/memory_pages.h>

namespace {

// Fewer fresh bytes than this are left to fault in page by page. The HTTP
// layer hands a body over in pieces of at most 16 KiB.
constexpr std::size_t kPopulateAtLeast = 8 * 1024;

// Makes the pages of [from, to) resident at once, as the first write to
// each would: one call instead of a fault per page, which costs much more
// on a virtual machine. Where the system cannot, the writes fault as usual.
// The stream's slot that names the storage it receives into.
int StorageSlot() {
    static const int slot = std::ios_base::xalloc();
    return slot;
}

void MakeResident(char* from, const char* to) {
    MemoryPagesPopulate(from, static_cast<std::size_t>(to - from));
}

}  // namespace

ResultBodyBuffer::ResultBodyBuffer(std::string& storage) : storage_(storage), resident_(storage.size()) {
    storage_.clear();
}

void ResultBodyBuffer::Reserve(std::size_t size) {
    if (size > storage_.capacity()) {
        // Twice the room at least, as the string would grow itself, in new
        // memory made resident before the body is copied into it.
        std::string grown;
        grown.reserve(std::max(size, 2 * storage_.capacity()));
        if (size >= kPopulateAtLeast) MakeResident(grown.data(), grown.data() + size);
        grown.append(storage_);
        storage_.swap(grown);
        resident_ = size;
    } else if (size > resident_) {
        if (size - resident_ >= kPopulateAtLeast) MakeResident(storage_.data() + resident_, storage_.data() + size);
        resident_ = size;
    }
}

void ResultBodyBuffer::SyncGetArea() {
    if (eback() != nullptr) readOffset_ = static_cast<std::size_t>(gptr() - eback());
    char* base = storage_.data();
    if (readOffset_ > storage_.size()) readOffset_ = storage_.size();
    setg(base, base + readOffset_, base + storage_.size());
}

std::streamsize ResultBodyBuffer::xsputn(const char* s, std::streamsize n) {
    SyncGetArea();
    Reserve(storage_.size() + static_cast<std::size_t>(n));
    storage_.append(s, static_cast<std::size_t>(n));
    SyncGetArea();
    return n;
}

ResultBodyBuffer::int_type ResultBodyBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    SyncGetArea();
    Reserve(storage_.size() + 1);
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
    std::iostream* const stream = Tav::New<Tav::Utils::Stream::DefaultUnderlyingStream>(
        kTag, Tav::UniquePtr<std::streambuf>(Tav::New<ResultBodyBuffer>(kTag, storage)));
    stream->pword(StorageSlot()) = &storage;
    return stream;
}

bool ReceivedInto(std::ios_base& body, const std::string& storage) {
    return body.pword(StorageSlot()) == &storage;
}

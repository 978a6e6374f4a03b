// ResultBodyBuffer: the stream buffer that receives the body of a result
// page or streamed batch into storage its owner keeps from one request to
// the next, so that a long result reuses one block of memory instead of
// allocating (and faulting in) a fresh, repeatedly grown buffer per batch.
// Walks B1 and B2 in docs/internals/walks.md describe the roads that use
// it; update them when it changes.
// Memory the storage has not used before is made resident in one call per
// piece received rather than by a fault per page.
//
// Writing appends to the storage (cleared when the buffer is made); reading
// runs over what has been written. The storage must outlive the buffer and
// must not be touched by anyone else while the buffer is in use.
//
// MakeResultBodyStream(storage) is a response-stream factory for one
// request: an iostream (made with Tav::New, as the HTTP layer deletes it)
// over a new ResultBodyBuffer. The stream records which storage it
// receives into: ReceivedInto(body, storage) tells a reader that the
// body's bytes are the storage itself, to be read where they lie; any other
// body is read as a stream.
//
// Thread safety: one request at a time per storage.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_BODY_BUFFER_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_RESULT_BODY_BUFFER_H

#include <iostream>
#include <streambuf>
#include <string>

class ResultBodyBuffer : public std::streambuf {
public:
    explicit ResultBodyBuffer(std::string& storage);
    ResultBodyBuffer(const ResultBodyBuffer&) = delete;
    ResultBodyBuffer& operator=(const ResultBodyBuffer&) = delete;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type ch) override;
    int_type underflow() override;
    std::streamsize showmanyc() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    // Points the get area at the storage, keeping the read position.
    void SyncGetArea();
    // Room for `size` bytes; the pages they take made resident together.
    void Reserve(std::size_t size);

    std::string& storage_;
    // The storage's first bytes that were written before, whose pages are
    // resident: those of the previous body, or all that was copied into
    // the storage when it last grew.
    std::size_t resident_;
    std::size_t readOffset_ = 0;
};

std::iostream* MakeResultBodyStream(std::string& storage);

// Whether `body` is a stream of MakeResultBodyStream(storage).
bool ReceivedInto(std::ios_base& body, const std::string& storage);

#endif

// CaskInputStream: a read-only std::streambuf over one object of the object
// store, the CSV result file of a query.
//
// The constructor measures the object once with HeadObject and loads the
// first block; later blocks are loaded only when the reader has used up the
// current one (no read-ahead). Every block is one ranged GetObject of
// blockSize + 1 bytes written straight into the single buffer of
// blockSize + 10 bytes that the stream owns, except that a planned block of
// at least 100,000,000 bytes is read as four parallel ranges of a quarter
// each (rounded down) when UseMultipleCaskThreads is exactly "1"; each part
// runs on a thread of its own with a CaskClient of its own, and all four are
// joined, in order, before the block is used.
//
// The bytes of a block are the bytes that actually reached the buffer, never
// a count the server claims. A block that brings fewer bytes than the range
// asked for (cut at the end of the object) is an error, as is an empty block
// before the end: both throw SqlException "HY000" and leave the stream as it
// was, so the next read asks for the same block again. A body larger than
// its range fails in the SDK (the buffer view refuses it).
//
// Failures: HeadObject's SqlException (reason "AccessDenied" or "unknown")
// and the first block's leave the constructor; a later block's leaves
// underflow (a std::istream reading through the stream sets badbit, or
// rethrows it when badbit is in its exception mask). In a four-part load the
// first failed part's error is thrown, after every part has finished.
//
// Only underflow is overridden: seeking fails, putting back works within the
// current block.
//
// Thread safety: one reading thread at a time; the stream takes no lock of
// its own.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_STREAM_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_STREAM_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <streambuf>

#include "auth/auth.h"
#include "cask_client.h"
#include "connection_settings.h"

class CaskInputStream : public std::streambuf {
public:
    // A planned block of at least this many bytes may be read in four parts.
    static constexpr uint64_t kMultipleThreadsThreshold = 100000000;

    CaskInputStream(const CaskContext& context, const ConnectionSettings& settings,
                    std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& provider);
    ~CaskInputStream() override;
    CaskInputStream(const CaskInputStream&) = delete;
    CaskInputStream& operator=(const CaskInputStream&) = delete;

    uint64_t FileLength() const { return fileLength_; }

protected:
    int_type underflow() override;

private:
    void FetchNextBlockAndAdjustPointers();
    uint64_t FetchNextBlockWithSingleThread();
    uint64_t FetchNextBlockWithMultipleThreads(uint64_t partLength);

    CaskContext context_;
    uint64_t fileLength_ = 0;
    bool end_ = false;
    ConnectionSettings settings_;
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider_;
    std::unique_ptr<CaskClient> client_;
    struct FreeBuffer {
        void operator()(char* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<char, FreeBuffer> buffer_;
};

#endif

// CaskInputStream: a read-only std::streambuf over one object of the object
// store, the CSV result file of a query. Walk B3 in docs/internals/walks.md
// describes this road; update it when the road changes.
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
// current block. A reader that scans the bytes where they lie uses the block
// view (ReadPosition, BlockEnd, Consume, Fill) instead of the stream calls;
// both move the same read position.
//
// The block buffer is one anonymous mapping, zero-filled, whose part that
// blocks of this file can fill (the file's length, at most blockSize + 1
// bytes, rounded down to whole huge pages) asks for transparent huge pages:
// far fewer page faults when the first block is written. While the first
// block loads, a thread of the stream's own makes those huge pages resident
// from the last one backwards (when they are 8 MiB or more), so that the
// memory comes in from two ends; it changes no byte and is joined before the
// constructor returns. Pages that no block reaches stay untouched. Where no
// mapping can be made the buffer comes from calloc, as zero-filled and as
// large.
//
// Thread safety: one reading thread at a time; the stream takes no lock of
// its own.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_STREAM_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>

#include "auth/auth.h"
#include "cask_client.h"
#include "connection_settings.h"

// A zero-filled buffer of `size` bytes for the blocks of a result file. The
// first `hugeReach` bytes, rounded down to whole huge pages, are asked to be
// backed by transparent huge pages (a request the kernel may ignore). With
// `mapped` false, or when no mapping can be made, the bytes come from calloc.
// Allocation failure throws std::bad_alloc.
class CaskBlockBuffer {
public:
    static constexpr size_t kHugePageSize = size_t{2} << 20;

    CaskBlockBuffer(size_t size, size_t hugeReach, bool mapped = true);
    ~CaskBlockBuffer();
    CaskBlockBuffer(const CaskBlockBuffer&) = delete;
    CaskBlockBuffer& operator=(const CaskBlockBuffer&) = delete;

    char* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Whether the bytes are an anonymous mapping (false: calloc).
    bool IsMapped() const { return mapping_ != 0; }
    // The bytes asked to be huge pages (0 when none), from Data().
    size_t HugeBytes() const { return hugeBytes_; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t mapping_ = 0;  // the mapped length; 0: calloc
    size_t hugeBytes_ = 0;
};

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

    // The unread bytes of the loaded block: ReadPosition() up to BlockEnd().
    // They stay where they are until the next block is loaded.
    const char* ReadPosition() const { return gptr(); }
    const char* BlockEnd() const { return egptr(); }
    // Marks the next `count` unread bytes read (at most BlockEnd() -
    // ReadPosition()).
    void Consume(size_t count) { setg(eback(), gptr() + count, egptr()); }
    // Makes an unread byte available, loading the next block once the loaded
    // one is used up: false at the end of the file. A failed load throws as
    // underflow does, and the next call asks for the same block again.
    bool Fill() { return gptr() < egptr() || underflow() != traits_type::eof(); }
    // True when no block follows the loaded one.
    bool IsLastBlock() const { return end_; }
    const CaskBlockBuffer& Buffer() const { return *buffer_; }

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
    std::unique_ptr<CaskBlockBuffer> buffer_;
};

#endif

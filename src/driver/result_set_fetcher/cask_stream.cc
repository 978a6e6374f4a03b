#include "result_set_fetcher/cask_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tav/core/utils/memory/tav_memory.h>
#include <tav/core/utils/stream/preallocated_streambuf.h>

#include <platform/memory_pages.h>

#include "logger.h"
#include "sql_exception.h"

namespace {

using Tav::Utils::Stream::PreallocatedStreamBuf;

constexpr const char* kStreamTag = "odbc-stream";

// A view that receives a reply into `size` bytes of the block buffer from
// `data`. Only what the reply wrote is readable through it: an error reply
// is read back by the SDK as the bytes it brought, never together with the
// rest of the block.
PreallocatedStreamBuf ReceivingView(char* data, uint64_t size) {
    return PreallocatedStreamBuf(reinterpret_cast<unsigned char*>(data), size,
                                 PreallocatedStreamBuf::Readable::kWritten);
}

// A response-stream factory writing into `view`. Every reply (a retried
// request included) starts writing at the view's first byte, so what a
// failed attempt wrote is overwritten, never appended to.
std::function<std::iostream*()> FactoryOver(PreallocatedStreamBuf& view) {
    return [&view]() -> std::iostream* {
        view.pubseekpos(0, std::ios_base::out);
        return Tav::New<std::iostream>(kStreamTag, &view);
    };
}

// The bytes written into `view` so far.
uint64_t BytesReceived(PreallocatedStreamBuf& view) {
    const std::streamoff written = view.pubseekoff(0, std::ios_base::cur, std::ios_base::out);
    return written < 0 ? 0 : static_cast<uint64_t>(written);
}

std::string Location(const CaskContext& context) {
    return "cask://" + context.bucket + "/" + context.key;
}

// The range came back shorter than the object holds: a lost block, never
// the end of the data.
[[noreturn]] void ThrowIncompleteBlock(const CaskContext& context, uint64_t first, uint64_t received,
                                       uint64_t expected) {
    THROW_SQL_EXCEPTION("Incomplete Cask result block from " + Location(context) + ": received " +
                            std::to_string(received) + " of " + std::to_string(expected) + " bytes at offset " +
                            std::to_string(first),
                        "HY000", SQL_ERROR);
}

// While the first block is written into a fresh buffer from its first byte,
// makes the buffer's huge pages resident on a thread of its own, from the
// last one backwards: where memory is costly to touch for the first time the
// pages come in about twice as fast. Only pages become resident, no byte
// changes: the kernel populates a page as a write to it would, and leaves a
// page that is already there alone. Where the thread cannot be started or the
// kernel cannot populate, the writer alone brings the pages in, as it would
// anyway. Stopped and joined on destruction.
class HugePagePopulator {
public:
    static constexpr size_t kMinimumBytes = 4 * CaskBlockBuffer::kHugePageSize;

    explicit HugePagePopulator(const CaskBlockBuffer& buffer) {
        if (buffer.HugeBytes() < kMinimumBytes) return;
        try {
            thread_ = std::thread([this, data = buffer.Data(), bytes = buffer.HugeBytes()]() { Run(data, bytes); });
        } catch (const std::system_error&) {
        }
    }
    ~HugePagePopulator() {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable()) thread_.join();
    }
    HugePagePopulator(const HugePagePopulator&) = delete;
    HugePagePopulator& operator=(const HugePagePopulator&) = delete;

private:
    void Run(char* data, size_t bytes) {
        constexpr size_t kPage = CaskBlockBuffer::kHugePageSize;
        for (size_t end = bytes; end != 0 && !stop_.load(std::memory_order_relaxed); end -= kPage) {
            if (MemoryPagesPopulate(data + end - kPage, kPage) != 0) return;
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

CaskBlockBuffer::CaskBlockBuffer(size_t size, size_t hugeReach, bool mapped) : size_(size) {
    const size_t huge = std::min(hugeReach, size) / kHugePageSize * kHugePageSize;
    if (mapped) {
        // On a huge-page boundary when huge pages are asked for.
        if (void* const region = MemoryPagesMap(size, huge != 0 ? kHugePageSize : 0)) {
            data_ = static_cast<char*>(region);
            mapping_ = size;
            // Only a request: where the kernel has no huge pages the buffer
            // keeps ordinary ones.
            if (huge != 0 && MemoryPagesAdviseHuge(data_, huge) == 0) hugeBytes_ = huge;
            return;
        }
    }
    data_ = static_cast<char*>(std::calloc(size, 1));
    if (data_ == nullptr) throw std::bad_alloc();
}

CaskBlockBuffer::~CaskBlockBuffer() {
    if (mapping_ != 0) {
        MemoryPagesUnmap(data_, mapping_);
    } else {
        std::free(data_);
    }
}

CaskInputStream::CaskInputStream(const CaskContext& context, const ConnectionSettings& settings,
                                 std::shared_ptr<Tav::Auth::TAVCredentialsProvider>& provider)
    : context_(context), settings_(settings), provider_(provider) {
    client_ = std::make_unique<CaskClient>(settings_, provider_);
    try {
        const int64_t length = client_->FetchCaskFileLength(context_);
        fileLength_ = length < 0 ? 0 : static_cast<uint64_t>(length);
        LOG_INFO("Cask result file located - " + Location(context_) + " (" + std::to_string(fileLength_) + " bytes)");
    } catch (const std::exception&) {
        LOG_DEBUG("Cask result file " + Location(context_) +
                  " does not exist (this is expected for statements without query results like DDL, CTAS, "
                  "UNLOAD, etc.)");
        throw;
    }
    // Zero-filled, and pages that no block reaches stay untouched. Blocks of
    // this file fill at most its length (and at most blockSize + 1 bytes).
    const uint64_t reach = std::min<uint64_t>(fileLength_, context_.blockSize + 1);
    buffer_ = std::make_unique<CaskBlockBuffer>(context_.blockSize + 10, reach);
    setg(buffer_->Data(), buffer_->Data(), buffer_->Data());
    HugePagePopulator populator(*buffer_);
    FetchNextBlockAndAdjustPointers();
}

CaskInputStream::~CaskInputStream() = default;

CaskInputStream::int_type CaskInputStream::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (end_) return traits_type::eof();
    FetchNextBlockAndAdjustPointers();
    if (gptr() == egptr()) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

void CaskInputStream::FetchNextBlockAndAdjustPointers() {
    const uint64_t o = context_.offset;
    const uint64_t rest = fileLength_ > o ? fileLength_ - o : 0;
    const uint64_t planned = std::min<uint64_t>(context_.blockSize, rest);
    const bool parallel = settings_.GetAsBool("UseMultipleCaskThreads") && planned >= kMultipleThreadsThreshold;
    LOG_DEBUG("Requesting Cask range bytes=" + std::to_string(o) + "-" +
              std::to_string(static_cast<int64_t>(o + planned) - 1) + " from " + Location(context_) + " (using " +
              (parallel ? "multi-thread" : "single-thread") + " fetch)");
    const auto start = std::chrono::steady_clock::now();
    const uint64_t delivered =
        parallel ? FetchNextBlockWithMultipleThreads(planned / 4) : FetchNextBlockWithSingleThread();
    context_.offset = o + delivered;
    end_ = context_.offset >= fileLength_;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO("Cask block fetched successfully - " + std::to_string(delivered) + " bytes loaded in " +
             std::to_string(elapsed) + " ms (" + std::to_string(context_.offset) + " of " +
             std::to_string(fileLength_) + " bytes total)");
    setg(buffer_->Data(), buffer_->Data(), buffer_->Data() + delivered);
}

uint64_t CaskInputStream::FetchNextBlockWithSingleThread() {
    PreallocatedStreamBuf view = ReceivingView(buffer_->Data(), context_.blockSize + 1);
    {
        // The outcome owns the iostream over the view: it goes first.
        Tav::Cask::Model::GetObjectOutcome outcome = client_->FetchCaskResultBlock(context_, FactoryOver(view));
    }
    const uint64_t received = BytesReceived(view);
    // The range asks blockSize + 1 bytes; the store cuts it at the object's end.
    const uint64_t rest = fileLength_ > context_.offset ? fileLength_ - context_.offset : 0;
    const uint64_t expected = std::min<uint64_t>(context_.blockSize + 1, rest);
    if (received < expected) ThrowIncompleteBlock(context_, context_.offset, received, expected);
    return received;
}

uint64_t CaskInputStream::FetchNextBlockWithMultipleThreads(uint64_t partLength) {
    const uint64_t o = context_.offset;
    auto part = [this, partLength](uint64_t first, uint64_t position) -> uint64_t {
        CaskContext context = context_;
        context.offset = first;
        context.blockSize = partLength - 1;
        PreallocatedStreamBuf view = ReceivingView(buffer_->Data() + position, partLength);
        {
            CaskClient client(settings_, provider_);
            Tav::Cask::Model::GetObjectOutcome outcome = client.FetchCaskResultBlock(context, FactoryOver(view));
        }
        const uint64_t received = BytesReceived(view);
        if (received != partLength) ThrowIncompleteBlock(context, first, received, partLength);
        return received;
    };
    std::vector<std::future<uint64_t>> tasks;
    std::exception_ptr startFailure;
    for (uint64_t i = 0; i < 4; ++i) {
        try {
            tasks.push_back(std::async(std::launch::async, part, o + i * partLength, i * partLength));
        } catch (...) {
            startFailure = std::current_exception();
            break;
        }
    }
    uint64_t total = 0;
    std::exception_ptr partFailure;
    for (auto& task : tasks) {
        try {
            total += task.get();
        } catch (...) {
            if (!partFailure) partFailure = std::current_exception();
        }
    }
    if (partFailure) std::rethrow_exception(partFailure);
    if (startFailure) std::rethrow_exception(startFailure);
    return total;
}

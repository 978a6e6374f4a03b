// The result file's input stream against loopback object stores: nginx serving files path-style
// (HEAD, ranged GET) and the scriptable fake for replies nginx never gives (access denied, a block
// shorter than its range). Blocks, the four-part load, the end of the file and failed loads; the
// block buffer (zero-filled, huge pages or the heap) and the memory a file makes resident.
#include "result_set_fetcher/cask_stream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <istream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <tav/core/auth/tav_credentials_provider.h>

#include "loopback_support.h"
#include "support/sdk_scope.h"
#include "sql_exception.h"

namespace {

using TavTest::FakeResponse;
using TavTest::HttpFake;
using TavTest::Nginx;

constexpr uint64_t kMinBlock = 10485760;

// Pseudo-random bytes with a prime period, so that a block landing at a wrong place shows.
std::string Pattern(size_t size, unsigned seed) {
    std::string text(65521, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : text) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    text.reserve(size);
    while (text.size() < size) text.append(text, 0, std::min(text.size(), size - text.size()));
    return text;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class CaskStreamTest : public QuarryTest::SdkSuite {
protected:
    static ConnectionSettings Settings(int port, const std::string& multipleThreads = "0") {
        ConnectionSettings settings;
        settings.SetDefaultValues();
        settings.SetParameter("TavRegion", "us-east-1");
        settings.SetParameter("CaskEndpointOverride", "http://127.0.0.1:" + std::to_string(port));
        settings.SetParameter("UseMultipleCaskThreads", multipleThreads);
        return settings;
    }
    static CaskContext Context(const std::string& key, uint64_t blockSize = kMinBlock) {
        CaskContext context;
        context.bucket = "results";
        context.key = key;
        context.blockSize = blockSize;
        return context;
    }
    // Every byte the stream delivers, through a standard input stream.
    static std::string ReadAll(CaskInputStream& stream) {
        std::istream reader(&stream);
        return ReadRest(reader);
    }
    static std::string ReadRest(std::istream& reader) {
        std::string out;
        std::string chunk(1 << 20, '\0');
        while (reader.read(&chunk[0], static_cast<std::streamsize>(chunk.size())) || reader.gcount() > 0) {
            out.append(chunk, 0, static_cast<size_t>(reader.gcount()));
        }
        return out;
    }

    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider_ =
        std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(Tav::Auth::TAVCredentials("AKIDCASK", "secret"));
};

TEST(CaskBlockBufferTest, ZeroFilledAsLargeAsAskedMappedOrFromTheHeap) {
    constexpr size_t kHuge = CaskBlockBuffer::kHugePageSize;
    struct Case {
        const char* what;
        size_t size;
        size_t reach;
        bool mapped;
        size_t huge;  // the huge-page part, where the kernel has huge pages
    } cases[] = {
        {"a block of whole huge pages", 5 * kHuge + 10, 5 * kHuge + 1, true, 5 * kHuge},
        {"a file shorter than the block", 5 * kHuge + 10, 3 * kHuge - 1, true, 2 * kHuge},
        {"a file within one huge page", 5 * kHuge + 10, kHuge - 1, true, 0},
        {"a reach beyond the buffer", 100, 1000, true, 0},
        {"from the heap", 5 * kHuge + 10, 5 * kHuge + 1, false, 0},
    };
    for (const Case& c : cases) {
        CaskBlockBuffer buffer(c.size, c.reach, c.mapped);
        EXPECT_EQ(buffer.Size(), c.size) << c.what;
        EXPECT_EQ(buffer.IsMapped(), c.mapped) << c.what;
        EXPECT_TRUE(buffer.HugeBytes() == c.huge || buffer.HugeBytes() == 0) << c.what << ": " << buffer.HugeBytes();
        if (buffer.HugeBytes() != 0) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.Data()) % kHuge, 0u) << c.what;
        }
        const char* data = buffer.Data();
        EXPECT_TRUE(std::all_of(data, data + c.size, [](char b) { return b == 0; })) << c.what;
        buffer.Data()[c.size - 1] = 'x';
    }
}

// The first block makes resident the pages it fills and no other (the pages up to the next
// huge-page boundary at most, where the kernel gives every anonymous mapping huge pages), whether
// the buffer's huge pages are populated beside the load (a huge-page part of 8 MiB or more) or not.
TEST_F(CaskStreamTest, OnlyThePagesTheFileFillsBecomeResident) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"results/tiny.csv", "\"a\"\n"},
        {"results/mid.csv", Pattern(3 * CaskBlockBuffer::kHugePageSize + 5, 5)},
        {"results/large.csv", Pattern(9 * 1048576 + 7, 6)},
    };
    Nginx nginx(files);
    ASSERT_TRUE(nginx.Started());
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const auto& [path, content] : files) {
        CaskInputStream stream(Context(path.substr(path.find('/') + 1)), Settings(nginx.HttpPort()), provider_);
        ASSERT_EQ(stream.in_avail(), static_cast<std::streamsize>(content.size())) << path;
        const CaskBlockBuffer& buffer = stream.Buffer();
        ASSERT_TRUE(buffer.IsMapped()) << path;
        std::vector<unsigned char> resident((buffer.Size() + page - 1) / page);
        ASSERT_EQ(mincore(buffer.Data(), buffer.Size(), resident.data()), 0) << path;
        const uintptr_t start = reinterpret_cast<uintptr_t>(buffer.Data());
        const uintptr_t hugeEnd = (start + content.size() + CaskBlockBuffer::kHugePageSize - 1) /
                                  CaskBlockBuffer::kHugePageSize * CaskBlockBuffer::kHugePageSize;
        const size_t filled = (content.size() + page - 1) / page;
        const size_t untouched = (hugeEnd - start) / page;
        size_t missing = 0;
        size_t extra = 0;
        for (size_t i = 0; i < resident.size(); ++i) {
            const bool in = (resident[i] & 1) != 0;
            if (i < filled && !in) ++missing;
            if (i >= untouched && in) ++extra;
        }
        EXPECT_EQ(missing, 0u) << path;
        EXPECT_EQ(extra, 0u) << path;
    }
}

TEST_F(CaskStreamTest, BlocksDeliverTheFileByteExact) {
    const std::string small = "\"a\",\"b\"\n\"1\",\"2\"\n";
    const std::string twoBlocks = Pattern(2 * kMinBlock + 2, 7);
    const std::string longer = Pattern(2 * kMinBlock + 5, 9);
    Nginx nginx({{"results/small.csv", small}, {"results/two.csv", twoBlocks}, {"results/p/q/longer.csv", longer}});
    ASSERT_TRUE(nginx.Started());
    const ConnectionSettings settings = Settings(nginx.HttpPort());

    CaskInputStream smallStream(Context("small.csv"), settings, provider_);
    EXPECT_EQ(smallStream.FileLength(), small.size());
    EXPECT_EQ(ReadAll(smallStream), small);
    EXPECT_EQ(smallStream.sgetc(), std::char_traits<char>::eof());  // at the end: no further request

    // Each single request asks blockSize + 1 bytes: 2B + 2 bytes are exactly two blocks.
    CaskInputStream two(Context("two.csv"), settings, provider_);
    EXPECT_EQ(two.in_avail(), static_cast<std::streamsize>(kMinBlock + 1));
    EXPECT_TRUE(ReadAll(two) == twoBlocks);

    // A key with a prefix path, and a third, short block.
    CaskInputStream third(Context("p/q/longer.csv"), settings, provider_);
    EXPECT_TRUE(ReadAll(third) == longer);
}

TEST_F(CaskStreamTest, FourPartLoadOfAHundredMegabytesIsByteExact) {
    // 100,000,003 bytes, block size 100,000,000: the first load is four parts of 25,000,000 bytes,
    // the last three bytes come with the next load.
    const std::string content = Pattern(100000003, 3);
    Nginx nginx({{"results/big.csv", content}});
    ASSERT_TRUE(nginx.Started());
    const ConnectionSettings parallel = Settings(nginx.HttpPort(), "1");
    CaskInputStream stream(Context("big.csv", 100000000), parallel, provider_);
    EXPECT_EQ(stream.FileLength(), content.size());
    EXPECT_EQ(stream.in_avail(), 100000000);
    EXPECT_TRUE(ReadAll(stream) == content);

    // Any other value than "1" (a word included) keeps single requests: the first block is
    // blockSize + 1 bytes.
    for (const char* value : {"true"}) {
        CaskInputStream single(Context("big.csv", 100000000), Settings(nginx.HttpPort(), value), provider_);
        EXPECT_EQ(single.in_avail(), 100000001) << value;
    }
    // A planned block just under the threshold is one request too.
    CaskInputStream under(Context("big.csv", 99999999), parallel, provider_);
    EXPECT_EQ(under.in_avail(), 100000000);
}

TEST_F(CaskStreamTest, LengthFailuresCarryTheirReason) {
    Nginx nginx({});
    ASSERT_TRUE(nginx.Started());
    try {
        CaskInputStream missing(Context("none.csv"), Settings(nginx.HttpPort()), provider_);
        FAIL() << "a missing file was read";
    } catch (const SqlException& e) {
        EXPECT_EQ(e.getReason(), "unknown");
        EXPECT_EQ(e.getSqlState(), "HY000");
        EXPECT_EQ(std::string(e.what()).rfind("[CorvaneQuarry][CaskClientError]: ExceptionName: ", 0), 0u) << e.what();
    }

    HttpFake fake;
    fake.SetDefault(FakeResponse{403, {{"Content-Type", "application/xml"}}, "", ""});
    try {
        CaskInputStream denied(Context("r.csv"), Settings(fake.Port()), provider_);
        FAIL() << "a denied file was read";
    } catch (const SqlException& e) {
        EXPECT_EQ(e.getReason(), "AccessDenied");
        EXPECT_EQ(e.getSqlState(), "HY000");
    }
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, "/results/r.csv");
}

TEST_F(CaskStreamTest, ShortOrEmptyBlocksBeforeTheEndAreErrors) {
    HttpFake fake;
    struct Case {
        const char* what;
        const char* length;  // the object's length from HEAD
        std::string body;    // the ranged GET's reply
    } cases[] = {
        {"short block", "100", std::string(60, 'x')},
        {"empty block", "100", ""},
    };
    for (const Case& c : cases) {
        fake.Clear();
        fake.Queue("/results/r.csv",
                   {FakeResponse{200, {{"Content-Length", c.length}}, "", ""}, FakeResponse{200, {}, c.body, ""}});
        try {
            CaskInputStream stream(Context("r.csv"), Settings(fake.Port()), provider_);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const SqlException& e) {
            EXPECT_EQ(e.getSqlState(), "HY000") << c.what;
            EXPECT_NE(std::string(e.what()).find("Incomplete Cask result block"), std::string::npos) << e.what();
        }
        const auto requests = fake.Requests();
        ASSERT_EQ(requests.size(), 2u) << c.what;
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].Header("range"), "bytes=0-10485760");
    }

    // An empty object: one request, then the end.
    fake.Clear();
    fake.Queue("/results/r.csv", {FakeResponse{200, {{"Content-Length", "0"}}, "", ""}, FakeResponse{200, {}, "", ""}});
    CaskInputStream empty(Context("r.csv"), Settings(fake.Port()), provider_);
    EXPECT_EQ(ReadAll(empty), "");
    EXPECT_EQ(fake.Requests().size(), 2u);

    // The whole object is fewer bytes than the range: accepted, and the end follows.
    fake.Clear();
    fake.Queue("/results/r.csv",
               {FakeResponse{200, {{"Content-Length", "5"}}, "", ""}, FakeResponse{206, {}, "abcde", ""}});
    CaskInputStream whole(Context("r.csv"), Settings(fake.Port()), provider_);
    EXPECT_EQ(ReadAll(whole), "abcde");
}

TEST_F(CaskStreamTest, ARetriedReplyStartsAgainAtTheBlocksFirstByte) {
    // The first GET fails with a retryable error whose XML body lands in the block's buffer; the
    // retried reply must overwrite it, not follow it.
    HttpFake fake;
    const std::string error =
        "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>";
    fake.Queue("/results/r.csv", {FakeResponse{200, {{"Content-Length", "10"}}, "", ""},
                                  FakeResponse{500, {{"Content-Type", "application/xml"}}, error, ""},
                                  FakeResponse{206, {}, "0123456789", ""}});
    CaskInputStream stream(Context("r.csv"), Settings(fake.Port()), provider_);
    EXPECT_EQ(stream.in_avail(), 10);
    EXPECT_EQ(ReadAll(stream), "0123456789");
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "GET");
}

TEST_F(CaskStreamTest, AnErrorReplyToALaterBlockIsReadAsItsOwnBytes) {
    // The error lands at the start of the buffer that still holds the first block's rows; the error
    // reader must see the service's reply alone, not the rows after it.
    constexpr uint64_t kBlock = 4096;
    std::string rows;
    for (int i = 0; rows.size() < kBlock + 1; ++i) rows += "\"" + std::to_string(i) + "\",\"row\"\n";
    rows.resize(kBlock + 1);
    HttpFake fake;
    const std::string error =
        "<Error><Code>AccessDenied</Code><Message>Access to the result file was revoked.</Message></Error>";
    fake.Queue("/results/r.csv",
               {FakeResponse{200, {{"Content-Length", std::to_string(rows.size() + 10)}}, "", ""},
                FakeResponse{206, {}, rows, ""}, FakeResponse{403, {{"Content-Type", "application/xml"}}, error, ""}});
    CaskInputStream stream(Context("r.csv", kBlock), Settings(fake.Port()), provider_);
    std::istream reader(&stream);
    reader.exceptions(std::ios_base::badbit);
    std::string first(rows.size(), '\0');
    ASSERT_TRUE(reader.read(&first[0], static_cast<std::streamsize>(first.size())));
    try {
        reader.get();
        FAIL() << "the denied block was read";
    } catch (const SqlException& e) {
        EXPECT_EQ(e.getSqlState(), "HY000");
        EXPECT_EQ(std::string(e.what()),
                  "[CorvaneQuarry][CaskClientError]: ExceptionName: AccessDenied, ErrorType: 15, ExceptionMessage: "
                  "Access to the result file was revoked.");
    }
    EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST_F(CaskStreamTest, AFailedLaterLoadIsRepeatedByTheNextRead) {
    const std::string content = Pattern(kMinBlock + 1 + 5, 11);
    Nginx nginx({{"results/r.csv", content}});
    ASSERT_TRUE(nginx.Started());
    CaskInputStream stream(Context("r.csv"), Settings(nginx.HttpPort()), provider_);
    const std::string path = nginx.Root() + "/results/r.csv";
    ASSERT_EQ(unlink(path.c_str()), 0);

    std::istream reader(&stream);
    reader.exceptions(std::ios_base::badbit);
    std::string first(kMinBlock + 1, '\0');
    ASSERT_TRUE(reader.read(&first[0], static_cast<std::streamsize>(first.size())));
    char c = 0;
    EXPECT_THROW(reader.get(c), SqlException);
    EXPECT_EQ(stream.in_avail(), 0);

    WriteFile(path, content);
    reader.clear();
    EXPECT_TRUE(first + ReadRest(reader) == content);
}

}  // namespace

// The reused body buffer of result pages and batches.
#include "result_set_fetcher/result_body_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <tav/core/utils/stream/response_stream.h>

namespace {

TEST(ResultBodyBuffer, ReceivesInPiecesReadsBackAndReusesItsStorage) {
    std::string storage = "left over from the previous batch";
    for (int round = 0; round < 2; ++round) {
        // Owned the way the HTTP layer owns a body.
        Tav::Utils::Stream::ResponseStream response(MakeResultBodyStream(storage));
        std::iostream* body = &response.GetUnderlyingStream();
        EXPECT_TRUE(storage.empty());  // a new body starts empty
        const std::string line = "{\"data\":[{\"varCharValue\":\"x\"}]}\n";
        for (int i = 0; i < 1000; ++i) body->write(line.data(), static_cast<std::streamsize>(line.size()));
        body->put('7');
        ASSERT_TRUE(body->good());
        EXPECT_EQ(line.size() * 1000 + 1, storage.size());

        std::string read;
        int lines = 0;
        while (std::getline(*body, read) && read == line.substr(0, line.size() - 1)) ++lines;
        EXPECT_EQ(1000, lines);
        EXPECT_EQ("7", read);  // the last line, without a line break
        EXPECT_FALSE(std::getline(*body, read));

        body->clear();
        body->seekg(2);
        EXPECT_EQ('d', body->get());
        body->seekg(-1, std::ios_base::end);
        EXPECT_EQ('7', body->get());
        EXPECT_EQ(static_cast<std::streamoff>(storage.size()), static_cast<std::streamoff>(body->tellp()));
    }
    // The storage keeps its room from one body to the next.
    const size_t capacity = storage.capacity();
    Tav::Utils::Stream::ResponseStream response(MakeResultBodyStream(storage));
    EXPECT_EQ(capacity, storage.capacity());
}

// A reader reads a body where it lies only when the body was received into
// its own storage: not another storage's body, nor a stream of another kind.
TEST(ResultBodyBuffer, ABodyTellsWhichStorageItWasReceivedInto) {
    std::string storage;
    std::string other;
    Tav::Utils::Stream::ResponseStream response(MakeResultBodyStream(storage));
    EXPECT_TRUE(ReceivedInto(response.GetUnderlyingStream(), storage));
    EXPECT_FALSE(ReceivedInto(response.GetUnderlyingStream(), other));
    Tav::Utils::Stream::ResponseStream plain(Tav::Utils::Stream::DefaultResponseStreamFactoryMethod());
    EXPECT_FALSE(ReceivedInto(plain.GetUnderlyingStream(), storage));
}

// Pieces from one byte to more than the HTTP layer's largest, into storage
// that is new, smaller or larger than the body: the body reads back whole,
// also where reading began before the storage grew.
TEST(ResultBodyBuffer, PiecesOfEverySizeReadBackWhateverTheStorageHeldBefore) {
    const size_t pieces[] = {1, 7, 4095, 4096, 4097, 8191, 8192, 16384, 100000, 3, 262144, 16383};
    std::string body;
    for (size_t i = 0; body.size() < 600000; ++i) {
        body.append(pieces[i % (sizeof pieces / sizeof pieces[0])], static_cast<char>('a' + i % 26));
        body.push_back('\n');
    }
    for (const size_t before : {size_t{0}, size_t{5000}, size_t{300000}, size_t{2000000}}) {
        SCOPED_TRACE(before);
        std::string storage(before, 'z');
        Tav::Utils::Stream::ResponseStream response(MakeResultBodyStream(storage));
        std::iostream* stream = &response.GetUnderlyingStream();
        std::string read;
        size_t written = 0;
        size_t i = 0;
        while (written < body.size()) {
            const size_t size = std::min(pieces[i++ % (sizeof pieces / sizeof pieces[0])], body.size() - written);
            stream->write(body.data() + written, static_cast<std::streamsize>(size));
            written += size;
            ASSERT_TRUE(stream->good());
            // Some of the body is read while more is still arriving.
            if (i == 5) {
                char first[64];
                stream->read(first, sizeof first);
                read.append(first, sizeof first);
            }
        }
        ASSERT_EQ(storage, body);
        char rest[4096];
        while (stream->read(rest, sizeof rest) || stream->gcount() > 0) {
            read.append(rest, static_cast<size_t>(stream->gcount()));
        }
        EXPECT_EQ(read, body);
    }
}

}  // namespace

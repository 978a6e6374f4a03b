// The reused body buffer of result pages and batches.
#include "result_set_fetcher/result_body_buffer.h"

#include <gtest/gtest.h>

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

}  // namespace

// Object-layer input streams over standard streams, as the runtime sees them.
#include <tav/crt/io/stream.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace Tav::Crt;
using namespace Tav::Crt::Io;

// The standard stream has no other owner, so the wrapper must hold it for as long as it reads.
std::shared_ptr<StdIOStreamInputStream> Over(const std::string &text) {
    return std::make_shared<StdIOStreamInputStream>(std::make_shared<std::istringstream>(text));
}

// Reads until the stream reports its end or a read brings nothing; the second test stops a stalled
// stream from looping forever. The chunk must not exceed the 64 bytes of storage. With a chunk of
// 3, "abcde" arrives as "abc" and "de".
std::string ReadAll(tav_input_stream *stream, size_t chunk) {
    std::string result;
    for (;;) {
        uint8_t storage[64];
        tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, chunk);
        // EXPECT is used because a fatal assertion cannot return from a function that returns a
        // string.
        EXPECT_EQ(tav_input_stream_read(stream, &buf), 0);
        result.append(reinterpret_cast<char *>(buf.buffer), buf.len);
        tav_stream_status status{};
        tav_input_stream_get_status(stream, &status);
        if (status.end_of_stream || buf.len == 0) {
            return result;
        }
    }
}

TEST(StdIOStreamInputStream, LengthReadAndSeekThroughTheRuntime) {
    auto stream = Over("abcde");
    tav_input_stream *runtime = stream->GetUnderlyingStream();
    int64_t length = 0;
    ASSERT_EQ(tav_input_stream_get_length(runtime, &length), 0);
    EXPECT_EQ(length, 5);
    // The length left the read position where it was.
    EXPECT_EQ(ReadAll(runtime, 3), "abcde");
    tav_stream_status status{};
    ASSERT_EQ(tav_input_stream_get_status(runtime, &status), 0);
    EXPECT_TRUE(status.end_of_stream);

    // A stream read to its end is readable again after a seek.
    ASSERT_EQ(tav_input_stream_seek(runtime, 0, TAV_STREAM_SEEK_BEGIN), 0);
    EXPECT_EQ(ReadAll(runtime, 64), "abcde");
    // Two back from the end of five characters is position 3, which leaves "de".
    ASSERT_EQ(tav_input_stream_seek(runtime, -2, TAV_STREAM_SEEK_END), 0);
    EXPECT_EQ(ReadAll(runtime, 64), "de");
}

TEST(StdIOStreamInputStream, SeekFailuresAreReported) {
    auto stream = Over("abcde");
    tav_input_stream *runtime = stream->GetUnderlyingStream();
    // Cleared before each failing seek, so an error left by an earlier one cannot satisfy the
    // check.
    tav_restore_error(0);
    // The cast makes a basis the runtime does not accept.
    EXPECT_EQ(tav_input_stream_seek(runtime, 0, static_cast<tav_stream_seek_basis>(1)), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    // A seek the standard stream refuses is a failure, not a success.
    tav_restore_error(0);
    EXPECT_EQ(tav_input_stream_seek(runtime, -1, TAV_STREAM_SEEK_BEGIN), -1);
    EXPECT_EQ(tav_last_error(), TAV_IO_STREAM_SEEK_FAILED);
    tav_restore_error(0);
    EXPECT_EQ(tav_input_stream_seek(runtime, 100, TAV_STREAM_SEEK_BEGIN), -1);
    EXPECT_EQ(tav_last_error(), TAV_IO_STREAM_SEEK_FAILED);
    EXPECT_FALSE(stream->Seek(-1, StreamSeekBasis::Begin));
    // And the stream is usable after a good seek.
    ASSERT_TRUE(stream->Seek(1, StreamSeekBasis::Begin));
    // Reading from index 1 gives "bcde" only if the failure state left by the refused seeks has
    // been cleared.
    EXPECT_EQ(ReadAll(runtime, 64), "bcde");
}

TEST(StdIOStreamInputStream, RuntimeReferencesKeepTheObjectAlive) {
    auto stream = Over("xyz");
    std::weak_ptr<StdIOStreamInputStream> weak = stream;
    // Two references are taken, so the first release below must not yet free the object.
    tav_input_stream *runtime = tav_input_stream_acquire(stream->GetUnderlyingStream());
    tav_input_stream_acquire(runtime);
    // Drops the last shared pointer; from here the runtime references alone keep the object alive.
    stream.reset();
    EXPECT_FALSE(weak.expired());
    tav_input_stream_release(runtime);
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(ReadAll(runtime, 64), "xyz");
    tav_input_stream_release(runtime);
    EXPECT_TRUE(weak.expired());
}

} // namespace

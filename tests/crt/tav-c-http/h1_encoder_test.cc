// The HTTP/1.1 encoder on its own: rendered heads, framing checks, bodies against their declared
// length, chunks and trailers, and output buffers of any size.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_support.h"

extern "C" {
#include <tav/http/private/h1_encoder.h>
}

using HttpTest::Headers;

namespace {

// The length is passed explicitly, so control bytes such as the \x01 in the "bad value" row arrive
// whole. The cursor points into the string, which therefore has to stay alive and unchanged while
// the cursor is read.
tav_byte_cursor Cur(const std::string &s) {
    return tav_byte_cursor_from_array(s.data(), s.size());
}

// Owns one message and, when a body is given, the stream that feeds it. The string behind `body`
// belongs to the caller and should outlive this object.
struct Message {
    // Method and path are fixed, so each request head expected below starts with "GET / HTTP/1.1".
    // `status` has no effect on a request, which is why the request rows of the framing table can
    // pass 0.
    Message(bool request, const Headers &headers, const std::string *body = nullptr, int status = 200) {
        tav_allocator *alloc = tav_default_allocator();
        message = request ? tav_http_message_new_request(alloc) : tav_http_message_new_response(alloc);
        if (request) {
            tav_http_message_set_request_method(message, tav_byte_cursor_from_c_str("GET"));
            tav_http_message_set_request_path(message, tav_byte_cursor_from_c_str("/"));
        } else {
            tav_http_message_set_response_status(message, status);
        }
        for (const auto &h : headers) {
            tav_http_headers_add(tav_http_message_get_headers(message), Cur(h.first), Cur(h.second));
        }
        // A null pointer and a pointer to an empty string differ: the first gives a message
        // without a stream, the second a message with a stream of zero bytes.
        if (body) {
            tav_byte_cursor cursor = Cur(*body);
            stream = tav_input_stream_new_from_cursor(alloc, &cursor);
            tav_http_message_set_body_stream(message, stream);
        }
    }
    ~Message() {
        // The message goes first, while this object still holds its own reference to the stream
        // the message was given.
        tav_http_message_release(message);
        tav_input_stream_release(stream);
    }
    tav_http_message *message = nullptr;
    tav_input_stream *stream = nullptr;
};

// Runs the encoder with output buffers of `size` bytes until the message is done, or the encoder
// fails (returns the error) or waits.
int Encode(tav_h1_encoder_message *msg, size_t size, std::string *out) {
    // The encoder lives for one message, whereas `msg` stays with the caller, who cleans it up
    // after both success and failure.
    tav_h1_encoder encoder;
    tav_h1_encoder_init(&encoder, tav_default_allocator());
    tav_h1_encoder_start_message(&encoder, msg, nullptr);
    std::vector<uint8_t> storage(size);
    // The pass limit ends the loop if the encoder stops making progress. The function then returns
    // 0 with incomplete output, so callers have to compare `out` as well as the result.
    for (int pass = 0; pass < 100000 && tav_h1_encoder_is_message_in_progress(&encoder); ++pass) {
        // Each pass wraps the same storage in an empty buffer, so the encoder has to remember by
        // itself where the previous pass stopped, even in the middle of a header line or a chunk.
        tav_byte_buf buf = tav_byte_buf_from_empty_array(storage.data(), storage.size());
        // Returns before the append, so whatever a failing pass had put into its buffer does not
        // show up in `out`.
        if (tav_h1_encoder_process(&encoder, &buf))
            return tav_last_error();
        out->append(reinterpret_cast<const char *>(buf.buffer), buf.len);
        // Nobody adds chunks while this loop runs, so a waiting encoder would only spin until the
        // pass limit. The bytes rendered so far are already in `out`.
        if (tav_h1_encoder_is_waiting_for_chunks(&encoder))
            break;
    }
    return 0;
}

TEST(H1Encoder, RendersRequestsAndResponses) {
    // Init takes a chunk list for messages that are not chunked too; here it simply stays empty.
    tav_ilist chunks;
    tav_ilist_init(&chunks);
    Message request(true, {{"Host", "x"}});
    tav_h1_encoder_message msg;
    ASSERT_EQ(tav_h1_encoder_message_init_from_request(&msg, tav_default_allocator(), request.message, &chunks), 0);
    std::string out;
    // A one-byte buffer makes the encoder stop after each byte: the 27 bytes expected below (16
    // for the request line, 9 for Host, 2 for the blank line) need at least 27 passes.
    ASSERT_EQ(Encode(&msg, 1, &out), 0);
    EXPECT_EQ(out, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    tav_h1_encoder_message_clean_up(&msg);

    // 299 has no standard reason phrase. The status line then keeps the space after the code and
    // leaves the phrase empty.
    for (auto status : {std::make_pair(200, "HTTP/1.1 200 OK\r\n\r\n"), std::make_pair(299, "HTTP/1.1 299 \r\n\r\n")}) {
        Message response(false, {}, nullptr, status.first);
        ASSERT_EQ(
            tav_h1_encoder_message_init_from_response(&msg, tav_default_allocator(), response.message, false, &chunks),
            0);
        // Encode appends, so the text of the previous message has to go first.
        out.clear();
        ASSERT_EQ(Encode(&msg, 4096, &out), 0);
        EXPECT_EQ(out, status.second);
        // `msg` is initialised again in the next round, so its contents are cleaned up at the end
        // of each one.
        tav_h1_encoder_message_clean_up(&msg);
    }
}

// One row of the table below: the message to build and the error that preparing it should give.
// `name` also becomes part of the test's name.
struct HeaderCase {
    const char *name;
    bool request;
    int status;
    Headers headers;
    bool withBody;
    int error; // 0: accepted
};

class EncoderHeaderCases : public ::testing::TestWithParam<HeaderCase> {};

// Nothing is encoded here. The init call by itself has to find the fault, before a single byte
// could have been sent.
TEST_P(EncoderHeaderCases, PreparationChecksFraming) {
    const HeaderCase &c = GetParam();
    // Ten real bytes, so that a row with a body fails for its headers and not because the stream
    // is empty; an empty stream without a length is accepted, as a later test shows.
    std::string body = "0123456789";
    Message message(c.request, c.headers, c.withBody ? &body : nullptr, c.status);
    tav_ilist chunks;
    tav_ilist_init(&chunks);
    tav_h1_encoder_message msg;
    int rc =
        c.request
            ? tav_h1_encoder_message_init_from_request(&msg, tav_default_allocator(), message.message, &chunks)
            : tav_h1_encoder_message_init_from_response(&msg, tav_default_allocator(), message.message, false, &chunks);
    // The last error is read after a failure only, because a success need not reset the value left
    // by an earlier call.
    EXPECT_EQ(rc == 0 ? 0 : tav_last_error(), c.error) << c.name;
    // A failed init leaves nothing for the caller to clean up.
    if (rc == 0)
        tav_h1_encoder_message_clean_up(&msg);
}

// The chunked coding has to come last and in lower case: "gzip, chunked" passes, while "chunked,
// gzip" and "Chunked" do not. For a 204, Content-Length 0 passes and 5 is refused. A 304 may state
// 5 without a body, since there the field describes what a full reply would have carried.
INSTANTIATE_TEST_SUITE_P(
    Framing,
    EncoderHeaderCases,
    ::testing::Values(
        HeaderCase{"gzip chunked", true, 0, {{"Transfer-Encoding", "gzip, chunked"}}, false, 0},
        HeaderCase{
            "chunked gzip",
            true,
            0,
            {{"Transfer-Encoding", "chunked, gzip"}},
            false,
            TAV_ERROR_HTTP_INVALID_HEADER_VALUE},
        HeaderCase{"gzip only", true, 0, {{"Transfer-Encoding", "gzip"}}, false, TAV_ERROR_HTTP_INVALID_HEADER_VALUE},
        HeaderCase{
            "capital chunked", true, 0, {{"Transfer-Encoding", "Chunked"}}, false, TAV_ERROR_HTTP_INVALID_HEADER_VALUE},
        HeaderCase{
            "empty coding element",
            true,
            0,
            {{"Transfer-Encoding", "gzip, , chunked"}},
            false,
            TAV_ERROR_HTTP_INVALID_HEADER_VALUE},
        HeaderCase{
            "length and chunked",
            true,
            0,
            {{"Content-Length", "1"}, {"Transfer-Encoding", "chunked"}},
            false,
            TAV_ERROR_HTTP_INVALID_HEADER_VALUE},
        HeaderCase{
            "chunked with body stream",
            true,
            0,
            {{"Transfer-Encoding", "chunked"}},
            true,
            TAV_ERROR_HTTP_INVALID_BODY_STREAM},
        HeaderCase{
            "length without body", true, 0, {{"Content-Length", "10"}}, false, TAV_ERROR_HTTP_MISSING_BODY_STREAM},
        HeaderCase{"body without length", true, 0, {}, true, TAV_ERROR_HTTP_INVALID_BODY_STREAM},
        HeaderCase{"bad length", true, 0, {{"Content-Length", "1x"}}, true, TAV_ERROR_HTTP_INVALID_HEADER_VALUE},
        HeaderCase{"bad name", true, 0, {{"Bad Name", "v"}}, false, TAV_ERROR_HTTP_INVALID_HEADER_NAME},
        HeaderCase{"bad value", true, 0, {{"X", "a\x01"}}, false, TAV_ERROR_HTTP_INVALID_HEADER_VALUE},
        HeaderCase{"204 zero length", false, 204, {{"Content-Length", "0"}}, false, 0},
        HeaderCase{"204 length", false, 204, {{"Content-Length", "5"}}, false, TAV_ERROR_HTTP_INVALID_HEADER_FIELD},
        HeaderCase{"304 length without body", false, 304, {{"Content-Length", "5"}}, false, 0}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) {
        // GoogleTest accepts letters, digits and underscores in these names and wants them
        // distinct, so "204 zero length" becomes "204_zero_length".
        std::string name;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        for (const char *p = info.param.name; *p; ++p)
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(H1Encoder, HeadResponseSendsNoBody) {
    tav_ilist chunks;
    tav_ilist_init(&chunks);
    Message response(false, {{"Content-Length", "5"}});
    tav_h1_encoder_message msg;
    // The `true` marks the response as one whose body is left out, as in a reply to HEAD. That is
    // why Content-Length: 5 is accepted and rendered although the message has no stream.
    ASSERT_EQ(
        tav_h1_encoder_message_init_from_response(&msg, tav_default_allocator(), response.message, true, &chunks), 0);
    std::string out;
    ASSERT_EQ(Encode(&msg, 64, &out), 0);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    tav_h1_encoder_message_clean_up(&msg);
}

TEST(H1Encoder, BodyMustMatchItsDeclaredLength) {
    tav_ilist chunks;
    tav_ilist_init(&chunks);
    // Against a declared length of 10, the bodies are one byte short, one byte too long and exact.
    // The 3-byte buffer spreads the body over several reads, while 4096 bytes leave room for head
    // and body together.
    struct {
        std::string body;
        int error;
        size_t bufferSize;
    } cases[] = {
        {"123456789", TAV_ERROR_HTTP_OUTGOING_STREAM_LENGTH_INCORRECT, 3},
        {"123456789", TAV_ERROR_HTTP_OUTGOING_STREAM_LENGTH_INCORRECT, 4096},
        // A longer stream fails once the read reaches past the declared length.
        {"12345678901", TAV_ERROR_HTTP_OUTGOING_STREAM_LENGTH_INCORRECT, 4096},
        {"1234567890", 0, 3},
        {"1234567890", 0, 4096}};
    for (auto &c : cases) {
        {
            const size_t size = c.bufferSize;
            Message request(true, {{"Content-Length", "10"}}, &c.body);
            tav_h1_encoder_message msg;
            // Preparation succeeds for the wrong lengths too: the stream is not measured here, so
            // a mismatch shows up later, while Encode reads it.
            ASSERT_EQ(
                tav_h1_encoder_message_init_from_request(&msg, tav_default_allocator(), request.message, &chunks), 0);
            std::string out;
            EXPECT_EQ(Encode(&msg, size, &out), c.error) << c.body << " " << size;
            // Output is compared for the exact bodies only. After a failure, how much had been
            // collected depends on the buffer size.
            if (c.error == 0) {
                EXPECT_EQ(out, "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\n1234567890");
            }
            tav_h1_encoder_message_clean_up(&msg);
        }
    }
}

TEST(H1Encoder, EmptyBodyStreamWithoutLengthIsAccepted) {
    tav_ilist chunks;
    tav_ilist_init(&chunks);
    std::string empty;
    // The "body without length" row above refuses ten bytes without a Content-Length. A stream
    // with nothing in it needs no framing, so it passes, and no length header is added to the
    // head.
    Message request(true, {}, &empty);
    tav_h1_encoder_message msg;
    ASSERT_EQ(tav_h1_encoder_message_init_from_request(&msg, tav_default_allocator(), request.message, &chunks), 0);
    std::string out;
    ASSERT_EQ(Encode(&msg, 64, &out), 0);
    EXPECT_EQ(out, "GET / HTTP/1.1\r\n\r\n");
    tav_h1_encoder_message_clean_up(&msg);
}

TEST(H1Encoder, ChunksExtensionsAndTrailerInAnyBufferSize) {
    std::string expected;
    // With one byte per buffer, the chunk's size line "1A;a=b\r\n" alone is spread over 8 passes,
    // so the encoder is interrupted inside the size, the extension and the line end.
    for (size_t size : {static_cast<size_t>(1), static_cast<size_t>(5), static_cast<size_t>(4096)}) {
        tav_ilist chunks;
        tav_ilist_init(&chunks);
        Message request(true, {{"Transfer-Encoding", "chunked"}});
        tav_h1_encoder_message msg;
        // The list is still empty at this point. Init receives its address, so the chunks pushed
        // further down are found when Encode runs.
        ASSERT_EQ(tav_h1_encoder_message_init_from_request(&msg, tav_default_allocator(), request.message, &chunks), 0);

        // 26 bytes, because the size line is hexadecimal: 26 = 1 * 16 + 10 is written "1A", which
        // a decimal rendering would get wrong.
        std::string data(26, 'q');
        tav_byte_cursor cursor = Cur(data);
        tav_input_stream *stream = tav_input_stream_new_from_cursor(tav_default_allocator(), &cursor);
        tav_http1_chunk_extension ext{tav_byte_cursor_from_c_str("a"), tav_byte_cursor_from_c_str("b")};
        int completions = 0;
        tav_http1_chunk_options options{};
        options.chunk_data = stream;
        options.chunk_data_size = data.size();
        options.extensions = &ext;
        options.num_extensions = 1;
        // A success adds 1 and a failure adds 100, so the total of 2 checked below means two
        // completions without an error; one failure would already lift it to 100 or more. The
        // lambda captures nothing, as a C callback requires, and reaches the counter through
        // `user_data`.
        options.on_complete = [](tav_http_stream *, int error, void *ud) {
            *static_cast<int *>(ud) += error == 0 ? 1 : 100;
        };
        options.user_data = &completions;
        tav_h1_chunk *chunk = tav_h1_chunk_new(tav_default_allocator(), &options);
        // The chunk reads the stream later, during Encode, so it holds a reference of its own and
        // the test can drop this one now.
        tav_input_stream_release(stream);
        tav_ilist_push_back(&chunks, &chunk->node);
        // No data and size 0 make the closing chunk. It is rendered as "0\r\n", and the trailer
        // comes right after it.
        tav_http1_chunk_options last{};
        last.on_complete = options.on_complete;
        last.user_data = &completions;
        tav_h1_chunk *final_chunk = tav_h1_chunk_new(tav_default_allocator(), &last);
        tav_ilist_push_back(&chunks, &final_chunk->node);

        tav_http_headers *trailing = tav_http_headers_new(tav_default_allocator());
        tav_http_headers_add(trailing, tav_byte_cursor_from_c_str("X-Checksum"), tav_byte_cursor_from_c_str("1"));
        // The trailer has to be in place before the encoder reaches the closing chunk. It keeps
        // the rendered text, so the header list can be released before encoding starts.
        msg.trailer = tav_h1_trailer_new(tav_default_allocator(), trailing);
        tav_http_headers_release(trailing);
        ASSERT_NE(msg.trailer, nullptr);

        std::string out;
        ASSERT_EQ(Encode(&msg, size, &out), 0);
        EXPECT_EQ(completions, 2);
        EXPECT_EQ(
            out,
            "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1A;a=b\r\n" + data + "\r\n0\r\nX-Checksum: 1\r\n\r\n");
        tav_h1_encoder_message_clean_up(&msg);
    }
}

TEST(H1Encoder, TrailersRefuseFramingAndRoutingHeaders) {
    tav_http_headers *trailing = tav_http_headers_new(tav_default_allocator());
    tav_http_headers_add(
        trailing, tav_byte_cursor_from_c_str("Content-Type"), tav_byte_cursor_from_c_str("text/plain"));
    // Content-Type says how the body is to be read, which a receiver must know before the body
    // arrives; in a trailer it is refused with a null result.
    EXPECT_EQ(tav_h1_trailer_new(tav_default_allocator(), trailing), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_INVALID_HEADER_FIELD);
    // The same list is used again, now empty.
    tav_http_headers_clear(trailing);
    tav_h1_trailer *empty = tav_h1_trailer_new(tav_default_allocator(), trailing);
    ASSERT_NE(empty, nullptr);
    // An empty trailer is still the blank line that ends a chunked body. The buffer is read by its
    // length, not as a terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(empty->trailer_data.buffer), empty->trailer_data.len), "\r\n");
    tav_h1_trailer_destroy(empty);
    tav_http_headers_release(trailing);
}

} // namespace

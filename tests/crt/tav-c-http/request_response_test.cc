// Header containers, messages, the HTTP/1.1 to HTTP/2 conversion and stream reference counting.
#include <string>
#include <vector>

#include "http_test_support.h"

extern "C" {
#include <tav/http/private/connection_impl.h>
}

namespace {

// Exercises the HTTP header container, request and response messages, conversion to HTTP/2 form,
// connection set-up checks and the message future through their C interface. Tests build cursors
// from literals with C, which copies no text, and read results back with S and Names, which copy
// into std::string. Failing calls are checked twice, first for the return value and then at once
// for tav_last_error, since a later failing call could replace that code. Messages, containers and
// futures are released by the test or fixture that made them, except where a future takes the
// message over.
tav_byte_cursor C(const char *s) {
    return tav_byte_cursor_from_c_str(s);
}
// Builds the string from pointer and length, because a cursor is not promised to end in a NUL.
std::string S(tav_byte_cursor c) {
    return std::string(reinterpret_cast<const char *>(c.ptr), c.len);
}

// Flattens the container in index order into "name=value" strings, so a single comparison checks
// order, spelling, duplicates and count together. The strings are copies and stay valid when the
// container changes afterwards.
std::vector<std::string> Names(const tav_http_headers *headers) {
    std::vector<std::string> names;
    for (size_t i = 0; i < tav_http_headers_count(headers); ++i) {
        tav_http_header h;
        tav_http_headers_get_index(headers, i, &h);
        names.push_back(S(h.name) + "=" + S(h.value));
    }
    return names;
}

class Headers : public ::testing::Test {
  protected:
    void SetUp() override { headers = tav_http_headers_new(tav_default_allocator()); }
    void TearDown() override { tav_http_headers_release(headers); }
    tav_http_headers *headers = nullptr;
};

// The order depends on what is already stored. :path is added while only :method is there and
// lands behind it, but :scheme arrives after host and goes to the very front.
TEST_F(Headers, PseudoHeadersGoFirst) {
    tav_http_headers_add(headers, C(":method"), C("GET"));
    tav_http_headers_add(headers, C(":path"), C("/"));
    tav_http_headers_add(headers, C("host"), C("h"));
    tav_http_headers_add(headers, C(":scheme"), C("https"));
    EXPECT_EQ(Names(headers), (std::vector<std::string>{":scheme=https", ":method=GET", ":path=/", "host=h"}));
    // Replacing does not keep the old position: the former :path entry goes and the new one enters
    // at the front, because the ordinary header host is already present.
    tav_http_headers_set(headers, C(":path"), C("/new"));
    EXPECT_EQ(Names(headers), (std::vector<std::string>{":path=/new", ":scheme=https", ":method=GET", "host=h"}));
}

TEST_F(Headers, AddSetGetAndErase) {
    EXPECT_EQ(tav_http_headers_add(headers, C(""), C("v")), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_INVALID_HEADER_NAME);
    std::string name = "Accept";
    // The blanks around the value are stripped when it is stored, which is why the joined result
    // below reads "a, b".
    std::string value = "  a  ";
    tav_http_headers_add(
        headers,
        tav_byte_cursor_from_array(name.data(), name.size()),
        tav_byte_cursor_from_array(value.data(), value.size()));
    // The new texts have the same lengths as the old ones (6 and 5), so the strings reuse their
    // buffers. A container that had kept only the pointers would now show X characters.
    name.assign("XXXXXX"); // the container keeps its own copy
    value.assign("XXXXX");
    tav_http_headers_add(headers, C("accept"), C("b"));
    tav_http_headers_add(headers, C("X-Blank"), C("   "));
    // Lookup ignores case, so Accept and accept both match, and their values are joined with ", "
    // in order of insertion. The result is a new string that the caller must destroy.
    tav_string *all = tav_http_headers_get_all(headers, C("ACCEPT"));
    ASSERT_NE(all, nullptr);
    EXPECT_STREQ(tav_string_c_str(all), "a, b");
    tav_string_destroy(all);
    tav_byte_cursor out;
    ASSERT_EQ(tav_http_headers_get(headers, C("x-blank"), &out), 0);
    EXPECT_EQ(out.len, 0u);
    // Names match without regard to case but values match exactly: "B" finds nothing, while "b"
    // removes the second entry and leaves Accept=a.
    EXPECT_EQ(tav_http_headers_erase_value(headers, C("ACCEPT"), C("B")), -1);
    EXPECT_EQ(tav_http_headers_erase_value(headers, C("ACCEPT"), C("b")), 0);
    EXPECT_EQ(tav_http_headers_erase(headers, C("missing")), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_HEADER_NOT_FOUND);
    // Replaces the remaining Accept=a. The new entry goes to the end and takes the spelling passed
    // here, so X-Blank moves up to first place.
    tav_http_headers_set(headers, C("accept"), C("c"));
    EXPECT_EQ(Names(headers), (std::vector<std::string>{"X-Blank=", "accept=c"}));
    tav_http_header h;
    // Two headers are left, so the valid indexes are 0 and 1, and 2 is the first one out of range.
    EXPECT_EQ(tav_http_headers_get_index(headers, 2, &h), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_INDEX);
}

TEST_F(Headers, AddArrayIsAllOrNothing) {
    tav_http_headers_add(headers, C("keep"), C("1"));
    // The first two entries are valid and only the third, with its empty name, fails. As :p
    // belongs in front of keep and a behind it, undoing the call has to remove entries from both
    // ends.
    tav_http_header array[] = {
        {C("a"), C("1"), TAV_HTTP_HEADER_COMPRESSION_USE_CACHE},
        {C(":p"), C("2"), TAV_HTTP_HEADER_COMPRESSION_USE_CACHE},
        {C(""), C("3"), TAV_HTTP_HEADER_COMPRESSION_USE_CACHE}};
    EXPECT_EQ(tav_http_headers_add_array(headers, array, 3), -1);
    EXPECT_EQ(Names(headers), (std::vector<std::string>{"keep=1"}));
}

TEST_F(Headers, Http2Status) {
    // The status is stored as text padded to three digits, so 7 becomes "007" and reads back as 7.
    // 1000 would need a fourth digit and is refused.
    ASSERT_EQ(tav_http2_headers_set_response_status(headers, 7), 0);
    tav_byte_cursor out;
    tav_http_headers_get(headers, C(":status"), &out);
    EXPECT_EQ(S(out), "007");
    int status = 0;
    ASSERT_EQ(tav_http2_headers_get_response_status(headers, &status), 0);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(tav_http2_headers_set_response_status(headers, 1000), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
}

TEST(Messages, RequestAndResponseRules) {
    tav_allocator *alloc = tav_default_allocator();
    tav_http_message *response = tav_http_message_new_response(alloc);
    // Starts at 0 so that the -1 expected below proves the failing getter wrote to it.
    int status = 0;
    EXPECT_EQ(tav_http_message_get_response_status(response, &status), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
    EXPECT_EQ(status, -1);
    // A negative status gets its own error code, unlike the INVALID_STATE that follows when a
    // setter is used on the wrong kind of message.
    EXPECT_EQ(tav_http_message_set_response_status(response, -1), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_INVALID_STATUS_CODE);
    EXPECT_EQ(tav_http_message_set_request_method(response, C("GET")), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
    tav_http_message_release(response);

    tav_http_message *request = tav_http_message_new_request(alloc);
    EXPECT_EQ(tav_http_message_set_response_status(request, 200), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
    tav_http_message_set_request_method(request, C("GET"));
    // An empty method clears the earlier GET instead of being stored, so the getter then reports
    // that no data is available.
    tav_http_message_set_request_method(request, C(""));
    tav_byte_cursor out;
    EXPECT_EQ(tav_http_message_get_request_method(request, &out), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_DATA_NOT_AVAILABLE);
    tav_http_message_release(request);
}

TEST(Messages, ConvertsToHttp2Form) {
    tav_allocator *alloc = tav_default_allocator();
    tav_http_message *request = tav_http_message_new_request(alloc);
    tav_http_message_set_request_method(request, C("PUT"));
    tav_http_message_set_request_path(request, C("/k"));
    // This is the request's own container, not a copy: headers added through h become part of the
    // request, and h is not released separately.
    tav_http_headers *h = tav_http_message_get_headers(request);
    tav_http_headers_add(h, C("Host"), C("example"));
    tav_http_headers_add(h, C("Connection"), C("keep-alive"));
    tav_http_headers_add(h, C("Transfer-Encoding"), C("chunked"));
    tav_http_headers_add(h, C("X-Mixed"), C("V"));
    tav_http_headers_add(h, C("Keep-Alive"), C("timeout=5"));
    tav_http_headers_add(h, C("Proxy-Connection"), C("close"));
    tav_http_headers_add(h, C("Upgrade"), C("h2c"));
    // Of the two TE entries only the one whose value is "trailers" in any case survives, with its
    // spelling kept. gzip is dropped together with the connection-specific headers above.
    tav_http_headers_add(h, C("TE"), C("gzip"));
    tav_http_headers_add(h, C("TE"), C("Trailers"));
    tav_http_message *h2 = tav_http2_message_new_from_http1(alloc, request);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(tav_http_message_get_protocol_version(h2), TAV_HTTP_VERSION_2);
    // Host turns into :authority, and :scheme becomes https although the request named none. Names
    // are lowercased, as X-Mixed shows, but values such as V are left alone.
    EXPECT_EQ(
        Names(tav_http_message_get_headers(h2)),
        (std::vector<std::string>{
            ":method=PUT", ":scheme=https", ":authority=example", ":path=/k", "x-mixed=V", "te=Trailers"}));
    tav_byte_cursor path;
    // The path getter works on the converted message too, where the path is held as the :path
    // header.
    ASSERT_EQ(tav_http_message_get_request_path(h2, &path), 0);
    EXPECT_EQ(S(path), "/k");
    tav_http_message_release(h2);

    // One name that is too long makes the whole conversion fail with null, not just that header.
    // The source request still belongs to the test and is released below.
    std::string longName(300, 'n');
    tav_http_headers_add(h, tav_byte_cursor_from_array(longName.data(), longName.size()), C("v"));
    EXPECT_EQ(tav_http2_message_new_from_http1(alloc, request), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_INVALID_HEADER_NAME);
    tav_http_message_release(request);
}

TEST(Connections, StreamIdsAndRequestOptionChecks) {
    tav_allocator *alloc = tav_default_allocator();
    tav_http_connection *client = tav_http_connection_new_http1_1_client(alloc, false, 0, nullptr);
    tav_http_connection *server = tav_http_connection_new_http1_1_server(alloc, false, 0, nullptr);
    // Ids go up in steps of two, odd for a client and even for a server, so the two ends cannot
    // choose the same one.
    EXPECT_EQ(tav_http_connection_get_next_stream_id(client), 1u);
    EXPECT_EQ(tav_http_connection_get_next_stream_id(client), 3u);
    EXPECT_EQ(tav_http_connection_get_next_stream_id(server), 2u);
    // The largest 31-bit id is 2147483647, and the step of two after it gives 2147483649, the
    // value set here. The next call therefore finds no id left and returns 0, which is not a valid
    // new stream id.
    client->next_stream_id = (1u << 31) + 1;
    EXPECT_EQ(tav_http_connection_get_next_stream_id(client), 0u);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_HTTP_STREAM_IDS_EXHAUSTED);

    tav_http_message *response = tav_http_message_new_response(alloc);
    tav_http_make_request_options options{};
    options.self_size = sizeof options;
    // The options carry a response where a request is required, and make_request turns them down.
    options.request = response;
    EXPECT_EQ(tav_http_connection_make_request(client, &options), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    // The refused call must not leave an extra reference on the connection.
    EXPECT_EQ(client->refcount, 1u);
    tav_http_message_release(response);

    tav_http_server_connection_options server_options{};
    server_options.self_size = sizeof server_options;
    server_options.on_incoming_request = [](tav_http_connection *, void *) -> tav_http_stream * { return nullptr; };
    EXPECT_EQ(tav_http_connection_configure_server(client, &server_options), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);
    EXPECT_EQ(tav_http_connection_configure_server(server, &server_options), 0);
    // A server connection accepts its configuration once. Repeating it fails even with identical
    // options.
    EXPECT_EQ(tav_http_connection_configure_server(server, &server_options), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_STATE);

    // Never installed on a channel: destroy through the handler.
    client->channel_handler.vtable->destroy(&client->channel_handler);
    server->channel_handler.vtable->destroy(&server->channel_handler);
}

} // namespace

namespace {

TEST(Messages, FutureOwnsItsResultUntilTaken) {
    tav_allocator *alloc = tav_default_allocator();
    tav_future_http_message *future = tav_future_http_message_new(alloc);
    tav_http_message *message = tav_http_message_new_response(alloc);
    // Takes the address of the pointer so that it can null it: from here on the future owns the
    // message.
    tav_future_http_message_set_result_by_move(future, &message);
    EXPECT_EQ(message, nullptr);
    EXPECT_TRUE(tav_future_http_message_is_done(future));
    EXPECT_EQ(tav_future_http_message_get_error(future), 0);
    // Peeking leaves ownership with the future, so the result can still be taken afterwards.
    EXPECT_NE(tav_future_http_message_peek_result(future), nullptr);
    // Moves the message out to the test, which must now release it as well as the future.
    tav_http_message *taken = tav_future_http_message_get_result_by_move(future);
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(tav_http_message_is_response(taken));
    tav_http_message_release(taken);
    tav_future_http_message_release(future);

    // Released without being taken: the future frees the message (the leak checker would tell).
    tav_future_http_message *other = tav_future_http_message_new(alloc);
    tav_http_message *kept = tav_http_message_new_request(alloc);
    tav_future_http_message_set_result_by_move(other, &kept);
    tav_future_http_message_release(other);
}

} // namespace

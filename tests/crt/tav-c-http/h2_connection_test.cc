// HTTP/2 connection and stream records on their own (no channel): the outgoing frame queue's order
// (PING ACKs overtake ordinary frames but never the frame being encoded), the user queries before any
// traffic, and the bounds of a stream window changed by SETTINGS.
#include "http_test_support.h"

extern "C" {
#include <tav/http/private/h2_stream.h>
}

#include <vector>

using namespace HttpTest;

namespace {

// Holds one HTTP/2 client connection built with the default allocator, so a test can drive the
// connection functions directly and read the private records behind them. Both pointers name the
// same object: connection_ goes to the public functions, h2_ reaches thread_data.
class Detached {
  public:
    Detached() {
        connection_ = tav_http_connection_new_http2_client(tav_default_allocator(), false, nullptr);
        // The cast is right only while the base connection sits at the very start of
        // tav_h2_connection, so that both pointers share one address.
        h2_ = reinterpret_cast<tav_h2_connection *>(connection_);
    }
    // With no channel to shut the handler down, the fixture calls the handler's own destroy
    // through its vtable.
    ~Detached() { connection_->channel_handler.vtable->destroy(&connection_->channel_handler); }
    tav_http_connection *connection_ = nullptr;
    tav_h2_connection *h2_ = nullptr;

    // Walks the intrusive list from its first node to the end marker and turns each embedded node
    // back into the frame around it. The pointers are borrowed: the frames stay linked in the
    // connection's queue, and tests compare them by identity.
    std::vector<tav_h2_frame *> Queue() const {
        std::vector<tav_h2_frame *> frames;
        const tav_ilist *queue = &h2_->thread_data.outgoing_frames_queue;
        for (tav_ilist_node *node = tav_ilist_begin(queue); node != tav_ilist_end(queue); node = node->next) {
            frames.push_back(TAV_CONTAINER_OF(node, tav_h2_frame, node));
        }
        return frames;
    }
};

TEST(H2Connection, PingAcksOvertakeQueuedFramesButNotTheOneBeingEncoded) {
    Detached d;
    ASSERT_NE(nullptr, d.connection_);
    tav_allocator *alloc = tav_default_allocator();
    const uint8_t opaque[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    tav_h2_frame *encoding = tav_h2_frame_new_window_update(alloc, 0, 100);
    tav_h2_frame *settings = tav_h2_frame_new_settings(alloc, nullptr, 0, true);
    tav_h2_frame *ping = tav_h2_frame_new_ping(alloc, false, opaque);
    tav_h2_frame *ack1 = tav_h2_frame_new_ping(alloc, true, opaque);
    tav_h2_frame *ack2 = tav_h2_frame_new_ping(alloc, true, opaque);
    tav_h2_connection_enqueue_outgoing_frame(d.h2_, encoding);
    tav_h2_connection_enqueue_outgoing_frame(d.h2_, settings);
    // No encoder runs here, so the frame in progress is set by hand. From now on an ACK may pass
    // settings but has to stay behind encoding.
    d.h2_->thread_data.current_outgoing_frame = encoding;
    tav_h2_connection_enqueue_outgoing_frame(d.h2_, ack1);
    tav_h2_connection_enqueue_outgoing_frame(d.h2_, ping);
    tav_h2_connection_enqueue_outgoing_frame(d.h2_, ack2);
    // ack1 lands right after encoding, ping joins the tail as an ordinary frame, and ack2 goes
    // behind ack1, so ACKs keep their own order.
    EXPECT_EQ((std::vector<tav_h2_frame *>{encoding, ack1, ack2, settings, ping}), d.Queue());
    // Undone before d is destroyed, so that teardown finds encoding as just another queued frame.
    d.h2_->thread_data.current_outgoing_frame = nullptr;
}

TEST(H2Connection, QueriesBeforeAnyTraffic) {
    Detached d;
    ASSERT_NE(nullptr, d.connection_);
    EXPECT_EQ(TAV_HTTP_VERSION_2, tav_http_connection_get_version(d.connection_));
    EXPECT_TRUE(tav_http_connection_is_client(d.connection_));
    EXPECT_TRUE(tav_http_connection_is_open(d.connection_));
    EXPECT_TRUE(tav_http_connection_new_requests_allowed(d.connection_));
    uint32_t code = 0, last = 0;
    // Until a GOAWAY has gone out or come in, both queries fail with an error instead of reporting
    // code 0 and stream 0.
    EXPECT_EQ(-1, tav_http2_connection_get_sent_goaway(d.connection_, &code, &last));
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
    EXPECT_EQ(-1, tav_http2_connection_get_received_goaway(d.connection_, &code, &last));
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
    tav_http2_setting local[6];
    tav_http2_connection_get_local_settings(d.connection_, local);
    // Listed by setting id, with id 1 at index 0. UINT32_MAX at ids 3 and 6 means no limit.
    const uint32_t expected[6] = {4096, 1, UINT32_MAX, 65535, 16384, UINT32_MAX};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(static_cast<tav_http2_settings_id>(i + 1), local[i].id);
        EXPECT_EQ(expected[i], local[i].value);
    }
    // A count of 1 with a null array is refused as a bad argument.
    EXPECT_EQ(-1, tav_http2_connection_change_settings(d.connection_, nullptr, 1, nullptr, nullptr));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    tav_http_connection_stop_new_requests(d.connection_);
    EXPECT_FALSE(tav_http_connection_new_requests_allowed(d.connection_));
    // Stopping new requests does not close the connection: it still reports itself open, although
    // the request below fails with a connection-closed error.
    EXPECT_TRUE(tav_http_connection_is_open(d.connection_));
    Request get("GET", "/", {{"Host", "127.0.0.1"}});
    tav_http_make_request_options options{};
    options.self_size = sizeof options;
    options.request = get.message;
    EXPECT_EQ(nullptr, tav_http_connection_make_request(d.connection_, &options));
    EXPECT_EQ(TAV_ERROR_HTTP_CONNECTION_CLOSED, tav_last_error());
}

TEST(H2Stream, WindowChangesAreBoundedAndStatesNamed) {
    Detached d;
    ASSERT_NE(nullptr, d.connection_);
    Request get("GET", "/", {{"Host", "127.0.0.1"}, {"Transfer-Encoding", "chunked"}});
    tav_http_make_request_options options{};
    options.self_size = sizeof options;
    options.request = get.message;
    tav_http_connection_acquire(d.connection_); // the stream's, given back by its release
    tav_h2_stream *stream = tav_h2_stream_new_request(d.connection_, &options);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(TAV_H2_STREAM_STATE_IDLE, tav_h2_stream_get_state(stream));
    EXPECT_FALSE(tav_http_headers_has(
        tav_http_message_get_headers(stream->thread_data.outgoing_message),
        tav_byte_cursor_from_c_str("transfer-encoding")))
        << "connection-specific fields are not sent over HTTP/2";

    // A known start for the sums: 65535 - 70000 = -4465, and adding INT32_MAX gives 2147479182,
    // still within range.
    stream->thread_data.window_size_peer = 65535;
    EXPECT_TRUE(tav_h2err_success(tav_h2_stream_window_size_change(stream, -70000, false)));
    EXPECT_EQ(65535 - 70000, stream->thread_data.window_size_peer) << "a window may go below zero";
    EXPECT_TRUE(tav_h2err_success(tav_h2_stream_window_size_change(stream, INT32_MAX, false)));
    // 2147479182 + 10000 = 2147489182 is above INT32_MAX, so the change is refused with a
    // flow-control error and the stored window keeps its value.
    tav_h2err err = tav_h2_stream_window_size_change(stream, 10000, false);
    EXPECT_EQ(static_cast<uint32_t>(TAV_HTTP2_ERR_FLOW_CONTROL_ERROR), err.h2_code);
    EXPECT_EQ(INT32_MAX - 4465, stream->thread_data.window_size_peer) << "unchanged after a refusal";

    EXPECT_STREQ("HALF_CLOSED_REMOTE", tav_h2_stream_state_to_str(TAV_H2_STREAM_STATE_HALF_CLOSED_REMOTE));
    // A value outside the named states gives a placeholder text.
    EXPECT_STREQ("*** UNKNOWN ***", tav_h2_stream_state_to_str(static_cast<tav_h2_stream_state>(7)));

    uint32_t code = 0;
    EXPECT_EQ(-1, tav_http2_stream_get_sent_reset_error_code(&stream->base, &code));
    EXPECT_EQ(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE, tav_last_error());
    tav_http_stream_update_window(&stream->base, 10); // manual window management is off: nothing
    // Has to come before d goes out of scope, because the stream still holds its reference to the
    // connection.
    tav_http_stream_release(&stream->base);
}

} // namespace

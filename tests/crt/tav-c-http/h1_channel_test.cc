// The HTTP/1.1 connection as a channel handler: ALPN choice over TLS to the in-process server, a
// write message from a handler on its right that the connection refuses, and an answer that waits
// in the socket when a write fails because the server has closed.
#include "http_test_support.h"

extern "C" {
#include <tav/common/hash_table.h>
#include <tav/common/string.h>
#include <tav/http/private/connection_impl.h>
#include <tav/io/channel.h>
}

using namespace HttpTest;

namespace {

ServerReply Hello(const ServerRequest &) {
    ServerReply reply;
    reply.body = "over tls";
    return reply;
}

class AlpnMap {
  public:
    AlpnMap(const char *protocol, tav_http_version version) {
        tav_http_alpn_map_init(tav_default_allocator(), &map);
        tav_hash_table_put(
            &map,
            tav_string_new_from_c_str(tav_default_allocator(), protocol),
            reinterpret_cast<void *>(static_cast<size_t>(version)),
            nullptr);
    }
    ~AlpnMap() { tav_hash_table_clean_up(&map); }
    tav_hash_table map{};
};

TEST(H1Alpn, CustomProtocolsFollowTheMap) {
    Loopback loopback;
    ServerTls serverTls("myproto");
    TestServer server(loopback, Hello, &serverTls.options);
    ASSERT_NE(server.Port(), 0);
    ClientTls clientTls("myproto");

    // Mapped to HTTP/1.1: works.
    AlpnMap mapped("myproto", TAV_HTTP_VERSION_1_1);
    {
        ClientConnection client(
            loopback, server.Port(), &clientTls.options, [&](tav_http_client_connection_options &o) {
                o.alpn_string_map = &mapped.map;
            });
        ASSERT_TRUE(client.Ok()) << client.setupError;
        EXPECT_EQ(tav_http_connection_get_version(client.connection), TAV_HTTP_VERSION_1_1);
        Request get("GET", "/", {{"Host", "localhost"}});
        EXPECT_EQ(client.Send(get.message).body, "over tls");
    }
    // No map: an unknown protocol is taken for HTTP/1.1.
    {
        ClientConnection client(loopback, server.Port(), &clientTls.options);
        ASSERT_TRUE(client.Ok()) << client.setupError;
        EXPECT_EQ(tav_http_connection_get_version(client.connection), TAV_HTTP_VERSION_1_1);
    }
    // A map without it: refused.
    AlpnMap other("otherproto", TAV_HTTP_VERSION_1_1);
    {
        ClientConnection client(
            loopback, server.Port(), &clientTls.options, [&](tav_http_client_connection_options &o) {
                o.alpn_string_map = &other.map;
            });
        EXPECT_FALSE(client.Ok());
        EXPECT_EQ(client.setupError, TAV_ERROR_HTTP_UNSUPPORTED_PROTOCOL);
        EXPECT_EQ(client.shutdownCalls, 0);
    }
    // Mapped to HTTP/2 without the HTTP/2 connection linked in: refused cleanly, not a crash.
    AlpnMap h2("myproto", TAV_HTTP_VERSION_2);
    {
        ClientConnection client(
            loopback, server.Port(), &clientTls.options, [&](tav_http_client_connection_options &o) {
                o.alpn_string_map = &h2.map;
            });
        if (!client.Ok()) {
            EXPECT_EQ(client.setupError, TAV_ERROR_HTTP_UNSUPPORTED_PROTOCOL);
        } else {
            EXPECT_EQ(tav_http_connection_get_version(client.connection), TAV_HTTP_VERSION_2);
        }
    }
}

// A handler placed right of the HTTP connection, as if protocols had switched. Like every seated
// handler it is the channel's from then on: the channel frees it when it is deleted, which may be
// after the test body has returned.
struct Rogue {
    tav_channel_handler handler{};
    tav_channel_slot *slot = nullptr;
};

int s_rogue_read(tav_channel_handler *, tav_channel_slot *, tav_io_message *message) {
    tav_mem_release(message->allocator, message);
    return 0;
}
int s_rogue_write(tav_channel_handler *, tav_channel_slot *slot, tav_io_message *message) {
    return tav_channel_slot_send_message(slot, message, TAV_CHANNEL_DIR_WRITE);
}
int s_rogue_window(tav_channel_handler *, tav_channel_slot *, size_t) {
    return 0;
}
int s_rogue_shutdown(tav_channel_handler *, tav_channel_slot *slot, tav_channel_direction dir, int error, bool now) {
    return tav_channel_slot_on_handler_shutdown_complete(slot, dir, error, now);
}
size_t s_rogue_initial_window(tav_channel_handler *) {
    return SIZE_MAX;
}
size_t s_rogue_overhead(tav_channel_handler *) {
    return 0;
}
void s_rogue_destroy(tav_channel_handler *handler) {
    delete static_cast<Rogue *>(handler->impl);
}

tav_channel_handler_vtable s_rogue_vtable = {
    s_rogue_read,
    s_rogue_write,
    s_rogue_window,
    s_rogue_shutdown,
    s_rogue_initial_window,
    s_rogue_overhead,
    s_rogue_destroy,
    nullptr,
    nullptr,
    nullptr};

TEST(H1Channel, RefusedWriteMessageStaysWithTheSender) {
    Loopback loopback;
    TestServer server(loopback, Hello);
    ClientConnection client(loopback, server.Port());
    ASSERT_TRUE(client.Ok());
    // What the send returned, filled in on the channel's thread.
    struct Outcome {
        int result = 0;
        int error = 0;
        bool sent = false;
        Waiter waiter;
    } outcome;
    tav_channel *channel = tav_http_connection_get_channel(client.connection);
    // Run on the channel's thread: add the slot and send one write message through the connection.
    struct Ctx {
        Outcome *outcome;
        tav_channel *channel;
        tav_channel_task task;
    } ctx{&outcome, channel, {}};
    tav_channel_task_init(
        &ctx.task,
        [](tav_channel_task *, void *arg, tav_task_status status) {
            auto *c = static_cast<Ctx *>(arg);
            int result = 0; // canceled: nothing was sent
            int error = 0;
            if (status == TAV_TASK_STATUS_RUN_READY) {
                auto *rogue = new Rogue;
                rogue->handler.vtable = &s_rogue_vtable;
                rogue->handler.alloc = tav_default_allocator();
                rogue->handler.impl = rogue;
                rogue->slot = tav_channel_slot_new(c->channel);
                tav_channel_slot_insert_end(c->channel, rogue->slot);
                tav_channel_slot_set_handler(rogue->slot, &rogue->handler);
                tav_io_message *message =
                    tav_channel_acquire_message_from_pool(c->channel, TAV_IO_MESSAGE_APPLICATION_DATA, 16);
                tav_byte_buf_write(&message->message_data, reinterpret_cast<const uint8_t *>("x"), 1);
                result = tav_channel_slot_send_message(rogue->slot, message, TAV_CHANNEL_DIR_WRITE);
                error = result ? tav_last_error() : 0;
                if (result)
                    tav_mem_release(message->allocator, message); // still ours: free it once
            }
            c->outcome->waiter.update([&] {
                c->outcome->result = result;
                c->outcome->error = error;
                c->outcome->sent = true;
            });
        },
        &ctx,
        "rogue_send");
    tav_channel_schedule_task_now(channel, &ctx.task);
    outcome.waiter.wait([&] { return outcome.sent; });
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.error, TAV_ERROR_INVALID_STATE);
    client.WaitShutdown();
    EXPECT_EQ(client.shutdownError, TAV_ERROR_INVALID_STATE);
}

// Stands in for the socket at the channel's left end after the server has answered and closed: the
// first write goes out; the answer waits to be read (trigger_read hands it on, then reports the
// close, as a read at the end of the stream does); every later write fails as on a closed socket.
// Owned by the channel from its installation: freed with the channel.
struct ClosedPeerSocket {
    tav_channel_handler handler{};
    tav_channel_slot *slot = nullptr;
    std::string answer;
    int writes = 0;
};

ClosedPeerSocket *s_peer(tav_channel_handler *handler) {
    return static_cast<ClosedPeerSocket *>(handler->impl);
}
int s_peer_read(tav_channel_handler *, tav_channel_slot *, tav_io_message *message) {
    tav_mem_release(message->allocator, message);
    return 0;
}
int s_peer_write(tav_channel_handler *handler, tav_channel_slot *slot, tav_io_message *message) {
    if (++s_peer(handler)->writes > 1)
        return tav_raise_error(TAV_IO_SOCKET_CLOSED);
    if (message->on_completion)
        message->on_completion(slot->channel, message, 0, message->user_data);
    tav_mem_release(message->allocator, message);
    return 0;
}
int s_peer_shutdown(tav_channel_handler *, tav_channel_slot *slot, tav_channel_direction dir, int error, bool now) {
    return tav_channel_slot_on_handler_shutdown_complete(slot, dir, error, now);
}
void s_peer_destroy(tav_channel_handler *handler) {
    delete s_peer(handler);
}
void s_peer_trigger_read(tav_channel_handler *handler) {
    ClosedPeerSocket *peer = s_peer(handler);
    if (!peer->answer.empty()) {
        const size_t size = peer->answer.size();
        tav_io_message *message =
            tav_channel_acquire_message_from_pool(peer->slot->channel, TAV_IO_MESSAGE_APPLICATION_DATA, size);
        tav_byte_buf_write(&message->message_data, reinterpret_cast<const uint8_t *>(peer->answer.data()), size);
        peer->answer.clear();
        if (tav_channel_slot_send_message(peer->slot, message, TAV_CHANNEL_DIR_READ)) {
            tav_mem_release(message->allocator, message);
        }
    }
    tav_channel_shutdown(peer->slot->channel, TAV_IO_SOCKET_CLOSED);
}

tav_channel_handler_vtable s_peer_vtable = {
    s_peer_read,
    s_peer_write,
    s_rogue_window,
    s_peer_shutdown,
    s_rogue_initial_window,
    s_rogue_overhead,
    s_peer_destroy,
    nullptr,
    nullptr,
    s_peer_trigger_read};

// A channel of the closed-peer socket and a client connection on its right.
struct PeerChannel {
    tav_channel *channel = nullptr;
    tav_http_connection *connection = nullptr;
    ClosedPeerSocket *peer = new ClosedPeerSocket();
    bool setup = false;
    bool shutdown = false;
    Waiter waiter;
};

TEST(H1Channel, AnswerWaitingWhenAWriteFailsOnTheClosedPeerIsRead) {
    Loopback loopback;
    PeerChannel pc;
    pc.peer->handler.vtable = &s_peer_vtable;
    pc.peer->handler.alloc = tav_default_allocator();
    pc.peer->handler.impl = pc.peer;
    pc.peer->answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig";
    tav_channel_options options{};
    options.event_loop = tav_event_loop_group_get_next_loop(loopback.elg);
    options.setup_user_data = &pc;
    options.shutdown_user_data = &pc;
    options.on_setup_completed = [](tav_channel *channel, int, void *user_data) {
        auto *p = static_cast<PeerChannel *>(user_data);
        p->peer->slot = tav_channel_slot_new(channel);
        tav_channel_slot_insert_end(channel, p->peer->slot);
        tav_channel_slot_set_handler(p->peer->slot, &p->peer->handler);
        tav_http_connection *connection = tav_http_connection_new_channel_handler(
            tav_default_allocator(), channel, false, false, false, false, 0, nullptr, nullptr, nullptr, nullptr);
        p->waiter.update([&] {
            p->connection = connection;
            p->setup = true;
        });
    };
    options.on_shutdown_completed = [](tav_channel *, int, void *user_data) {
        auto *p = static_cast<PeerChannel *>(user_data);
        p->waiter.update([&] { p->shutdown = true; });
    };
    pc.channel = tav_channel_new(tav_default_allocator(), &options);
    ASSERT_NE(pc.channel, nullptr);
    ASSERT_TRUE(pc.waiter.wait_for([&] { return pc.setup; }, std::chrono::seconds(5))) << "no channel set-up";
    ASSERT_NE(pc.connection, nullptr);

    const std::string body(1 << 20, 'u');
    Request put("PUT", "/", {{"Host", "x"}, {"Content-Length", std::to_string(body.size())}}, body);
    auto exchange = StartExchange(pc.connection, put.message);
    bool complete = exchange->WaitFor(std::chrono::seconds(5));
    if (!complete) {
        tav_http_connection_close(pc.connection);
        exchange->WaitFor(std::chrono::seconds(5));
    }
    EXPECT_TRUE(complete) << "the upload did not complete within 5 s";
    EXPECT_EQ(exchange->response.status, 413);
    EXPECT_EQ(exchange->response.body, "big");
    EXPECT_EQ(exchange->response.error, 0);

    exchange.reset();
    tav_http_connection_release(pc.connection);
    EXPECT_TRUE(pc.waiter.wait_for([&] { return pc.shutdown; }, std::chrono::seconds(5))) << "no channel shutdown";
    tav_channel_destroy(pc.channel);
}

} // namespace

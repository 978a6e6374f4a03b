// A fixture with an event-loop group, a host resolver and client and server bootstraps, and the
// bookkeeping of one connection request's callbacks (each must come exactly once).
#pragma once

#include "channel_test_support.h"

#include <unistd.h>

extern "C" {
#include <tav/io/channel_bootstrap.h>
#include <tav/io/event_loop.h>
#include <tav/io/host_resolver.h>
#include <tav/io/socket.h>
}

// Runs real client and server channels for tests and records what their callbacks report.
// BootstrapFixture creates the shared event loops, resolver and bootstraps. Its listen and connect
// pass a ServerSide or ClientConnection as user data, and the static callbacks cast that pointer
// back and record results through the object's Waiter, on which the test waits. These objects must
// therefore outlive the callbacks that point at them. A usual run is listen, connect, wait for
// set-up, close_client, then destroy_listener before TearDown.
struct ClientConnection {
    Waiter waiter;
    int setup_calls = 0;
    int shutdown_calls = 0;
    int setup_error = 0;
    int shutdown_error = 0;
    tav_channel *channel = nullptr;
    CaptureHandler *capture = nullptr;
    // Has to be filled in before connect is called, because on_setup reads it without going
    // through the waiter.
    std::string greeting; // written once the channel is set up

    ~ClientConnection() {
        // capture stays null when set-up failed or never happened, and then there is no handler to
        // wait for or free.
        if (capture != nullptr) {
            // A test that stopped early (a failed expectation) may leave the channel open: shut it down
            // so that its handler goes. When it still does not, the handler is left alone (never freed
            // under a live channel); the failed wait has reported it.
            if (waiter.read([&] { return shutdown_calls == 0; }))
                tav_channel_shutdown(channel, 0);
            if (waiter.wait([&] { return capture->destroyed; }))
                delete capture;
        }
    }

    static void on_setup(tav_client_bootstrap *, int error_code, tav_channel *channel, void *user_data) {
        auto *c = static_cast<ClientConnection *>(user_data);
        CaptureHandler *capture = nullptr;
        if (error_code == 0) {
            // A failed set-up installs no handler. The client passes false where the server passes
            // its echo flag: if both ends echoed, the same bytes would go back and forth without
            // end.
            capture = install_capture_handler(channel, &c->waiter, false);
            if (!c->greeting.empty()) {
                capture->write(c->greeting);
            }
        }
        // Counter, error, channel and handler change in a single update, after the greeting was
        // written, so a test that sees setup_calls rise finds the other fields filled in too.
        c->waiter.update([&] {
            ++c->setup_calls;
            c->setup_error = error_code;
            c->channel = channel;
            c->capture = capture;
        });
    }

    static void on_shutdown(tav_client_bootstrap *, int error_code, tav_channel *, void *user_data) {
        auto *c = static_cast<ClientConnection *>(user_data);
        c->waiter.update([&] {
            // A counter rather than a flag, so that a second callback would show up as 2.
            ++c->shutdown_calls;
            c->shutdown_error = error_code;
        });
    }
};

// Collects the events of one listener and of the connections it accepts. It owns the capture
// handlers, so it must stay alive until those channels are gone.
struct ServerSide {
    Waiter waiter;
    int incoming_ok = 0;
    int incoming_errors = 0;
    int shutdowns = 0;
    bool destroyed = false;
    // Read when a connection comes in, so a change affects only connections accepted later.
    bool echo = true;
    std::vector<CaptureHandler *> captures;

    ~ServerSide() {
        for (auto *c : captures) {
            // Nothing here shuts the channels down, so the test has to close them first. A handler
            // whose wait fails is not deleted, since its channel may still be using it.
            if (waiter.wait([&] { return c->destroyed; }))
                delete c;
        }
    }

    static void on_incoming(tav_server_bootstrap *, int error_code, tav_channel *channel, void *user_data) {
        auto *s = static_cast<ServerSide *>(user_data);
        CaptureHandler *capture = nullptr;
        if (error_code == 0) {
            capture = install_capture_handler(channel, &s->waiter, s->echo);
        }
        s->waiter.update([&] {
            if (error_code == 0) {
                ++s->incoming_ok;
                // Only successful connections add a handler, so captures never holds a null
                // pointer that the destructor would follow.
                s->captures.push_back(capture);
            } else {
                ++s->incoming_errors;
            }
        });
    }
    static void on_shutdown(tav_server_bootstrap *, int, tav_channel *, void *user_data) {
        auto *s = static_cast<ServerSide *>(user_data);
        s->waiter.update([&] { ++s->shutdowns; });
    }
    static void on_destroy(tav_server_bootstrap *, void *user_data) {
        auto *s = static_cast<ServerSide *>(user_data);
        s->waiter.update([&] { s->destroyed = true; });
    }
};

struct BootstrapFixture : ::testing::Test {
    tav_allocator *alloc = tav_default_allocator();
    tav_event_loop_group *group = nullptr;
    tav_host_resolver *resolver = nullptr;
    tav_client_bootstrap *client = nullptr;
    tav_server_bootstrap *server = nullptr;

    // Builds in order of dependence: the resolver needs the group, and the client bootstrap needs
    // both. A failed assertion ends the set-up there and leaves the later pointers null.
    void SetUp() override {
        group = tav_event_loop_group_new_default(alloc, 2, nullptr);
        ASSERT_NE(group, nullptr);
        tav_host_resolver_default_options resolver_options{};
        resolver_options.max_entries = 8;
        resolver_options.event_loop_group = group;
        resolver = tav_host_resolver_new_default(alloc, &resolver_options);
        ASSERT_NE(resolver, nullptr);
        tav_client_bootstrap_options client_options{};
        client_options.event_loop_group = group;
        client_options.host_resolver = resolver;
        client = tav_client_bootstrap_new(alloc, &client_options);
        ASSERT_NE(client, nullptr);
        server = tav_server_bootstrap_new(alloc, group);
        ASSERT_NE(server, nullptr);
    }

    // Releases the bootstraps before the resolver and group they were built on.
    void TearDown() override {
        tav_client_bootstrap_release(client);
        tav_server_bootstrap_release(server);
        tav_host_resolver_release(resolver);
        tav_event_loop_group_release(group);
    }

    static tav_socket_options stream_options(tav_socket_domain domain) {
        tav_socket_options options{};
        options.type = TAV_SOCKET_STREAM;
        options.domain = domain;
        options.connect_timeout_ms = 5000;
        return options;
    }

    tav_socket *listen(
        ServerSide *side,
        const char *host,
        const tav_socket_options *socket_options,
        const tav_tls_connection_options *tls = nullptr) {
        tav_server_socket_channel_bootstrap_options options{};
        options.bootstrap = server;
        options.host_name = host;
        // Port 0 lets the system pick a free port for an IP socket, so parallel runs do not
        // collide. A test must ask the returned listener for the real port before it connects.
        options.port = 0;
        options.socket_options = socket_options;
        options.tls_options = tls;
        options.incoming_callback = ServerSide::on_incoming;
        options.shutdown_callback = ServerSide::on_shutdown;
        options.destroy_callback = ServerSide::on_destroy;
        options.user_data = side;
        return tav_server_bootstrap_new_socket_listener(&options);
    }

    // Destroying a listener finishes asynchronously, so this waits for on_destroy, which still
    // writes to side.
    void destroy_listener(ServerSide *side, tav_socket *listener) {
        tav_server_bootstrap_destroy_socket_listener(server, listener);
        side->waiter.wait([&] { return side->destroyed; });
    }

    // The return value covers only the start of the attempt. Whether the connection came up is
    // reported later through on_setup, so the test must wait on conn.
    int connect(
        ClientConnection *conn,
        const char *host,
        uint16_t port,
        const tav_socket_options *socket_options,
        const tav_tls_connection_options *tls = nullptr) {
        tav_socket_channel_bootstrap_options options{};
        options.bootstrap = client;
        options.host_name = host;
        options.port = port;
        options.socket_options = socket_options;
        options.tls_options = tls;
        options.setup_callback = ClientConnection::on_setup;
        options.shutdown_callback = ClientConnection::on_shutdown;
        options.user_data = conn;
        return tav_client_bootstrap_new_socket_channel(&options);
    }

    // Shuts a set-up client channel down and waits for its one shutdown callback.
    static void close_client(ClientConnection *conn) {
        // Needs a channel that on_setup has already delivered without error, because conn->channel
        // is null before that.
        tav_channel_shutdown(conn->channel, 0);
        // Waits for "more than 0" rather than exactly 1, so a duplicate callback cannot stall the
        // wait and the test can still check the count.
        conn->waiter.wait([&] { return conn->shutdown_calls > 0; });
    }
};

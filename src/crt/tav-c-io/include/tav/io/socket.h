#ifndef TAV_IO_SOCKET_H
#define TAV_IO_SOCKET_H
/*
 * Non-blocking sockets: stream or datagram over IPv4, IPv6 or a local (Unix-domain) path.
 *
 * A socket is used from its event loop's thread, except `tav_socket_init`, `bind`, `listen`,
 * `connect` (before it is on a loop) and closing or stopping a listener from another thread (which
 * blocks until the loop has done it). Connection, accept and written callbacks never run inside the
 * call that requested them. The public record may live in the caller's memory; its own record lives
 * until the last running callback returns, so a callback may close and clean up the socket.
 * Every descriptor is close-on-exec; sends never raise SIGPIPE.
 */
#include <tav/common/byte_buf.h>
#include <tav/io/channel.h>
#include <tav/io/event_loop.h>
#include <tav/io/io.h>

TAV_EXTERN_C_BEGIN

enum tav_socket_domain {
    TAV_SOCKET_IPV4 = 0,
    TAV_SOCKET_IPV6 = 1,
    TAV_SOCKET_LOCAL = 2,
};

enum tav_socket_type {
    TAV_SOCKET_STREAM = 0,
    TAV_SOCKET_DGRAM = 1,
};

struct tav_socket_options {
    enum tav_socket_type type;
    enum tav_socket_domain domain;
    uint32_t connect_timeout_ms;
    /* Seconds; 0 keeps the system value. Idle time and interval are set only when both are non-zero. */
    uint16_t keep_alive_interval_sec;
    uint16_t keep_alive_timeout_sec;
    uint16_t keep_alive_max_failed_probes;
    bool keepalive;
};

/* The local-socket path size of the platform the runtime was designed for, kept on every platform. */
#define TAV_ADDRESS_MAX_LEN 104

struct tav_socket_endpoint {
    char address[TAV_ADDRESS_MAX_LEN];
    uint16_t port;
};

enum tav_socket_state {
    TAV_SOCKET_STATE_INIT = 0x01,
    TAV_SOCKET_STATE_CONNECTING = 0x02,
    TAV_SOCKET_STATE_CONNECTED_READ = 0x04,
    TAV_SOCKET_STATE_CONNECTED_WRITE = 0x08,
    TAV_SOCKET_STATE_BOUND = 0x10,
    TAV_SOCKET_STATE_LISTENING = 0x20,
    TAV_SOCKET_STATE_TIMEDOUT = 0x40,
    TAV_SOCKET_STATE_ERROR = 0x80,
    TAV_SOCKET_STATE_CLOSED = 0x81,
};

struct tav_socket;

typedef void(tav_socket_on_connection_result_fn)(struct tav_socket *socket, int error_code, void *user_data);
/* (listener, error, new socket or null, user data). The new socket is owned by the callee. */
typedef void(tav_socket_on_accept_result_fn)(
    struct tav_socket *socket, int error_code, struct tav_socket *new_socket, void *user_data);
typedef void(tav_socket_on_write_completed_fn)(
    struct tav_socket *socket, int error_code, size_t bytes_written, void *user_data);
typedef void(tav_socket_on_readable_fn)(struct tav_socket *socket, int error_code, void *user_data);

struct tav_socket {
    struct tav_allocator *allocator;
    struct tav_socket_endpoint local_endpoint;
    struct tav_socket_endpoint remote_endpoint;
    struct tav_socket_options options;
    struct tav_io_handle io_handle;
    struct tav_event_loop *event_loop;
    struct tav_channel_handler *handler;
    int state;
    tav_socket_on_readable_fn *readable_fn;
    void *readable_user_data;
    tav_socket_on_connection_result_fn *connection_result_fn;
    tav_socket_on_accept_result_fn *accept_result_fn;
    void *connect_accept_user_data;
    void *impl;
};

int tav_socket_init(struct tav_socket *socket, struct tav_allocator *alloc, const struct tav_socket_options *options);
void tav_socket_clean_up(struct tav_socket *socket);
int tav_socket_connect(
    struct tav_socket *socket,
    const struct tav_socket_endpoint *remote_endpoint,
    struct tav_event_loop *event_loop,
    tav_socket_on_connection_result_fn *on_connection_result,
    void *user_data);
int tav_socket_bind(struct tav_socket *socket, const struct tav_socket_endpoint *local_endpoint);
int tav_socket_get_bound_address(const struct tav_socket *socket, struct tav_socket_endpoint *out_address);
int tav_socket_listen(struct tav_socket *socket, int backlog_size);
int tav_socket_start_accept(
    struct tav_socket *socket,
    struct tav_event_loop *accept_loop,
    tav_socket_on_accept_result_fn *on_accept_result,
    void *user_data);
int tav_socket_stop_accept(struct tav_socket *socket);
int tav_socket_close(struct tav_socket *socket);
int tav_socket_shutdown_dir(struct tav_socket *socket, enum tav_channel_direction dir);
int tav_socket_set_options(struct tav_socket *socket, const struct tav_socket_options *options);
int tav_socket_assign_to_event_loop(struct tav_socket *socket, struct tav_event_loop *event_loop);
struct tav_event_loop *tav_socket_get_event_loop(struct tav_socket *socket);
int tav_socket_subscribe_to_readable_events(
    struct tav_socket *socket, tav_socket_on_readable_fn *on_readable, void *user_data);
/* Reads into the buffer's free space. TAV_IO_READ_WOULD_BLOCK when nothing is there;
 * TAV_IO_SOCKET_CLOSED at end of stream (0 bytes into a buffer with room). */
int tav_socket_read(struct tav_socket *socket, struct tav_byte_buf *buffer, size_t *amount_read);
/* The cursor's bytes must stay valid until the written callback. -1 (and no callback) when this
 * request failed at once. */
int tav_socket_write(
    struct tav_socket *socket,
    const struct tav_byte_cursor *cursor,
    tav_socket_on_write_completed_fn *written_fn,
    void *user_data);
int tav_socket_get_error(struct tav_socket *socket);
bool tav_socket_is_open(struct tav_socket *socket);
/* A unique local path "testsock<uuid>.sock" in the working directory. */
void tav_socket_endpoint_init_local_address_for_test(struct tav_socket_endpoint *endpoint);

TAV_EXTERN_C_END

#endif /* TAV_IO_SOCKET_H */

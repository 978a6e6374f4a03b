/* Non-blocking BSD sockets under the event loop. */
#define _GNU_SOURCE
#include <tav/io/socket.h>

#include <tav/common/condition_variable.h>
#include <tav/common/mutex.h>
#include <tav/common/ref_count.h>
#include <tav/common/string.h>
#include <tav/common/uuid.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Prefixes each message with the socket's address and descriptor. The macro evaluates its socket
   argument twice and dereferences it, so pass a plain pointer to a live socket, and do not use it
   after a callback that may have destroyed the socket. */
#define SOCK_LOGF(level, socket, fmt, ...)                                                                             \
    TAV_LOGF(level, TAV_LS_IO_SOCKET, "id=%p fd=%d: " fmt, (void *)(socket), (socket)->io_handle.fd, ##__VA_ARGS__)

/* Translates an errno value into a library error code and returns it without raising it, so
   callers decide whether to raise. Values with no case of their own end up as
   TAV_IO_SOCKET_NOT_CONNECTED. EPIPE is one of them, which is why the read and write paths test
   for it before coming here. */
static int s_determine_socket_error(int error) {
    switch (error) {
        case ENOENT:
        case EINVAL:
            return TAV_ERROR_FILE_INVALID_PATH;
        case ENOMEM:
        case ENOBUFS:
            return TAV_ERROR_OOM;
        case EACCES:
            return TAV_ERROR_NO_PERMISSION;
        case ENFILE:
        case EMFILE:
            return TAV_ERROR_MAX_FDS_EXCEEDED;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        /* On platforms where both names share one number, a second case label with the same value
           would not compile, hence the preprocessor guard. */
        case EWOULDBLOCK:
#endif
            return TAV_IO_READ_WOULD_BLOCK;
        case EAFNOSUPPORT:
            return TAV_IO_SOCKET_UNSUPPORTED_ADDRESS_FAMILY;
        case EADDRINUSE:
            return TAV_IO_SOCKET_ADDRESS_IN_USE;
        case EADDRNOTAVAIL:
            return TAV_IO_SOCKET_INVALID_ADDRESS;
        case ENETDOWN:
            return TAV_IO_SOCKET_NETWORK_DOWN;
        case ENETUNREACH:
        case EHOSTUNREACH:
            return TAV_IO_SOCKET_NO_ROUTE_TO_HOST;
        case ECONNABORTED:
            return TAV_IO_SOCKET_CONNECT_ABORTED;
        case ECONNRESET:
            return TAV_IO_SOCKET_CLOSED;
        case ETIMEDOUT:
            return TAV_IO_SOCKET_TIMEOUT;
        case ECONNREFUSED:
            return TAV_IO_SOCKET_CONNECTION_REFUSED;
        default:
            return TAV_IO_SOCKET_NOT_CONNECTED;
    }
}

/* One queued write. It sits in write_queue until its bytes are sent or an error ends it, then
   moves to written_queue until its callback has run. A request is on one list at a time, since
   both lists use the same node. */
struct socket_write_request {
    /* Copy of the caller's pointer and length, not of the bytes, so the caller's buffer must stay
       valid until written_fn runs. It is advanced after each send and therefore describes what is
       still unsent. */
    struct tav_byte_cursor cursor_cpy;
    tav_socket_on_write_completed_fn *written_fn;
    void *write_user_data;
    struct tav_ilist_node node;
    /* Length at submission. Subtracting the remaining cursor length gives the bytes sent: a
       10-byte request with 6 left reports 4. */
    size_t original_buffer_len;
    int error_code;
};

/* Connection attempt shared by the event handler and a task on the loop. Whichever settles the
   attempt first sets socket to NULL, and the other then finds nothing to do. Once the task has
   been scheduled, the task alone frees this record, because the loop still refers to the task
   embedded in it. */
struct posix_socket_connect_args {
    struct tav_task task;
    struct tav_allocator *allocator;
    struct tav_socket *socket;
};

/* Private state behind tav_socket's impl pointer. It is reference counted separately from the
   socket, so a handler or task that holds a reference can still read it after a user callback has
   cleaned up the socket. */
struct posix_socket {
    /* Requests not yet fully sent, oldest first. The front one may be partly sent. */
    struct tav_ilist write_queue;
    /* Requests whose outcome is settled but whose callback has not run yet. */
    struct tav_ilist written_queue;
    struct tav_task written_task;
    /* Non-NULL only while a connection attempt is undecided. */
    struct posix_socket_connect_args *connect_args;
    struct tav_ref_count internal_refcount;
    struct tav_allocator *allocator;
    /* Back pointer that tav_socket_clean_up sets to NULL, so a task that outlives the socket can
       tell it is gone. */
    struct tav_socket *socket;
    /* Keeps written_task from being scheduled a second time while it is already waiting on the
       loop. */
    bool written_task_scheduled;
    /* True while the descriptor is registered with an event loop. Handlers check it again after
       each user callback, because that callback may have closed the socket. */
    bool currently_subscribed;
    /* Loop condition of the accept handler. Clearing it from inside an accept callback ends the
       loop before the next accept4 call. */
    bool continue_accept;
    /* Points at a local flag of the accept handler while the accept callback runs, so that a close
       made inside the callback can be noticed without touching the socket. */
    bool *close_happened;
    /* Readiness that arrived before anyone subscribed to readable events: delivered at subscription,
     * since an edge-triggered loop reports it only once. */
    bool readable_pending;
    /* Error to hand over with the stored notification. Zero means plain readability,
       TAV_IO_SOCKET_CLOSED means the peer hung up. */
    int readable_pending_error;
    bool readable_task_scheduled;
    struct tav_task readable_task;
};

/* Runs when the last reference is dropped. It frees only the private state, as the tav_socket
   itself belongs to the caller. */
static void s_socket_impl_destroy(void *user_data) {
    struct posix_socket *impl = user_data;
    tav_mem_release(impl->allocator, impl);
}

/* Returns -1 for an unknown domain, which s_create_socket turns into an unsupported address family
   error before any descriptor exists. */
static int s_convert_domain(enum tav_socket_domain domain) {
    switch (domain) {
        case TAV_SOCKET_IPV4:
            return AF_INET;
        case TAV_SOCKET_IPV6:
            return AF_INET6;
        case TAV_SOCKET_LOCAL:
            return AF_UNIX;
        default:
            return -1;
    }
}

/* Any value other than TAV_SOCKET_STREAM yields a datagram socket. */
static int s_convert_type(enum tav_socket_type type) {
    return type == TAV_SOCKET_STREAM ? SOCK_STREAM : SOCK_DGRAM;
}

/* Opens the descriptor and applies the options. sock->options must already hold a copy of options,
   since tav_socket_set_options refuses a domain or type that differs from the stored one. */
static int s_create_socket(struct tav_socket *sock, const struct tav_socket_options *options) {
    int domain = s_convert_domain(options->domain);
    if (domain < 0) {
        return tav_raise_error(TAV_IO_SOCKET_UNSUPPORTED_ADDRESS_FAMILY);
    }
    /* Both flags are set by the socket call itself. Non-blocking mode keeps connect, send and read
       from stalling the loop thread, and close-on-exec leaves no moment in which another thread's
       fork and exec could inherit the descriptor. */
    int fd = socket(domain, s_convert_type(options->type) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    /* Saved at once because the logging call below may overwrite errno. */
    int errno_value = errno;
    TAV_LOGF_DEBUG(
        TAV_LS_IO_SOCKET,
        "id=%p fd=%d: initializing with domain %d and type %d",
        (void *)sock,
        fd,
        options->domain,
        options->type);
    if (fd == -1) {
        return tav_raise_error(s_determine_socket_error(errno_value));
    }
    /* Must be stored before the options are applied, because setsockopt is called on io_handle.fd. */
    sock->io_handle.fd = fd;
    return tav_socket_set_options(sock, options);
}

/* Shared by tav_socket_init and the accept handler. A negative existing_socket_fd asks for a new
   descriptor, otherwise the given one is adopted. With an adopted descriptor the only failure is
   the allocation of impl, which happens before the descriptor is stored, so on error the caller
   still owns it and has to close it. */
static int s_socket_init(
    struct tav_socket *socket,
    struct tav_allocator *alloc,
    const struct tav_socket_options *options,
    int existing_socket_fd) {
    /* Clearing first means a failed initialisation leaves impl NULL, and tav_socket_clean_up then
       returns immediately. It also lets the accept handler pass in uninitialised memory. */
    memset(socket, 0, sizeof(*socket));
    struct posix_socket *impl = tav_mem_calloc(alloc, 1, sizeof(struct posix_socket));
    if (impl == NULL) {
        return TAV_OP_ERR;
    }
    socket->allocator = alloc;
    socket->io_handle.fd = -1;
    socket->state = TAV_SOCKET_STATE_INIT;
    /* Copied before s_create_socket so that the domain and type comparison in
       tav_socket_set_options succeeds. */
    socket->options = *options;

    if (existing_socket_fd < 0) {
        if (s_create_socket(socket, options)) {
            tav_mem_release(alloc, impl);
            socket->impl = NULL;
            return TAV_OP_ERR;
        }
    } else {
        socket->io_handle.fd = existing_socket_fd;
        tav_socket_set_options(socket, options);
    }
    tav_ilist_init(&impl->write_queue);
    tav_ilist_init(&impl->written_queue);
    impl->allocator = alloc;
    impl->socket = socket;
    /* The count starts with the one reference owned by the socket, which tav_socket_clean_up gives
       back. */
    tav_ref_count_init(&impl->internal_refcount, impl, s_socket_impl_destroy);
    socket->impl = impl;
    return TAV_OP_SUCCESS;
}

int tav_socket_init(struct tav_socket *socket, struct tav_allocator *alloc, const struct tav_socket_options *options) {
    return s_socket_init(socket, alloc, options, -1);
}

/* Closes the socket if needed and drops its reference to the private state. The structure is
   zeroed at the end, so a second call sees a NULL impl and does nothing. */
void tav_socket_clean_up(struct tav_socket *socket) {
    if (socket->impl == NULL) {
        return;
    }
    struct posix_socket *impl = socket->impl;
    if (tav_socket_is_open(socket)) {
        SOCK_LOGF(TAV_LL_DEBUG, socket, "is still open, closing...");
        tav_socket_close(socket);
    }
    /* Has to happen before the release: a pending task may keep impl alive and would otherwise
       follow a pointer to a socket its owner may have freed. */
    impl->socket = NULL;
    /* A non-zero result means that a handler further up the stack or a scheduled task still holds
       a reference. The last of them to release it frees impl. */
    if (tav_ref_count_release(&impl->internal_refcount) != 0) {
        TAV_LOGF_DEBUG(
            TAV_LS_IO_SOCKET,
            "id=%p fd=%d: is still pending io letting it dangle and cleaning up later.",
            (void *)socket,
            socket->io_handle.fd);
    }
    memset(socket, 0, sizeof(*socket));
    /* Zero is a valid descriptor number, so the cleared structure needs -1 for tav_socket_is_open
       to report false. */
    socket->io_handle.fd = -1;
}

/* ---- addresses ---- */

struct socket_address {
    union {
        struct sockaddr_in addr_in;
        struct sockaddr_in6 addr_in6;
        struct sockaddr_un un_addr;
        struct sockaddr_storage storage;
    } sock_addr_types;
    socklen_t len;
};

/* Builds a native address from the textual endpoint, choosing the format by the socket's own
   domain rather than by the look of the text. An IPv6 string given to an IPv4 socket therefore
   fails as an invalid address. */
static int s_parse_endpoint(
    struct tav_socket *socket, const struct tav_socket_endpoint *endpoint, struct socket_address *address) {
    size_t address_strlen = 0;
    if (tav_secure_strlen(endpoint->address, TAV_ADDRESS_MAX_LEN, &address_strlen)) {
        return TAV_OP_ERR;
    }
    /* Fields not assigned below, such as the IPv6 scope and flow information, must reach the
       kernel as zero. */
    memset(address, 0, sizeof(*address));
    /* Starts at the success value of inet_pton because the local domain never calls that function
       and has to pass the check at the end. */
    int pton_err = 1;
    if (socket->options.domain == TAV_SOCKET_IPV4) {
        pton_err = inet_pton(AF_INET, endpoint->address, &address->sock_addr_types.addr_in.sin_addr);
        /* The kernel expects the port in network byte order: port 80 is stored as the bytes 0x00
           0x50 whatever the host's own order. */
        address->sock_addr_types.addr_in.sin_port = htons(endpoint->port);
        address->sock_addr_types.addr_in.sin_family = AF_INET;
        address->len = sizeof(struct sockaddr_in);
    } else if (socket->options.domain == TAV_SOCKET_IPV6) {
        pton_err = inet_pton(AF_INET6, endpoint->address, &address->sock_addr_types.addr_in6.sin6_addr);
        address->sock_addr_types.addr_in6.sin6_port = htons(endpoint->port);
        address->sock_addr_types.addr_in6.sin6_family = AF_INET6;
        address->len = sizeof(struct sockaddr_in6);
    } else if (socket->options.domain == TAV_SOCKET_LOCAL) {
        address->sock_addr_types.un_addr.sun_family = AF_UNIX;
        memcpy(address->sock_addr_types.un_addr.sun_path, endpoint->address, address_strlen);
        address->len = sizeof(struct sockaddr_un);
    } else {
        return tav_raise_error(TAV_IO_SOCKET_UNSUPPORTED_ADDRESS_FAMILY);
    }
    if (pton_err != 1) {
        int errno_value = errno;
        SOCK_LOGF(TAV_LL_ERROR, socket, "failed to parse address %s:%d.", endpoint->address, (int)endpoint->port);
        /* inet_pton returns 0 for text that is not a valid address and leaves errno alone. Only -1
           comes with an errno worth translating. */
        return tav_raise_error(pton_err == 0 ? TAV_IO_SOCKET_INVALID_ADDRESS : s_determine_socket_error(errno_value));
    }
    return TAV_OP_SUCCESS;
}

/* Asks the kernel which address the descriptor really has. This matters when the caller bound to
   port 0, since the kernel then picks the port. The result is assembled in a temporary, so a
   failure leaves the previous local_endpoint untouched. */
static int s_update_local_endpoint(struct tav_socket *socket) {
    struct tav_socket_endpoint tmp_endpoint;
    /* The zero fill also terminates the UNIX path, because the memcpy below copies the characters
       without their terminator. */
    memset(&tmp_endpoint, 0, sizeof(tmp_endpoint));
    struct sockaddr_storage address;
    memset(&address, 0, sizeof(address));
    socklen_t address_size = sizeof(address);
    if (getsockname(socket->io_handle.fd, (struct sockaddr *)&address, &address_size) != 0) {
        int errno_value = errno;
        SOCK_LOGF(TAV_LL_ERROR, socket, "getsockname() failed with error %d", errno_value);
        return tav_raise_error(s_determine_socket_error(errno_value));
    }
    if (address.ss_family == AF_INET) {
        struct sockaddr_in *s = (struct sockaddr_in *)&address;
        tmp_endpoint.port = ntohs(s->sin_port);
        if (inet_ntop(AF_INET, &s->sin_addr, tmp_endpoint.address, sizeof(tmp_endpoint.address)) == NULL) {
            int errno_value = errno;
            SOCK_LOGF(TAV_LL_ERROR, socket, "inet_ntop() failed with error %d", errno_value);
            return tav_raise_error(s_determine_socket_error(errno_value));
        }
    } else if (address.ss_family == AF_INET6) {
        struct sockaddr_in6 *s = (struct sockaddr_in6 *)&address;
        tmp_endpoint.port = ntohs(s->sin6_port);
        if (inet_ntop(AF_INET6, &s->sin6_addr, tmp_endpoint.address, sizeof(tmp_endpoint.address)) == NULL) {
            int errno_value = errno;
            SOCK_LOGF(TAV_LL_ERROR, socket, "inet_ntop() failed with error %d", errno_value);
            return tav_raise_error(s_determine_socket_error(errno_value));
        }
    } else if (address.ss_family == AF_UNIX) {
        struct sockaddr_un *s = (struct sockaddr_un *)&address;
        /* The kernel need not terminate sun_path when the name fills it, so the scan is bounded by
           the array size. */
        size_t sun_len = strnlen(s->sun_path, sizeof(s->sun_path));
        if (sun_len >= TAV_ADDRESS_MAX_LEN) {
            SOCK_LOGF(TAV_LL_ERROR, socket, "UNIX domain socket name is too long");
            return tav_raise_error(TAV_IO_SOCKET_INVALID_ADDRESS);
        }
        memcpy(tmp_endpoint.address, s->sun_path, sun_len);
        tmp_endpoint.port = 0;
    } else {
        return tav_raise_error(TAV_IO_SOCKET_UNSUPPORTED_ADDRESS_FAMILY);
    }
    socket->local_endpoint = tmp_endpoint;
    return TAV_OP_SUCCESS;
}

/* ---- connect ---- */

static void
s_socket_event(struct tav_event_loop *event_loop, struct tav_io_handle *handle, int events, void *user_data);

/* Marks the socket failed and tells whoever is waiting. A connecting socket has
   connection_result_fn set, a listening one has accept_result_fn. The callback may destroy the
   socket, so callers must not touch it after this returns. */
static void s_on_connection_error(struct tav_socket *socket, int error) {
    socket->state = TAV_SOCKET_STATE_ERROR;
    SOCK_LOGF(TAV_LL_DEBUG, socket, "connection failure");
    if (socket->connection_result_fn != NULL) {
        socket->connection_result_fn(socket, error, socket->connect_accept_user_data);
    } else if (socket->accept_result_fn != NULL) {
        socket->accept_result_fn(socket, error, NULL, socket->connect_accept_user_data);
    }
}

/* Finishes an attempt that the event loop reported as ready, or that connect completed at once. It
   ends the connect subscription, asks the kernel for the real outcome, and on success registers
   the socket again with s_socket_event as its handler. */
static void s_on_connection_success(struct tav_socket *socket) {
    struct tav_event_loop *event_loop = socket->event_loop;
    struct posix_socket *impl = socket->impl;
    /* An immediate connect arrives here through s_run_connect_success without ever having
       subscribed, so there may be nothing to undo. */
    if (impl->currently_subscribed) {
        tav_event_loop_unsubscribe_from_io_events(event_loop, &socket->io_handle);
        impl->currently_subscribed = false;
    }
    /* tav_socket_assign_to_event_loop refuses a socket that already has a loop, so the field is
       cleared here and the saved local is passed in below. */
    socket->event_loop = NULL;

    int connect_result = 0;
    socklen_t result_length = sizeof(connect_result);
    /* A writable descriptor only says that the attempt has ended. SO_ERROR tells how: 0 for
       connected, or an errno such as ECONNREFUSED. */
    if (getsockopt(socket->io_handle.fd, SOL_SOCKET, SO_ERROR, &connect_result, &result_length) < 0) {
        int errno_value = errno;
        SOCK_LOGF(TAV_LL_DEBUG, socket, "failed to determine connection error %d", errno_value);
        int tav_error = s_determine_socket_error(errno_value);
        tav_raise_error(tav_error);
        s_on_connection_error(socket, tav_error);
        return;
    }
    if (connect_result != 0) {
        SOCK_LOGF(TAV_LL_DEBUG, socket, "connection error %d", connect_result);
        int tav_error = s_determine_socket_error(connect_result);
        tav_raise_error(tav_error);
        s_on_connection_error(socket, tav_error);
        return;
    }
    SOCK_LOGF(TAV_LL_INFO, socket, "connection success");
    s_update_local_endpoint(socket);
    /* The states are bit flags. Both directions start open, and tav_socket_shutdown_dir clears
       them one at a time. */
    socket->state = TAV_SOCKET_STATE_CONNECTED_WRITE | TAV_SOCKET_STATE_CONNECTED_READ;
    if (tav_socket_assign_to_event_loop(socket, event_loop)) {
        SOCK_LOGF(
            TAV_LL_ERROR,
            socket,
            "assignment to event loop %p failed with error %d",
            (void *)event_loop,
            tav_last_error());
        s_on_connection_error(socket, tav_last_error());
        return;
    }
    /* Last step on purpose, since the callback may close or clean up the socket. */
    socket->connection_result_fn(socket, TAV_OP_SUCCESS, socket->connect_accept_user_data);
}

static void
s_socket_connect_event(struct tav_event_loop *event_loop, struct tav_io_handle *handle, int events, void *user_data) {
    (void)event_loop;
    (void)handle;
    struct posix_socket_connect_args *socket_args = user_data;
    TAV_LOGF_TRACE(TAV_LS_IO_SOCKET, "fd=%d: connection activity handler triggered ", handle->fd);
    /* The attempt has already been settled, by the time-out task or by a close. The record itself
       is still valid because only its task frees it. */
    if (socket_args->socket == NULL) {
        return;
    }
    struct tav_socket *socket = socket_args->socket;
    TAV_LOGF_TRACE(TAV_LS_IO_SOCKET, "fd=%d: has not timed out yet proceeding with connection.", handle->fd);
    struct posix_socket *impl = socket->impl;
    /* An event that carries an error or close flag goes to the failure path even if it also says
       writable. */
    if (!(events & TAV_IO_EVENT_ERROR || events & TAV_IO_EVENT_CLOSED) &&
        (events & TAV_IO_EVENT_READABLE || events & TAV_IO_EVENT_WRITABLE)) {
        /* Detaching the record before any callback runs tells the time-out task that the attempt
           is over. When the task fires later it only frees the record. */
        socket_args->socket = NULL;
        impl->connect_args = NULL;
        s_on_connection_success(socket);
        return;
    }
    int tav_error = tav_socket_get_error(socket);
    /* Keeps the attempt alive: the record stays attached, so a later event or the time-out still
       settles it. */
    if (tav_error == TAV_IO_READ_WOULD_BLOCK) {
        TAV_LOGF_TRACE(TAV_LS_IO_SOCKET, "fd=%d: spurious event, waiting for another notification.", handle->fd);
        return;
    }
    if (tav_error == TAV_OP_SUCCESS) {
        /* Hung up without a pending error: the connection did not come about. */
        tav_error = TAV_IO_SOCKET_NOT_CONNECTED;
    }
    /* The subscription stays in place on this path. Further events stop at the NULL check above,
       and tav_socket_close removes the registration later. */
    socket_args->socket = NULL;
    impl->connect_args = NULL;
    tav_raise_error(tav_error);
    s_on_connection_error(socket, tav_error);
}

/* Scheduled for the connect deadline and run whether or not the attempt is still open. If it is,
   the socket is closed and the failure reported. In both cases the record is freed here. */
static void s_handle_socket_timeout(struct tav_task *task, void *args, enum tav_task_status status) {
    struct posix_socket_connect_args *socket_args = args;
    TAV_LOGF_TRACE(TAV_LS_IO_SOCKET, "task_id=%p: timeout task triggered, evaluating timeouts.", (void *)task);
    if (socket_args->socket != NULL) {
        struct tav_socket *socket = socket_args->socket;
        SOCK_LOGF(TAV_LL_ERROR, socket, "timed out, shutting down.");
        socket->state = TAV_SOCKET_STATE_TIMEDOUT;
        int error_code = TAV_IO_SOCKET_TIMEOUT;
        struct posix_socket *impl = socket->impl;
        /* Any other status is reported as loop shutdown rather than as a time-out. The
           registration's resources are then freed directly instead of going through an
           unsubscribe. */
        if (status == TAV_TASK_STATUS_RUN_READY) {
            tav_event_loop_unsubscribe_from_io_events(socket->event_loop, &socket->io_handle);
        } else {
            error_code = TAV_IO_EVENT_LOOP_SHUTDOWN;
            tav_event_loop_free_io_event_resources(socket->event_loop, &socket->io_handle);
        }
        /* With the loop detached, tav_socket_close skips its thread check and does not try to
           unsubscribe a second time. */
        socket->event_loop = NULL;
        impl->currently_subscribed = false;
        /* Cleared on both sides before the close and the callback, so neither can reach a record
           that is about to be freed. */
        socket_args->socket = NULL;
        impl->connect_args = NULL;
        tav_raise_error(error_code);
        tav_socket_close(socket);
        s_on_connection_error(socket, error_code);
    }
    /* Uses the allocator kept in the record, because the socket may have been destroyed by the
       callback or long before this task ran. */
    tav_mem_release(socket_args->allocator, socket_args);
}

/* Reports an immediate connect from the loop rather than from inside tav_socket_connect, so the
   caller sees its callback arrive the same way in both cases. A close made in the meantime has set
   the socket to NULL, and then only the record is freed. */
static void s_run_connect_success(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct posix_socket_connect_args *socket_args = arg;
    if (socket_args->socket != NULL) {
        struct tav_socket *socket = socket_args->socket;
        struct posix_socket *impl = socket->impl;
        socket_args->socket = NULL;
        impl->connect_args = NULL;
        if (status == TAV_TASK_STATUS_RUN_READY) {
            s_on_connection_success(socket);
        } else {
            tav_raise_error(TAV_IO_SOCKET_CONNECT_ABORTED);
            /* The task is not being run normally, so the attempt is reported as aborted. The loop
               is dropped first, which keeps a close made in the callback away from it. */
            socket->event_loop = NULL;
            s_on_connection_error(socket, TAV_IO_SOCKET_CONNECT_ABORTED);
        }
    }
    tav_mem_release(socket_args->allocator, socket_args);
}

/* Starts a connection attempt and returns at once. When it returns success, the outcome comes
   later through on_connection_result. When connect itself or the subscription fails, the error is
   only returned and the callback is not called. */
int tav_socket_connect(
    struct tav_socket *socket,
    const struct tav_socket_endpoint *remote_endpoint,
    struct tav_event_loop *event_loop,
    tav_socket_on_connection_result_fn *on_connection_result,
    void *user_data) {
    SOCK_LOGF(TAV_LL_DEBUG, socket, "beginning connect.");
    if (socket->event_loop != NULL) {
        return tav_raise_error(TAV_IO_EVENT_LOOP_ALREADY_ASSIGNED);
    }
    if (socket->options.type != TAV_SOCKET_DGRAM) {
        if (socket->state != TAV_SOCKET_STATE_INIT) {
            return tav_raise_error(TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE);
        }
    } else if (socket->state != TAV_SOCKET_STATE_INIT && socket->state != TAV_SOCKET_STATE_CONNECTED_READ) {
        return tav_raise_error(TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE);
    }
    struct socket_address address;
    if (s_parse_endpoint(socket, remote_endpoint, &address)) {
        return TAV_OP_ERR;
    }
    SOCK_LOGF(
        TAV_LL_DEBUG, socket, "connecting to endpoint %s:%d.", remote_endpoint->address, (int)remote_endpoint->port);

    struct posix_socket *impl = socket->impl;
    socket->state = TAV_SOCKET_STATE_CONNECTING;
    socket->remote_endpoint = *remote_endpoint;
    socket->connect_accept_user_data = user_data;
    socket->connection_result_fn = on_connection_result;

    impl->connect_args = tav_mem_calloc(socket->allocator, 1, sizeof(struct posix_socket_connect_args));
    if (impl->connect_args == NULL) {
        return TAV_OP_ERR;
    }
    impl->connect_args->socket = socket;
    impl->connect_args->allocator = socket->allocator;
    /* Prepared as the time-out task by default. The immediate success branch below initialises it
       again with a different function before scheduling it. */
    tav_task_init(&impl->connect_args->task, s_handle_socket_timeout, impl->connect_args, "socket_connect_timeout");

    int error_code = connect(socket->io_handle.fd, (struct sockaddr *)&address.sock_addr_types, address.len);
    int errno_value = errno;
    /* Assigned only after connect has been called, and cleared again on the failure paths below so
       that the socket does not look attached to a loop. */
    socket->event_loop = event_loop;

    if (error_code == 0) {
        SOCK_LOGF(TAV_LL_INFO, socket, "connected immediately, not scheduling timeout.");
        tav_task_init(&impl->connect_args->task, s_run_connect_success, impl->connect_args, "socket_connect_success");
        tav_event_loop_schedule_task_now(event_loop, &impl->connect_args->task);
        return TAV_OP_SUCCESS;
    }
    if (errno_value == EINPROGRESS || errno_value == EALREADY) {
        SOCK_LOGF(TAV_LL_TRACE, socket, "connection pending waiting on event-loop notification or timeout.");
        /* Once subscribed, a caller off the loop thread races the loop for the socket's fields: only the
         * connect record, which nothing but its time-out task frees, is used from here on. */
        struct posix_socket_connect_args *connect_args = impl->connect_args;
        uint64_t timeout = 0;
        tav_event_loop_current_clock_time(event_loop, &timeout);
        /* The loop clock is taken in nanoseconds and the option is in milliseconds: 3000 ms adds
           3,000,000,000. The cast makes the product 64 bits wide, since 5000 ms already exceeds
           what 32 bits can hold. */
        timeout += (uint64_t)socket->options.connect_timeout_ms * 1000000ULL;
        /* Set before subscribing because the loop thread may deliver the event, and
           s_on_connection_success may read the flag, before the subscribe call has returned. */
        impl->currently_subscribed = true;
        if (tav_event_loop_subscribe_to_io_events(
                event_loop, &socket->io_handle, TAV_IO_EVENT_WRITABLE, s_socket_connect_event, connect_args)) {
            SOCK_LOGF(TAV_LL_ERROR, socket, "failed to register with event-loop %p.", (void *)event_loop);
            impl->currently_subscribed = false;
            socket->event_loop = NULL;
            /* The task was not scheduled yet on this path, so nothing else will free the record. */
            tav_mem_release(socket->allocator, impl->connect_args);
            impl->connect_args = NULL;
            return TAV_OP_ERR;
        }
        TAV_LOGF_TRACE(
            TAV_LS_IO_SOCKET, "id=%p: scheduling timeout task for %llu.", (void *)socket, (unsigned long long)timeout);
        tav_event_loop_schedule_task_future(event_loop, &connect_args->task, timeout);
        return TAV_OP_SUCCESS;
    }
    SOCK_LOGF(TAV_LL_DEBUG, socket, "connect failed with error code %d.", errno_value);
    int tav_error = s_determine_socket_error(errno_value);
    socket->event_loop = NULL;
    tav_mem_release(socket->allocator, impl->connect_args);
    impl->connect_args = NULL;
    return tav_raise_error(tav_error);
}

/* ---- bind / listen / accept ---- */

int tav_socket_bind(struct tav_socket *socket, const struct tav_socket_endpoint *local_endpoint) {
    if (socket->state != TAV_SOCKET_STATE_INIT) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "invalid state for bind operation.");
        return tav_raise_error(TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE);
    }
    struct socket_address address;
    if (s_parse_endpoint(socket, local_endpoint, &address)) {
        return TAV_OP_ERR;
    }
    SOCK_LOGF(TAV_LL_INFO, socket, "binding to %s:%d.", local_endpoint->address, (int)local_endpoint->port);
    if (bind(socket->io_handle.fd, (struct sockaddr *)&address.sock_addr_types, address.len) != 0) {
        int errno_value = errno;
        SOCK_LOGF(TAV_LL_ERROR, socket, "bind failed with error code %d", errno_value);
        socket->state = TAV_SOCKET_STATE_ERROR;
        return tav_raise_error(s_determine_socket_error(errno_value));
    }
    /* Reads the address back so that local_endpoint holds the port really assigned. After binding
       to port 0, tav_socket_get_bound_address returns the kernel's choice instead of 0. */
    if (s_update_local_endpoint(socket)) {
        socket->state = TAV_SOCKET_STATE_ERROR;
        return TAV_OP_ERR;
    }
    /* A stream socket must go on to listen. A datagram socket has no such step and can be assigned
       to a loop and read from as soon as it is bound. */
    socket->state =
        socket->options.type == TAV_SOCKET_STREAM ? TAV_SOCKET_STATE_BOUND : TAV_SOCKET_STATE_CONNECTED_READ;
    SOCK_LOGF(
        TAV_LL_DEBUG,
        socket,
        "successfully bound to %s:%d",
        socket->local_endpoint.address,
        (int)socket->local_endpoint.port);
    return TAV_OP_SUCCESS;
}

int tav_socket_get_bound_address(const struct tav_socket *socket, struct tav_socket_endpoint *out_address) {
    /* The address is empty until a bind or a successful connect has filled it, so the first
       character is enough to tell. */
    if (socket->local_endpoint.address[0] == 0) {
        TAV_LOGF_ERROR(
            TAV_LS_IO_SOCKET,
            "id=%p fd=%d: Socket has no local address. Socket must be bound first.",
            (void *)socket,
            socket->io_handle.fd);
        return tav_raise_error(TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE);
    }
    *out_address = socket->local_endpoint;
    return TAV_OP_SUCCESS;
}

/* Accepts only the BOUND state, which tav_socket_bind gives to stream sockets alone, so a datagram
   socket is refused here. Connections are not taken up until tav_socket_start_accept. */
int tav_socket_listen(struct tav_socket *socket, int backlog_size) {
    if (socket->state != TAV_SOCKET_STATE_BOUND) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "invalid state for listen operation. You must call bind first.");
        return tav_raise_error(TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE);
    }
    if (listen(socket->io_handle.fd, backlog_size) != 0) {
        int errno_value = errno;
        SOCK_LOGF(TAV_LL_ERROR, socket, "listen failed with error code %d", errno_value);
        socket->state = TAV_SOCKET_STATE_ERROR;
        return tav_raise_error(s_determine_socket_error(errno_value));
    }
    SOCK_LOGF(TAV_LL_INFO, socket, "successfully listening");
    socket->state = TAV_SOCKET_STATE_LISTENING;
    return TAV_OP_SUCCESS;
}

/* Takes up waiting connections until the kernel has no more, wrapping each in a new tav_socket and
   passing it to the accept callback. Stopping after one connection could strand the rest, since an
   edge-triggered loop reports readiness only once. */
static void
s_socket_accept_event(struct tav_event_loop *event_loop, struct tav_io_handle *handle, int events, void *user_data) {
    (void)event_loop;
    (void)handle;
    struct tav_socket *socket = user_data;
    struct posix_socket *impl = socket->impl;
    SOCK_LOGF(TAV_LL_DEBUG, socket, "listening event received");
    if (!impl->continue_accept || !(events & TAV_IO_EVENT_READABLE)) {
        return;
    }
    /* The accept callback may clean up the listening socket. This reference keeps impl readable
       until the handler returns. */
    tav_ref_count_acquire(&impl->internal_refcount);
    while (impl->continue_accept) {
        struct sockaddr_storage in_addr;
        memset(&in_addr, 0, sizeof(in_addr));
        socklen_t in_len = sizeof(in_addr);
        /* The flags are given here because on Linux an accepted descriptor does not inherit
           non-blocking mode from the listener. */
        int in_fd = accept4(socket->io_handle.fd, (struct sockaddr *)&in_addr, &in_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (in_fd == -1) {
            int errno_value = errno;
            /* The backlog is empty, which is the normal way out of the loop. */
            if (errno_value == EAGAIN || errno_value == EWOULDBLOCK) {
                break;
            }
            int tav_error = tav_socket_get_error(socket);
            if (tav_error == TAV_OP_SUCCESS || tav_error == TAV_OP_ERR) {
                /* SO_ERROR may hold nothing when accept4 itself failed, so the errno saved from
                   that call is used instead. */
                tav_error = s_determine_socket_error(errno_value);
            }
            tav_raise_error(tav_error);
            s_on_connection_error(socket, tav_error);
            break;
        }
        SOCK_LOGF(TAV_LL_DEBUG, socket, "incoming connection");
        struct tav_socket *new_sock = tav_mem_acquire(socket->allocator, sizeof(struct tav_socket));
        if (new_sock == NULL) {
            /* No tav_socket owns the new descriptor yet, so it has to be closed by hand or it
               would leak. */
            close(in_fd);
            socket->accept_result_fn(socket, tav_last_error(), NULL, socket->connect_accept_user_data);
            continue;
        }
        /* The new socket starts with the listener's options, including keep-alive. Its domain is
           set further down from the peer's address family. */
        if (s_socket_init(new_sock, socket->allocator, &socket->options, in_fd)) {
            close(in_fd);
            tav_mem_release(socket->allocator, new_sock);
            socket->accept_result_fn(socket, tav_last_error(), NULL, socket->connect_accept_user_data);
            continue;
        }
        new_sock->local_endpoint = socket->local_endpoint;
        new_sock->state = TAV_SOCKET_STATE_CONNECTED_READ | TAV_SOCKET_STATE_CONNECTED_WRITE;
        uint16_t port = 0;
        if (in_addr.ss_family == AF_INET) {
            struct sockaddr_in *s = (struct sockaddr_in *)&in_addr;
            port = ntohs(s->sin_port);
            if (!inet_ntop(
                    AF_INET,
                    &s->sin_addr,
                    new_sock->remote_endpoint.address,
                    sizeof(new_sock->remote_endpoint.address))) {
                TAV_LOGF_WARN(
                    TAV_LS_IO_SOCKET,
                    "id=%p fd=%d:. Failed to determine remote address.",
                    (void *)socket,
                    socket->io_handle.fd);
            }
            /* tav_socket_set_options compares against this value, so it has to match the family of
               the descriptor. */
            new_sock->options.domain = TAV_SOCKET_IPV4;
        } else if (in_addr.ss_family == AF_INET6) {
            struct sockaddr_in6 *s = (struct sockaddr_in6 *)&in_addr;
            port = ntohs(s->sin6_port);
            if (!inet_ntop(
                    AF_INET6,
                    &s->sin6_addr,
                    new_sock->remote_endpoint.address,
                    sizeof(new_sock->remote_endpoint.address))) {
                TAV_LOGF_WARN(
                    TAV_LS_IO_SOCKET,
                    "id=%p fd=%d:. Failed to determine remote address.",
                    (void *)socket,
                    socket->io_handle.fd);
            }
            new_sock->options.domain = TAV_SOCKET_IPV6;
        } else if (in_addr.ss_family == AF_UNIX) {
            /* The listener's own path stands in for the peer's address here, and the port stays 0
               because local sockets have none. */
            new_sock->remote_endpoint = socket->local_endpoint;
            new_sock->options.domain = TAV_SOCKET_LOCAL;
        }
        new_sock->remote_endpoint.port = port;
        SOCK_LOGF(
            TAV_LL_INFO,
            socket,
            "connected to %s:%d, incoming fd %d",
            new_sock->remote_endpoint.address,
            (int)port,
            in_fd);

        bool close_occurred = false;
        /* Lets tav_socket_close report back through this stack variable. If the callback destroys
           the listening socket, nothing in the socket may be read afterwards, not even to find out
           that it was closed. */
        impl->close_happened = &close_occurred;
        /* Hands new_sock over: no pointer to it is kept here, so the receiver has to clean it up
           and free its memory. It has no event loop yet and must be assigned to one before it can
           read or write. */
        socket->accept_result_fn(socket, TAV_OP_SUCCESS, new_sock, socket->connect_accept_user_data);
        if (close_occurred) {
            tav_ref_count_release(&impl->internal_refcount);
            /* Leaves without the trace message below, which would read the closed socket. */
            return;
        }
        impl->close_happened = NULL;
    }
    TAV_LOGF_TRACE(
        TAV_LS_IO_SOCKET,
        "id=%p fd=%d: finished processing incoming connections, waiting on event-loop notification",
        (void *)socket,
        socket->io_handle.fd);
    tav_ref_count_release(&impl->internal_refcount);
}

/* Begins accepting on a listening socket. The socket is passed to the loop as user data, so it
   must stay at the same address until accepting stops or it is closed. */
int tav_socket_start_accept(
    struct tav_socket *socket,
    struct tav_event_loop *accept_loop,
    tav_socket_on_accept_result_fn *on_accept_result,
    void *user_data) {
    if (socket->event_loop != NULL) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "is already assigned to event-loop %p.", (void *)socket->event_loop);
        return tav_raise_error(TAV_IO_EVENT_LOOP_ALREADY_ASSIGNED);
    }
    if (socket->state != TAV_SOCKET_STATE_LISTENING) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "invalid state for start_accept operation. You must call listen first.");
        return tav_raise_error(TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE);
    }
    struct posix_socket *impl = socket->impl;
    socket->accept_result_fn = on_accept_result;
    socket->connect_accept_user_data = user_data;
    socket->event_loop = accept_loop;
    /* Both flags are set before subscribing, because a connection may already be waiting and the
       handler ignores events while continue_accept is false. */
    impl->continue_accept = true;
    impl->currently_subscribed = true;
    if (tav_event_loop_subscribe_to_io_events(
            socket->event_loop, &socket->io_handle, TAV_IO_EVENT_READABLE, s_socket_accept_event, socket)) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "failed to subscribe to event-loop %p.", (void *)socket->event_loop);
        /* Undoes the assignments above, so the socket is again a listening one without a loop and
           the call can be repeated. */
        impl->continue_accept = false;
        impl->currently_subscribed = false;
        socket->event_loop = NULL;
        socket->accept_result_fn = NULL;
        socket->connect_accept_user_data = NULL;
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Lives on the stack of the thread that waits in tav_socket_stop_accept. That thread must not
   return before invoked is true, since the loop works on this memory. */
struct stop_accept_args {
    struct tav_task task;
    struct tav_mutex mutex;
    struct tav_condition_variable condition_variable;
    struct tav_socket *socket;
    int ret_code;
    bool invoked;
};

/* The condition is tested under the mutex, so a spurious wake-up simply leads to another wait. */
static bool s_stop_accept_pred(void *arg) {
    return ((struct stop_accept_args *)arg)->invoked;
}

/* Repeats tav_socket_stop_accept on the loop thread, where it takes the direct path instead of
   scheduling another task. The error is carried over in ret_code because the waiting thread has to
   raise it again for itself. */
static void s_stop_accept_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct stop_accept_args *stop_accept_args = arg;
    tav_mutex_lock(&stop_accept_args->mutex);
    stop_accept_args->ret_code = TAV_OP_SUCCESS;
    if (tav_socket_stop_accept(stop_accept_args->socket)) {
        stop_accept_args->ret_code = tav_last_error();
    }
    stop_accept_args->invoked = true;
    /* Notified while the mutex is held, so the waiter cannot wake up and destroy the condition
       variable during this call. */
    tav_condition_variable_notify_one(&stop_accept_args->condition_variable);
    tav_mutex_unlock(&stop_accept_args->mutex);
}

/* Stops accepting but leaves the descriptor open and the state LISTENING, so
   tav_socket_start_accept can be called again. From another thread it blocks until the loop has
   done the work, so the caller must not hold a lock that a callback on that loop needs. */
int tav_socket_stop_accept(struct tav_socket *socket) {
    if (socket->state != TAV_SOCKET_STATE_LISTENING) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "is not in a listening state, can't stop_accept.");
        return tav_raise_error(TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE);
    }
    SOCK_LOGF(TAV_LL_INFO, socket, "stopping accepting new connections");
    /* Without a loop there is no thread to switch to, and the rest runs directly on the caller's
       thread. */
    if (socket->event_loop != NULL && !tav_event_loop_thread_is_callers_thread(socket->event_loop)) {
        SOCK_LOGF(
            TAV_LL_INFO,
            socket,
            "stopping accepting new connections from a different thread than the socket is running from. Blocking "
            "until it shuts down.");
        struct stop_accept_args args = {.socket = socket, .ret_code = TAV_OP_SUCCESS, .invoked = false};
        tav_mutex_init(&args.mutex);
        tav_condition_variable_init(&args.condition_variable);
        tav_task_init(&args.task, s_stop_accept_task, &args, "socket_stop_accept");
        tav_mutex_lock(&args.mutex);
        tav_event_loop_schedule_task_now(socket->event_loop, &args.task);
        tav_condition_variable_wait_pred(&args.condition_variable, &args.mutex, s_stop_accept_pred, &args);
        tav_mutex_unlock(&args.mutex);
        SOCK_LOGF(TAV_LL_INFO, socket, "stop accept task finished running.");
        tav_condition_variable_clean_up(&args.condition_variable);
        tav_mutex_clean_up(&args.mutex);
        if (args.ret_code) {
            return tav_raise_error(args.ret_code);
        }
        return TAV_OP_SUCCESS;
    }
    struct posix_socket *impl = socket->impl;
    int ret_val = TAV_OP_SUCCESS;
    if (impl->currently_subscribed) {
        ret_val = tav_event_loop_unsubscribe_from_io_events(socket->event_loop, &socket->io_handle);
        impl->currently_subscribed = false;
        /* If this runs inside an accept callback, the accept loop sees the cleared flag and ends
           after the current connection. */
        impl->continue_accept = false;
        socket->event_loop = NULL;
    }
    return ret_val;
}

/* ---- options ---- */

int tav_socket_set_options(struct tav_socket *socket, const struct tav_socket_options *options) {
    if (socket->options.domain != options->domain || socket->options.type != options->type) {
        return tav_raise_error(TAV_IO_SOCKET_INVALID_OPTIONS);
    }
    SOCK_LOGF(
        TAV_LL_DEBUG,
        socket,
        "setting socket options to: keep-alive %d, keep idle %d, keep-alive interval %d, keep-alive probe count %d.",
        (int)options->keepalive,
        (int)options->keep_alive_timeout_sec,
        (int)options->keep_alive_interval_sec,
        (int)options->keep_alive_max_failed_probes);
    socket->options = *options;
    /* No per-socket broken-pipe option here: every send passes MSG_NOSIGNAL instead. */
    int reuse = 1;
    if (setsockopt(socket->io_handle.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(int))) {
        SOCK_LOGF(TAV_LL_WARN, socket, "setsockopt() for SO_REUSEADDR failed with errno %d.", errno);
    }
    /* The keep-alive settings below are TCP features, so datagram and local sockets skip them. */
    if (options->type == TAV_SOCKET_STREAM && options->domain != TAV_SOCKET_LOCAL) {
        if (options->keepalive) {
            int keep_alive = 1;
            if (setsockopt(socket->io_handle.fd, SOL_SOCKET, SO_KEEPALIVE, &keep_alive, sizeof(int))) {
                SOCK_LOGF(TAV_LL_WARN, socket, "setsockopt() for enabling SO_KEEPALIVE failed with errno %d.", errno);
            }
        }
        /* Idle time and interval are applied only as a pair. If either is 0, both keep the system
           defaults: an interval of 5 with a timeout of 0 changes nothing. */
        if (options->keep_alive_interval_sec && options->keep_alive_timeout_sec) {
            int ival_in_secs = options->keep_alive_interval_sec;
            int timeout_in_secs = options->keep_alive_timeout_sec;
            if (setsockopt(socket->io_handle.fd, IPPROTO_TCP, TCP_KEEPIDLE, &timeout_in_secs, sizeof(int))) {
                SOCK_LOGF(
                    TAV_LL_WARN, socket, "setsockopt() for enabling TCP_KEEPIDLE for TCP failed with errno %d.", errno);
            }
            if (setsockopt(socket->io_handle.fd, IPPROTO_TCP, TCP_KEEPINTVL, &ival_in_secs, sizeof(int))) {
                SOCK_LOGF(
                    TAV_LL_WARN,
                    socket,
                    "setsockopt() for enabling TCP_KEEPINTVL for TCP failed with errno %d.",
                    errno);
            }
        }
        if (options->keep_alive_max_failed_probes) {
            int max_probes = options->keep_alive_max_failed_probes;
            if (setsockopt(socket->io_handle.fd, IPPROTO_TCP, TCP_KEEPCNT, &max_probes, sizeof(int))) {
                SOCK_LOGF(
                    TAV_LL_WARN, socket, "setsockopt() for enabling TCP_KEEPCNT for TCP failed with errno %d.", errno);
            }
        }
    }
    return TAV_OP_SUCCESS;
}

/* ---- close ---- */

struct close_args {
    struct tav_task task;
    struct tav_mutex mutex;
    struct tav_condition_variable condition_variable;
    struct tav_socket *socket;
    bool invoked;
    int ret_code;
};

static bool s_close_predicate(void *arg) {
    return ((struct close_args *)arg)->invoked;
}

/* Runs tav_socket_close again on the loop thread and passes its error code back. As in
   s_stop_accept_task, the notification is made with the mutex held. */
static void s_close_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct close_args *close_args = arg;
    tav_mutex_lock(&close_args->mutex);
    close_args->ret_code = TAV_OP_SUCCESS;
    if (tav_socket_close(close_args->socket)) {
        close_args->ret_code = tav_last_error();
    }
    close_args->invoked = true;
    tav_condition_variable_notify_one(&close_args->condition_variable);
    tav_mutex_unlock(&close_args->mutex);
}

/* Detaches the socket from its loop, abandons a pending connect, closes the descriptor and
   finishes the queued writes through their callbacks. A socket attached to a loop must be closed
   on that loop's thread. The exception is a listening socket, for which another thread may call
   this and wait. */
int tav_socket_close(struct tav_socket *socket) {
    struct posix_socket *impl = socket->impl;
    SOCK_LOGF(TAV_LL_DEBUG, socket, "closing");
    /* Kept because socket->event_loop is NULL by the time the written task has to be cancelled. */
    struct tav_event_loop *event_loop = socket->event_loop;
    if (socket->event_loop != NULL) {
        if (!tav_event_loop_thread_is_callers_thread(socket->event_loop)) {
            if (socket->state != TAV_SOCKET_STATE_LISTENING) {
                return tav_raise_error(TAV_IO_SOCKET_ILLEGAL_OPERATION_FOR_STATE);
            }
            SOCK_LOGF(
                TAV_LL_INFO,
                socket,
                "closing from a different thread than the socket is running from. Blocking until it closes down.");
            struct close_args args = {.socket = socket, .invoked = false, .ret_code = TAV_OP_SUCCESS};
            tav_mutex_init(&args.mutex);
            tav_condition_variable_init(&args.condition_variable);
            tav_task_init(&args.task, s_close_task, &args, "socket_close");
            tav_mutex_lock(&args.mutex);
            tav_event_loop_schedule_task_now(socket->event_loop, &args.task);
            tav_condition_variable_wait_pred(&args.condition_variable, &args.mutex, s_close_predicate, &args);
            tav_mutex_unlock(&args.mutex);
            SOCK_LOGF(TAV_LL_INFO, socket, "close task completed.");
            tav_condition_variable_clean_up(&args.condition_variable);
            tav_mutex_clean_up(&args.mutex);
            if (args.ret_code) {
                return tav_raise_error(args.ret_code);
            }
            return TAV_OP_SUCCESS;
        }
        if (impl->currently_subscribed) {
            if (socket->state & TAV_SOCKET_STATE_LISTENING && socket->state != TAV_SOCKET_STATE_CLOSED) {
                /* This also clears the socket's event_loop field, which the assignment further
                   down merely repeats. */
                tav_socket_stop_accept(socket);
            } else if (tav_event_loop_unsubscribe_from_io_events(socket->event_loop, &socket->io_handle)) {
                return TAV_OP_ERR;
            }
            impl->currently_subscribed = false;
        }
        socket->event_loop = NULL;
    }
    /* An accept handler is further up the stack and has to learn that it must not touch the socket
       again. */
    if (impl->close_happened != NULL) {
        *impl->close_happened = true;
    }
    if (impl->connect_args != NULL) {
        /* The time-out task still owns the record. With the socket gone from it, the task only
           frees it when it fires. */
        impl->connect_args->socket = NULL;
        impl->connect_args = NULL;
    }
    /* A second close finds the descriptor at -1 and skips all of this, so no write callback is run
       twice. */
    if (tav_socket_is_open(socket)) {
        close(socket->io_handle.fd);
        /* Reset before the callbacks below, so that they see a closed socket and a nested close
           does not close the same descriptor number again. */
        socket->io_handle.fd = -1;
        socket->state = TAV_SOCKET_STATE_CLOSED;
        if (impl->written_task_scheduled && event_loop != NULL) {
            tav_event_loop_cancel_task(event_loop, &impl->written_task);
        }
        /* Settled writes are reported before unsent ones, which keeps callbacks in the order of
           submission. These keep the result they already had, so a write that was fully sent still
           counts as a success. */
        while (!tav_ilist_empty(&impl->written_queue)) {
            struct socket_write_request *write_request =
                TAV_CONTAINER_OF(tav_ilist_pop_front(&impl->written_queue), struct socket_write_request, node);
            size_t bytes_written = write_request->original_buffer_len - write_request->cursor_cpy.len;
            write_request->written_fn(socket, write_request->error_code, bytes_written, write_request->write_user_data);
            tav_mem_release(socket->allocator, write_request);
        }
        while (!tav_ilist_empty(&impl->write_queue)) {
            struct socket_write_request *write_request =
                TAV_CONTAINER_OF(tav_ilist_pop_front(&impl->write_queue), struct socket_write_request, node);
            /* A request cut off midway still reports its progress: with 10 bytes submitted and 6
               unsent, the callback gets TAV_IO_SOCKET_CLOSED and 4. */
            size_t bytes_written = write_request->original_buffer_len - write_request->cursor_cpy.len;
            write_request->written_fn(socket, TAV_IO_SOCKET_CLOSED, bytes_written, write_request->write_user_data);
            tav_mem_release(socket->allocator, write_request);
        }
    }
    return TAV_OP_SUCCESS;
}

/* Ends one direction and clears only that state flag, after which reads or writes in that
   direction fail as not connected. The descriptor stays open until tav_socket_close. Any direction
   other than read is treated as write. */
int tav_socket_shutdown_dir(struct tav_socket *socket, enum tav_channel_direction dir) {
    int how = dir == TAV_CHANNEL_DIR_READ ? SHUT_RD : SHUT_WR;
    SOCK_LOGF(TAV_LL_DEBUG, socket, "shutting down in direction %d", (int)dir);
    if (shutdown(socket->io_handle.fd, how)) {
        return tav_raise_error(s_determine_socket_error(errno));
    }
    if (dir == TAV_CHANNEL_DIR_READ) {
        socket->state &= ~TAV_SOCKET_STATE_CONNECTED_READ;
    } else {
        socket->state &= ~TAV_SOCKET_STATE_CONNECTED_WRITE;
    }
    return TAV_OP_SUCCESS;
}

/* ---- writes ---- */

static void s_written_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct posix_socket *impl = arg;
    /* Cleared before the callbacks, so a write made inside one can schedule the task again, and a
       close made inside one does not try to cancel the task that is running. */
    impl->written_task_scheduled = false;
    /* A callback may close and clean up the socket, and the loop below still reads the queue
       inside impl. */
    tav_ref_count_acquire(&impl->internal_refcount);
    if (!tav_ilist_empty(&impl->written_queue)) {
        /* Remembers the last request present at the start. Writes completed by the callbacks are
           appended behind it and wait for the next run, so a callback that keeps writing cannot
           hold the loop thread here forever. */
        struct tav_ilist_node *stop_after = impl->written_queue.tail.prev;
        /* The queue is tested again each time because a close inside a callback empties it. */
        while (!tav_ilist_empty(&impl->written_queue)) {
            struct tav_ilist_node *node = tav_ilist_pop_front(&impl->written_queue);
            struct socket_write_request *write_request = TAV_CONTAINER_OF(node, struct socket_write_request, node);
            size_t bytes_written = write_request->original_buffer_len - write_request->cursor_cpy.len;
            write_request->written_fn(
                impl->socket, write_request->error_code, bytes_written, write_request->write_user_data);
            tav_mem_release(impl->allocator, write_request);
            if (node == stop_after) {
                break;
            }
        }
    }
    tav_ref_count_release(&impl->internal_refcount);
}

/* Sends from the front of the queue until it is empty, the kernel buffer is full or an error
   occurs. parent_request is the write just submitted by tav_socket_write, or NULL when the loop
   reports the socket writable. An error reaches each request by one route only: the parent through
   the return value, the others through their callbacks. */
static int s_process_socket_write_requests(struct tav_socket *socket, struct socket_write_request *parent_request) {
    struct posix_socket *impl = socket->impl;
    if (parent_request != NULL) {
        SOCK_LOGF(TAV_LL_TRACE, socket, "processing write requests, called from tav_socket_write");
    } else {
        SOCK_LOGF(TAV_LL_TRACE, socket, "processing write requests, invoked by the event-loop");
    }
    bool purge = false;
    int tav_error = TAV_OP_SUCCESS;
    bool parent_request_failed = false;
    bool pushed_to_written_queue = false;

    while (!tav_ilist_empty(&impl->write_queue)) {
        struct socket_write_request *write_request =
            TAV_CONTAINER_OF(tav_ilist_front(&impl->write_queue), struct socket_write_request, node);
        SOCK_LOGF(
            TAV_LL_TRACE,
            socket,
            "dequeued write request of size %llu, remaining to write %llu",
            (unsigned long long)write_request->original_buffer_len,
            (unsigned long long)write_request->cursor_cpy.len);
        ssize_t written =
            send(socket->io_handle.fd, write_request->cursor_cpy.ptr, write_request->cursor_cpy.len, MSG_NOSIGNAL);
        int errno_value = errno;
        SOCK_LOGF(TAV_LL_TRACE, socket, "send written size %d", (int)written);
        if (written < 0) {
            /* The request stays at the front with its cursor already advanced, and the next
               writable event resumes from there. */
            if (errno_value == EAGAIN || errno_value == EWOULDBLOCK) {
                SOCK_LOGF(TAV_LL_TRACE, socket, "returned would block");
                break;
            }
            /* Checked on its own because the general translation would report it as not connected
               instead of closed. */
            if (errno_value == EPIPE) {
                SOCK_LOGF(TAV_LL_DEBUG, socket, "already closed before write");
                tav_error = TAV_IO_SOCKET_CLOSED;
            } else {
                SOCK_LOGF(TAV_LL_DEBUG, socket, "write error with error code %d", errno_value);
                tav_error = s_determine_socket_error(errno_value);
            }
            purge = true;
            break;
        }
        /* Taken before the cursor moves, as the comparison needs the old length. With 10 bytes
           left and 4 sent, the cursor drops to 6 and the loop sends again. An empty request sends
           0 of 0 and completes at once. */
        size_t remaining_to_write = write_request->cursor_cpy.len;
        tav_byte_cursor_advance(&write_request->cursor_cpy, (size_t)written);
        if ((size_t)written == remaining_to_write) {
            SOCK_LOGF(TAV_LL_TRACE, socket, "write request completed");
            tav_ilist_remove(&write_request->node);
            write_request->error_code = TAV_OP_SUCCESS;
            tav_ilist_push_back(&impl->written_queue, &write_request->node);
            pushed_to_written_queue = true;
        } else {
            SOCK_LOGF(
                TAV_LL_TRACE,
                socket,
                "remaining write request to write %llu",
                (unsigned long long)write_request->cursor_cpy.len);
        }
    }
    if (purge) {
        tav_raise_error(tav_error);
        /* A connection error affects everything still queued, not just the request that met it. */
        while (!tav_ilist_empty(&impl->write_queue)) {
            struct socket_write_request *write_request =
                TAV_CONTAINER_OF(tav_ilist_pop_front(&impl->write_queue), struct socket_write_request, node);
            /* Freed without a callback, since the error returned to the caller of tav_socket_write
               already reports it. */
            if (write_request == parent_request) {
                parent_request_failed = true;
                tav_mem_release(socket->allocator, write_request);
            } else {
                write_request->error_code = tav_error;
                tav_ilist_push_back(&impl->written_queue, &write_request->node);
                pushed_to_written_queue = true;
            }
        }
    }
    /* One task serves the whole queue. If it is already waiting, it will pick up the new entries
       as well. */
    if (pushed_to_written_queue && !impl->written_task_scheduled) {
        impl->written_task_scheduled = true;
        tav_task_init(&impl->written_task, s_written_task, impl, "socket_written_task");
        tav_event_loop_schedule_task_now(socket->event_loop, &impl->written_task);
    }
    if (parent_request_failed) {
        return tav_raise_error(tav_error);
    }
    return TAV_OP_SUCCESS;
}

/* Queues the bytes and tries to send right away. On success written_fn is called later, with the
   result and the number of bytes sent. On an error return it is not called. The cursor's memory
   has to stay valid until the callback. */
int tav_socket_write(
    struct tav_socket *socket,
    const struct tav_byte_cursor *cursor,
    tav_socket_on_write_completed_fn *written_fn,
    void *user_data) {
    /* The queues have no lock and are used only on the loop thread, so a call from elsewhere is
       refused, as is one without a loop. */
    if (socket->event_loop == NULL || !tav_event_loop_thread_is_callers_thread(socket->event_loop)) {
        return tav_raise_error(TAV_ERROR_IO_EVENT_LOOP_THREAD_ONLY);
    }
    if (!(socket->state & TAV_SOCKET_STATE_CONNECTED_WRITE)) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "cannot write to because it is not connected");
        return tav_raise_error(TAV_IO_SOCKET_NOT_CONNECTED);
    }
    struct posix_socket *impl = socket->impl;
    struct socket_write_request *write_request =
        tav_mem_calloc(socket->allocator, 1, sizeof(struct socket_write_request));
    if (write_request == NULL) {
        return TAV_OP_ERR;
    }
    write_request->original_buffer_len = cursor->len;
    write_request->written_fn = written_fn;
    write_request->write_user_data = user_data;
    write_request->cursor_cpy = *cursor;
    /* Appended behind earlier requests so that bytes leave in the order of submission, even when
       an older write is still blocked. */
    tav_ilist_push_back(&impl->write_queue, &write_request->node);
    return s_process_socket_write_requests(socket, write_request);
}

/* ---- events ---- */

static void
s_socket_event(struct tav_event_loop *event_loop, struct tav_io_handle *handle, int events, void *user_data) {
    (void)event_loop;
    (void)handle;
    struct tav_socket *socket = user_data;
    struct posix_socket *impl = socket->impl;
    /* Keeps impl alive for those tests and for the release at the end, even if a callback cleans
       up the socket. */
    tav_ref_count_acquire(&impl->internal_refcount);

    if (events & TAV_IO_EVENT_REMOTE_HANG_UP || events & TAV_IO_EVENT_CLOSED) {
        tav_raise_error(TAV_IO_SOCKET_CLOSED);
        SOCK_LOGF(TAV_LL_TRACE, socket, "closed remotely");
        if (socket->readable_fn != NULL) {
            socket->readable_fn(socket, TAV_IO_SOCKET_CLOSED, socket->readable_user_data);
        } else {
            /* Nobody listens yet, so the hang-up is kept together with its error and delivered by
               s_pending_readable_task after a subscription. */
            impl->readable_pending = true;
            impl->readable_pending_error = TAV_IO_SOCKET_CLOSED;
        }
        goto end_check;
    }
    if (impl->currently_subscribed && events & TAV_IO_EVENT_ERROR) {
        int tav_error = tav_socket_get_error(socket);
        tav_raise_error(tav_error);
        SOCK_LOGF(TAV_LL_TRACE, socket, "error event occurred");
        if (socket->readable_fn != NULL) {
            socket->readable_fn(socket, tav_error, socket->readable_user_data);
        }
        goto end_check;
    }
    if (impl->currently_subscribed && events & TAV_IO_EVENT_READABLE) {
        SOCK_LOGF(TAV_LL_TRACE, socket, "is readable");
        if (socket->readable_fn != NULL) {
            socket->readable_fn(socket, TAV_OP_SUCCESS, socket->readable_user_data);
        } else {
            impl->readable_pending = true;
        }
    }
    if (impl->currently_subscribed && events & TAV_IO_EVENT_WRITABLE) {
        SOCK_LOGF(TAV_LL_TRACE, socket, "is writable");
        /* The kernel buffer has room again, so blocked writes continue. NULL means that no caller
           is waiting for a return value, and failures go to the callbacks. */
        s_process_socket_write_requests(socket, NULL);
    }
end_check:
    tav_ref_count_release(&impl->internal_refcount);
}

/* Registers the socket for reading and writing on a loop, which it can leave only by being closed.
   s_on_connection_success calls this itself after a connect, whereas an accepted socket needs the
   call from its owner. */
int tav_socket_assign_to_event_loop(struct tav_socket *socket, struct tav_event_loop *event_loop) {
    if (socket->event_loop != NULL) {
        return tav_raise_error(TAV_IO_EVENT_LOOP_ALREADY_ASSIGNED);
    }
    SOCK_LOGF(TAV_LL_DEBUG, socket, "assigning to event loop %p", (void *)event_loop);
    socket->event_loop = event_loop;
    struct posix_socket *impl = socket->impl;
    /* Set before subscribing: the first event can arrive before the call returns, and
       s_socket_event drops readable and writable events while the flag is false. */
    impl->currently_subscribed = true;
    if (tav_event_loop_subscribe_to_io_events(
            event_loop, &socket->io_handle, TAV_IO_EVENT_WRITABLE | TAV_IO_EVENT_READABLE, s_socket_event, socket)) {
        SOCK_LOGF(
            TAV_LL_ERROR,
            socket,
            "assigning to event loop %p failed with error %d",
            (void *)event_loop,
            tav_last_error());
        impl->currently_subscribed = false;
        socket->event_loop = NULL;
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

struct tav_event_loop *tav_socket_get_event_loop(struct tav_socket *socket) {
    return socket->event_loop;
}

/* Delivers readiness that arrived before there was a subscriber. The socket may have been closed
   or cleaned up since the task was scheduled, hence the checks on the back pointer and the
   subscription. */
static void s_pending_readable_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct posix_socket *impl = arg;
    impl->readable_task_scheduled = false;
    struct tav_socket *socket = impl->socket;
    if (status == TAV_TASK_STATUS_RUN_READY && socket != NULL && impl->readable_pending && impl->currently_subscribed &&
        socket->readable_fn != NULL) {
        /* Both fields are reset before the callback, so readiness is handed over once and a stored
           hang-up error does not stick to a later notification. */
        impl->readable_pending = false;
        int error = impl->readable_pending_error;
        impl->readable_pending_error = 0;
        socket->readable_fn(socket, error, socket->readable_user_data);
    }
    /* Gives back the reference taken when the task was scheduled, including when nothing was
       delivered. */
    tav_ref_count_release(&impl->internal_refcount);
}

/* Installs the one readable callback of a connected socket. A second subscription is refused, even
   with the same function. */
int tav_socket_subscribe_to_readable_events(
    struct tav_socket *socket, tav_socket_on_readable_fn *on_readable, void *user_data) {
    if (!(socket->state & TAV_SOCKET_STATE_CONNECTED_READ)) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "can't subscribe to readable events since the socket is not connected");
        return tav_raise_error(TAV_IO_SOCKET_NOT_CONNECTED);
    }
    if (socket->readable_fn != NULL) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "can't subscribe to readable events since it is already subscribed");
        return tav_raise_error(TAV_ERROR_IO_ALREADY_SUBSCRIBED);
    }
    socket->readable_user_data = user_data;
    socket->readable_fn = on_readable;
    struct posix_socket *impl = socket->impl;
    /* Readiness seen earlier is passed on by a task, so the callback runs on the loop thread and
       not inside this call. Without a loop there is nowhere to schedule it. */
    if (impl->readable_pending && !impl->readable_task_scheduled && socket->event_loop != NULL) {
        impl->readable_task_scheduled = true;
        /* The task refers to impl and not to the socket, so this reference lets it run even if the
           socket is cleaned up first. */
        tav_ref_count_acquire(&impl->internal_refcount);
        tav_task_init(&impl->readable_task, s_pending_readable_task, impl, "socket_pending_readable");
        tav_event_loop_schedule_task_now(socket->event_loop, &impl->readable_task);
    }
    return TAV_OP_SUCCESS;
}

/* Appends what is available to the free part of the buffer, without growing it. A single call may
   leave data behind, so callers should repeat it until it reports TAV_IO_READ_WOULD_BLOCK, as an
   edge-triggered loop may not announce the rest. On errors other than the closed zero read,
   amount_read is left unset. */
int tav_socket_read(struct tav_socket *socket, struct tav_byte_buf *buffer, size_t *amount_read) {
    if (socket->event_loop == NULL || !tav_event_loop_thread_is_callers_thread(socket->event_loop)) {
        SOCK_LOGF(
            TAV_LL_ERROR, socket, "cannot read from a different thread than event loop %p", (void *)socket->event_loop);
        return tav_raise_error(TAV_ERROR_IO_EVENT_LOOP_THREAD_ONLY);
    }
    if (!(socket->state & TAV_SOCKET_STATE_CONNECTED_READ)) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "cannot read because it is not connected");
        return tav_raise_error(TAV_IO_SOCKET_NOT_CONNECTED);
    }
    /* With a capacity of 16 and 10 bytes already in use, at most 6 are read and they land at
       offset 10. */
    size_t space = buffer->capacity - buffer->len;
    ssize_t read_val = read(socket->io_handle.fd, buffer->buffer + buffer->len, space);
    int errno_value = errno;
    SOCK_LOGF(TAV_LL_TRACE, socket, "read of %d", (int)read_val);
    if (read_val > 0) {
        *amount_read = (size_t)read_val;
        buffer->len += *amount_read;
        return TAV_OP_SUCCESS;
    }
    if (read_val == 0) {
        SOCK_LOGF(TAV_LL_INFO, socket, "zero read, socket is closed");
        *amount_read = 0;
        /* A read of zero bytes means end of stream only if there was room to read into. For a full
           buffer read returns 0 as well, and that counts as success with nothing read. */
        if (space > 0) {
            return tav_raise_error(TAV_IO_SOCKET_CLOSED);
        }
        return TAV_OP_SUCCESS;
    }
    if (errno_value == EAGAIN || errno_value == EWOULDBLOCK) {
        SOCK_LOGF(TAV_LL_TRACE, socket, "read would block");
        return tav_raise_error(TAV_IO_READ_WOULD_BLOCK);
    }
    /* EPIPE has no case in s_determine_socket_error and would otherwise come out as not connected. */
    if (errno_value == EPIPE || errno_value == ECONNRESET) {
        SOCK_LOGF(TAV_LL_INFO, socket, "socket is closed.");
        return tav_raise_error(TAV_IO_SOCKET_CLOSED);
    }
    if (errno_value == ETIMEDOUT) {
        SOCK_LOGF(TAV_LL_ERROR, socket, "socket timed out.");
        return tav_raise_error(TAV_IO_SOCKET_TIMEOUT);
    }
    SOCK_LOGF(TAV_LL_ERROR, socket, "read failed with error: %s", strerror(errno_value));
    return tav_raise_error(s_determine_socket_error(errno_value));
}

/* Returns the pending error of the descriptor as a library code without raising it. Reading
   SO_ERROR also clears it in the kernel, so a second call normally reports success: fetch it once
   and keep the value. */
int tav_socket_get_error(struct tav_socket *socket) {
    int connect_result = 0;
    socklen_t result_length = sizeof(connect_result);
    if (getsockopt(socket->io_handle.fd, SOL_SOCKET, SO_ERROR, &connect_result, &result_length) < 0) {
        return s_determine_socket_error(errno);
    }
    if (connect_result) {
        return s_determine_socket_error(connect_result);
    }
    return TAV_OP_SUCCESS;
}

/* Looks only at the descriptor, which is -1 before creation and after a close. It says nothing
   about whether the socket is connected. */
bool tav_socket_is_open(struct tav_socket *socket) {
    return socket->io_handle.fd >= 0;
}

/* Fills in a local endpoint whose random UUID keeps parallel tests from colliding. The name is a
   relative path, so the socket appears in the current working directory. */
void tav_socket_endpoint_init_local_address_for_test(struct tav_socket_endpoint *endpoint) {
    struct tav_uuid uuid;
    TAV_FATAL_ASSERT(tav_uuid_init(&uuid) == TAV_OP_SUCCESS);
    char uuid_str[TAV_UUID_STR_LEN] = {0};
    struct tav_byte_buf uuid_buf = tav_byte_buf_from_empty_array(uuid_str, sizeof(uuid_str));
    TAV_FATAL_ASSERT(tav_uuid_to_str(&uuid, &uuid_buf) == TAV_OP_SUCCESS);
    /* The precision limits the copy to the characters the UUID buffer holds, so this does not
       depend on a terminator after them. */
    snprintf(endpoint->address, sizeof(endpoint->address), "testsock%.*s.sock", (int)uuid_buf.len, uuid_buf.buffer);
    endpoint->port = 0;
}

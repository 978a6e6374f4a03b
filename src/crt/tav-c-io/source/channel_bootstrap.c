/*
 * Builds client and server connections on event loops and turns each connected socket into a
 * channel of handlers. A client request passes through name resolution and up to two racing
 * connect attempts to channel set-up and optional TLS, and its setup callback reports the outcome.
 * A server listener gives each accepted socket its own channel and reports it through the incoming
 * callback. Reference-counted argument records tie the steps together: a client request, its
 * attempts, a listener and its channels each hold a reference. The bootstrap therefore outlives
 * the work started from it.
 */
#include <tav/io/channel_bootstrap.h>

#include <tav/io/socket_channel_handler.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

/* The format is pasted onto "id=%p: ", so fmt has to be a string literal. The ## before
   __VA_ARGS__ drops the preceding comma when a call passes no further arguments, as in the acquire
   and release messages. */
#define BOOTSTRAP_LOGF(level, bootstrap, fmt, ...)                                                                     \
    TAV_LOGF(level, TAV_LS_IO_CHANNEL_BOOTSTRAP, "id=%p: " fmt, (void *)(bootstrap), ##__VA_ARGS__)

/* ---- client bootstrap ---- */

static void s_client_bootstrap_destroy_impl(void *user_data) {
    struct tav_client_bootstrap *bootstrap = user_data;
    BOOTSTRAP_LOGF(TAV_LL_DEBUG, bootstrap, "bootstrap destroying");
    /* The callback and its argument are copied out first because the bootstrap's memory is gone by
       the time they are used. Calling back last tells the owner that the bootstrap has already
       dropped its event-loop group and resolver references. */
    tav_client_bootstrap_shutdown_complete_fn *on_shutdown_complete = bootstrap->on_shutdown_complete;
    void *shutdown_user_data = bootstrap->user_data;
    tav_event_loop_group_release(bootstrap->event_loop_group);
    tav_host_resolver_release(bootstrap->host_resolver);
    tav_mem_release(bootstrap->allocator, bootstrap);
    if (on_shutdown_complete != NULL) {
        on_shutdown_complete(shutdown_user_data);
    }
}

/* Returns a bootstrap that holds its own references to the group and resolver, so the caller may
   release theirs afterwards. The first reference belongs to the caller and is given back with
   tav_client_bootstrap_release. NULL means the allocation failed. */
struct tav_client_bootstrap *
tav_client_bootstrap_new(struct tav_allocator *allocator, const struct tav_client_bootstrap_options *options) {
    struct tav_client_bootstrap *bootstrap = tav_mem_calloc(allocator, 1, sizeof(struct tav_client_bootstrap));
    if (bootstrap == NULL) {
        return NULL;
    }
    BOOTSTRAP_LOGF(
        TAV_LL_INFO,
        bootstrap,
        "Initializing client bootstrap with event-loop group %p",
        (void *)options->event_loop_group);
    bootstrap->allocator = allocator;
    bootstrap->event_loop_group = tav_event_loop_group_acquire(options->event_loop_group);
    bootstrap->host_resolver = tav_host_resolver_acquire(options->host_resolver);
    bootstrap->on_shutdown_complete = options->on_shutdown_complete;
    bootstrap->user_data = options->user_data;
    /* The configuration is copied by value, so the caller's structure need not outlive this call.
       A single connection can still replace it through host_resolution_override_config. */
    bootstrap->host_resolver_config = options->host_resolution_config != NULL
                                          ? *options->host_resolution_config
                                          : tav_host_resolver_init_default_resolution_config();
    tav_ref_count_init(&bootstrap->ref_count, bootstrap, s_client_bootstrap_destroy_impl);
    return bootstrap;
}

/* Returns its argument so that taking a reference and storing the pointer fit in one expression.
   NULL passes straight through. */
struct tav_client_bootstrap *tav_client_bootstrap_acquire(struct tav_client_bootstrap *bootstrap) {
    if (bootstrap != NULL) {
        BOOTSTRAP_LOGF(TAV_LL_DEBUG, bootstrap, "acquiring bootstrap reference");
        tav_ref_count_acquire(&bootstrap->ref_count);
    }
    return bootstrap;
}

/* Dropping the last reference runs s_client_bootstrap_destroy_impl. Connection args hold
   references too, so that may happen long after the application's own release, when the last
   connection ends. */
void tav_client_bootstrap_release(struct tav_client_bootstrap *bootstrap) {
    if (bootstrap != NULL) {
        BOOTSTRAP_LOGF(TAV_LL_DEBUG, bootstrap, "releasing bootstrap reference");
        tav_ref_count_release(&bootstrap->ref_count);
    }
}

/* The callback is read when a TLS connection is requested, so a change affects later requests and
   not those already begun. Connections without TLS options do not use it. */
int tav_client_bootstrap_set_alpn_callback(
    struct tav_client_bootstrap *bootstrap, tav_tls_on_protocol_negotiated on_protocol_negotiated) {
    BOOTSTRAP_LOGF(TAV_LL_DEBUG, bootstrap, "Setting ALPN callback");
    bootstrap->on_protocol_negotiated = on_protocol_negotiated;
    return TAV_OP_SUCCESS;
}

/* TLS settings and resources of the connection that wins. The user's TLS callbacks are kept here
   because the copied options carry this file's wrappers in their place. */
struct client_channel_data {
    struct tav_channel *channel;
    /* Set once an attempt has won. The socket's memory belongs to this record from then on, and
       the channel's shutdown callback frees it. */
    struct tav_socket *socket;
    /* A private copy of the caller's options, initialised only when use_tls is true. */
    struct tav_tls_connection_options tls_options;
    tav_tls_on_protocol_negotiated on_protocol_negotiated;
    tav_tls_on_data_read_fn *user_on_data_read;
    tav_tls_on_negotiation_result_fn *user_on_negotiation_result;
    tav_tls_on_error_fn *user_on_error;
    /* The caller's own TLS user data. The user_data inside tls_options points at the connection
       args instead, so the wrappers hand this value on to the user's callbacks. */
    void *tls_user_data;
    bool use_tls;
};

/* State of one connection request, shared by all its attempts. The request holds one reference
   until the setup callback has run, and each attempt holds another, which passes to the channel if
   that attempt wins. */
struct client_connection_args {
    struct tav_client_bootstrap *bootstrap;
    tav_client_bootstrap_on_channel_event_fn *creation_callback;
    tav_client_bootstrap_on_channel_event_fn *setup_callback;
    /* Cleared when setup fails and also just before it is called, so it runs at most once and
       never after a failed setup. */
    tav_client_bootstrap_on_channel_event_fn *shutdown_callback;
    struct client_channel_data channel_data;
    struct tav_socket_options outgoing_options;
    uint32_t outgoing_port;
    struct tav_string *host_name;
    void *user_data;
    /* Number of attempts really started, not the number of addresses the resolver found. The
       request has failed when failed_count reaches it. */
    uint8_t addresses_count;
    uint8_t failed_count;
    /* Set by the first successful connect. An attempt that succeeds later sees it and closes its
       socket. */
    bool connection_chosen;
    /* Tells the shutdown path whether the user has had an answer yet, and guards against giving a
       second one. */
    bool setup_called;
    bool enable_read_back_pressure;
    /* Optional loop chosen by the caller. NULL means one is taken from the bootstrap's group. */
    struct tav_event_loop *requested_event_loop;
    struct tav_ref_count ref_count;
};

static struct client_connection_args *s_client_connection_args_acquire(struct client_connection_args *args) {
    if (args != NULL) {
        tav_ref_count_acquire(&args->ref_count);
    }
    return args;
}

/* Runs when the last reference is dropped, whether the request failed early or its channel has
   finished shutting down. */
static void s_client_connection_args_destroy(void *user_data) {
    struct client_connection_args *args = user_data;
    TAV_LOGF_TRACE(TAV_LS_IO_CHANNEL_BOOTSTRAP, "destroying client connection args, args=%p", (void *)args);
    /* Read before the bootstrap is released: that release may free the bootstrap, and the
       allocator is still needed for the args. */
    struct tav_allocator *allocator = args->bootstrap->allocator;
    tav_client_bootstrap_release(args->bootstrap);
    tav_string_destroy(args->host_name);
    /* The flag is set only after the options were copied successfully, so a request that failed
       earlier does not clean up options it never filled. */
    if (args->channel_data.use_tls) {
        tav_tls_connection_options_clean_up(&args->channel_data.tls_options);
    }
    tav_mem_release(allocator, args);
}

static void s_client_connection_args_release(struct client_connection_args *args) {
    if (args != NULL) {
        tav_ref_count_release(&args->ref_count);
    }
}

/* Gives the user the single answer to the request and then drops the request's own reference. That
   may be the last one, so a caller that goes on using args must hold a reference of its own, as
   the attempts and the channel do. */
static void
s_connection_args_setup_callback(struct client_connection_args *args, int error_code, struct tav_channel *channel) {
    /* A second call would also release the request's reference twice, so the process stops here
       instead. */
    if (args->setup_called) {
        tav_fatal_assert("!args->setup_called", __FILE__, __LINE__);
    }
    tav_client_bootstrap_on_channel_event_fn *setup_callback = args->setup_callback;
    setup_callback(args->bootstrap, error_code, channel, args->user_data);
    args->setup_called = true;
    if (error_code) {
        /* A failed setup is never followed by a shutdown callback. */
        args->shutdown_callback = NULL;
    }
    s_client_connection_args_release(args);
}

/* Offers the channel to the user as soon as it exists, before the setup callback can vouch for its
   handlers. This callback is optional, unlike setup and shutdown, which are asserted when the
   request is made. */
static void s_connection_args_creation_callback(struct client_connection_args *args, struct tav_channel *channel) {
    if (args->creation_callback != NULL) {
        args->creation_callback(args->bootstrap, TAV_OP_SUCCESS, channel, args->user_data);
    }
}

/* Picks the callback that fits how far the connection got. A channel that dies before setup was
   reported, for example through a failed TLS negotiation, is reported as a failed setup, and no
   shutdown callback follows. */
static void
s_connection_args_shutdown_callback(struct client_connection_args *args, int error_code, struct tav_channel *channel) {
    if (!args->setup_called) {
        /* A clean shutdown code of 0 would read as a successful setup with a NULL channel, so it
           is replaced by TAV_ERROR_UNKNOWN. */
        s_connection_args_setup_callback(args, error_code != 0 ? error_code : TAV_ERROR_UNKNOWN, NULL);
        return;
    }
    tav_client_bootstrap_on_channel_event_fn *shutdown_callback = args->shutdown_callback;
    args->shutdown_callback = NULL;
    if (shutdown_callback != NULL) {
        shutdown_callback(args->bootstrap, error_code, channel, args->user_data);
    }
}

/* Ends the TLS phase. The user's own negotiation callback runs first, then success is reported
   through the setup callback. */
static void s_tls_client_on_negotiation_result(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, int err_code, void *user_data) {
    struct client_connection_args *connection_args = user_data;
    if (connection_args->channel_data.user_on_negotiation_result != NULL) {
        connection_args->channel_data.user_on_negotiation_result(
            handler, slot, err_code, connection_args->channel_data.tls_user_data);
    }
    BOOTSTRAP_LOGF(
        TAV_LL_DEBUG,
        connection_args->bootstrap,
        "tls negotiation result %d on channel %p",
        err_code,
        (void *)slot->channel);
    /* Failure is not reported here. Shutting the channel down leads to
       s_on_client_channel_on_shutdown, which finds setup_called still false and passes the error
       to the setup callback. */
    if (err_code) {
        tav_channel_shutdown(slot->channel, err_code);
        return;
    }
    s_connection_args_setup_callback(connection_args, TAV_OP_SUCCESS, slot->channel);
}

static void s_tls_client_on_data_read(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_byte_buf *buffer, void *user_data) {
    struct client_connection_args *connection_args = user_data;
    if (connection_args->channel_data.user_on_data_read != NULL) {
        connection_args->channel_data.user_on_data_read(
            handler, slot, buffer, connection_args->channel_data.tls_user_data);
    }
}

static void
s_tls_client_on_error(struct tav_channel_handler *handler, struct tav_channel_slot *slot, int err, void *user_data) {
    struct client_connection_args *connection_args = user_data;
    if (connection_args->channel_data.user_on_error != NULL) {
        connection_args->channel_data.user_on_error(handler, slot, err, connection_args->channel_data.tls_user_data);
    }
}

/* Puts a TLS handler after the socket handler, adds an ALPN handler after that if one is wanted,
   and starts the handshake. On failure the error stays in tav_last_error for the caller, which
   shuts the channel down. */
static int s_setup_client_tls(struct client_connection_args *connection_args, struct tav_channel *channel) {
    struct tav_channel_slot *tls_slot = tav_channel_slot_new(channel);
    if (tls_slot == NULL) {
        return TAV_OP_ERR;
    }
    struct tav_channel_handler *tls_handler = tav_tls_client_handler_new(
        connection_args->bootstrap->allocator, &connection_args->channel_data.tls_options, tls_slot);
    if (tls_handler == NULL) {
        /* The slot has not been inserted yet and has no handler, so it is removed by hand. Once a
           slot is in the channel, later failures leave it for the channel's shutdown. */
        tav_channel_slot_remove(tls_slot);
        return TAV_OP_ERR;
    }
    tav_channel_slot_insert_end(channel, tls_slot);
    TAV_LOGF_TRACE(
        TAV_LS_IO_CHANNEL_BOOTSTRAP,
        "id=%p: Setting up client TLS on channel %p with handler %p on slot %p",
        (void *)connection_args->bootstrap,
        (void *)channel,
        (void *)tls_handler,
        (void *)tls_slot);
    if (tav_channel_slot_set_handler(tls_slot, tls_handler)) {
        return TAV_OP_ERR;
    }
    /* The ALPN handler sits directly to the right of TLS, which gives the order socket, TLS, ALPN.
       It receives the user data of the connection request, not that of the TLS options. */
    if (connection_args->channel_data.on_protocol_negotiated != NULL) {
        struct tav_channel_slot *alpn_slot = tav_channel_slot_new(channel);
        if (alpn_slot == NULL) {
            return TAV_OP_ERR;
        }
        struct tav_channel_handler *alpn_handler = tav_tls_alpn_handler_new(
            connection_args->bootstrap->allocator,
            connection_args->channel_data.on_protocol_negotiated,
            connection_args->user_data);
        if (alpn_handler == NULL) {
            tav_channel_slot_remove(alpn_slot);
            return TAV_OP_ERR;
        }
        TAV_LOGF_TRACE(
            TAV_LS_IO_CHANNEL_BOOTSTRAP,
            "id=%p: Setting up ALPN handler on channel %p with handler %p on slot %p",
            (void *)connection_args->bootstrap,
            (void *)channel,
            (void *)alpn_handler,
            (void *)alpn_slot);
        tav_channel_slot_insert_right(tls_slot, alpn_slot);
        if (tav_channel_slot_set_handler(alpn_slot, alpn_handler)) {
            return TAV_OP_ERR;
        }
    }
    /* Success here means only that the handshake was started. Its outcome arrives in
       s_tls_client_on_negotiation_result, which is why the setup callback is not called from this
       function. */
    return tav_tls_client_handler_start_negotiation(tls_handler);
}

/* Fills the new channel with its handlers. The socket handler goes in first because TLS is
   appended behind it. */
static void s_on_client_channel_on_setup_completed(struct tav_channel *channel, int error_code, void *user_data) {
    struct client_connection_args *connection_args = user_data;
    int err_code = error_code;
    if (!err_code) {
        BOOTSTRAP_LOGF(
            TAV_LL_DEBUG, connection_args->bootstrap, "channel %p setup succeeded: bootstrapping.", (void *)channel);
        struct tav_channel_slot *socket_slot = tav_channel_slot_new(channel);
        if (socket_slot == NULL) {
            err_code = tav_last_error();
            goto error;
        }
        struct tav_channel_handler *socket_channel_handler = tav_socket_handler_new(
            connection_args->bootstrap->allocator,
            connection_args->channel_data.socket,
            socket_slot,
            g_tav_channel_max_fragment_size);
        if (socket_channel_handler == NULL) {
            /* The error is saved before the slot is removed, since the clean-up could overwrite
               the last error. */
            err_code = tav_last_error();
            tav_channel_slot_remove(socket_slot);
            goto error;
        }
        TAV_LOGF_TRACE(
            TAV_LS_IO_CHANNEL_BOOTSTRAP,
            "id=%p: Setting up socket handler on channel %p with handler %p on slot %p.",
            (void *)connection_args->bootstrap,
            (void *)channel,
            (void *)socket_channel_handler,
            (void *)socket_slot);
        if (tav_channel_slot_set_handler(socket_slot, socket_channel_handler)) {
            err_code = tav_last_error();
            goto error;
        }
        /* With TLS, setup is reported after negotiation. Without it the channel is usable once the
           socket handler is in place, so the user is told at once. */
        if (connection_args->channel_data.use_tls) {
            if (s_setup_client_tls(connection_args, channel)) {
                err_code = tav_last_error();
                goto error;
            }
        } else {
            s_connection_args_setup_callback(connection_args, TAV_OP_SUCCESS, channel);
        }
        return;
    }
error:
    BOOTSTRAP_LOGF(
        TAV_LL_ERROR, connection_args->bootstrap, "channel %p setup failed with error %d.", (void *)channel, err_code);
    /* When adding a handler fails, the user is not called from here: the shutdown callback still
       sees setup_called as false and reports err_code as a failed setup. Calling the setup
       callback here as well would trip its assertion. */
    tav_channel_shutdown(channel, err_code);
}

/* Last step in the life of a winning connection. It informs the user, frees the channel and its
   socket, and gives back the reference the attempt handed to the channel. */
static void s_on_client_channel_on_shutdown(struct tav_channel *channel, int error_code, void *user_data) {
    struct client_connection_args *connection_args = user_data;
    BOOTSTRAP_LOGF(
        TAV_LL_DEBUG, connection_args->bootstrap, "channel %p shutdown with error %d.", (void *)channel, error_code);
    struct tav_allocator *allocator = connection_args->bootstrap->allocator;
    /* The user is told first because the callback receives the channel pointer, which is invalid
       after the destroy below. */
    s_connection_args_shutdown_callback(connection_args, error_code, channel);
    tav_channel_destroy(channel);
    /* The socket goes after the channel, because the channel's socket handler was built around
       this socket. */
    tav_socket_clean_up(connection_args->channel_data.socket);
    tav_mem_release(allocator, connection_args->channel_data.socket);
    s_client_connection_args_release(connection_args);
}

/* Runs when an attempt completes. With two attempts, one failure makes failed_count 1 of 2 and
   stays silent, and a second makes it 2 of 2 and reports that second error. If both succeed, the
   first becomes the channel, and the other arrives with error_code 0 and is closed without being
   counted as failed. */
static void s_on_client_connection_established(struct tav_socket *socket, int error_code, void *user_data) {
    struct client_connection_args *connection_args = user_data;
    BOOTSTRAP_LOGF(
        TAV_LL_DEBUG,
        connection_args->bootstrap,
        "client connection on socket %p completed with error %d.",
        (void *)socket,
        error_code);
    if (error_code) {
        connection_args->failed_count++;
    }
    if (error_code || connection_args->connection_chosen) {
        /* Only real failures are reported to the resolver. An attempt that merely lost the race
           reached its address, and a local socket has no resolved address to mark. */
        if (connection_args->outgoing_options.domain != TAV_SOCKET_LOCAL && error_code) {
            struct tav_host_address host_address;
            /* Borrowed from the args. Only the address string made below belongs to this function,
               so it alone is destroyed. */
            host_address.host = connection_args->host_name;
            host_address.address =
                tav_string_new_from_c_str(connection_args->bootstrap->allocator, socket->remote_endpoint.address);
            host_address.record_type =
                socket->options.domain == TAV_SOCKET_IPV6 ? TAV_ADDRESS_RECORD_AAAA : TAV_ADDRESS_RECORD_A;
            /* If the string could not be allocated, the bad address goes unrecorded and the
               attempt is otherwise handled in the same way. */
            if (host_address.address != NULL) {
                BOOTSTRAP_LOGF(
                    TAV_LL_DEBUG,
                    connection_args->bootstrap,
                    "recording bad address %s.",
                    socket->remote_endpoint.address);
                tav_host_resolver_record_connection_failure(connection_args->bootstrap->host_resolver, &host_address);
                tav_string_destroy((struct tav_string *)host_address.address);
            }
        }
        BOOTSTRAP_LOGF(
            TAV_LL_TRACE,
            connection_args->bootstrap,
            "releasing socket %p either because we already have a successful connection or because it errored out.",
            (void *)socket);
        tav_socket_close(socket);
        tav_socket_clean_up(socket);
        tav_mem_release(connection_args->bootstrap->allocator, socket);
        if (error_code && connection_args->failed_count == connection_args->addresses_count) {
            BOOTSTRAP_LOGF(
                TAV_LL_ERROR, connection_args->bootstrap, "Connection failed with error_code %d.", error_code);
            s_connection_args_setup_callback(connection_args, error_code, NULL);
        }
        /* Gives back this attempt's reference. The setup callback above, if it ran, released the
           request's separate one. */
        s_client_connection_args_release(connection_args);
        return;
    }
    /* No lock protects this flag or failed_count. Attempts of one request share a single connect
       loop, and moving them to different loops would turn these updates into data races. */
    connection_args->connection_chosen = true;
    connection_args->channel_data.socket = socket;
    BOOTSTRAP_LOGF(
        TAV_LL_TRACE,
        connection_args->bootstrap,
        "Successful connection, creating a new channel using socket %p.",
        (void *)socket);
    /* The channel runs on the loop the socket already uses. Both callbacks receive the args, which
       the attempt's reference keeps alive until shutdown completes. */
    struct tav_channel_options args = {
        .on_setup_completed = s_on_client_channel_on_setup_completed,
        .setup_user_data = connection_args,
        .shutdown_user_data = connection_args,
        .on_shutdown_completed = s_on_client_channel_on_shutdown,
        .event_loop = tav_socket_get_event_loop(socket),
        .enable_read_back_pressure = connection_args->enable_read_back_pressure,
    };
    connection_args->channel_data.channel = tav_channel_new(connection_args->bootstrap->allocator, &args);
    if (connection_args->channel_data.channel == NULL) {
        int err = tav_last_error();
        tav_socket_clean_up(socket);
        tav_mem_release(connection_args->bootstrap->allocator, socket);
        connection_args->channel_data.socket = NULL;
        connection_args->failed_count++;
        if (connection_args->failed_count == connection_args->addresses_count) {
            s_connection_args_setup_callback(connection_args, err, NULL);
        }
        s_client_connection_args_release(connection_args);
        return;
    }
    /* The attempt's reference now belongs to the channel. */
    s_connection_args_creation_callback(connection_args, connection_args->channel_data.channel);
}

/* Everything one attempt needs, with its own copy of the address so that it does not depend on the
   resolver's list after the resolve callback returns. s_attempt_connection frees it on every path. */
struct connection_task_data {
    struct tav_task task;
    struct tav_socket_endpoint endpoint;
    /* A copy of the request's options whose domain is adjusted to this address's record type. */
    struct tav_socket_options options;
    struct tav_host_address host_address;
    /* Backed by a reference that passes to the connect callback when the connect call is accepted
       and is released by the task otherwise. */
    struct client_connection_args *args;
    struct tav_event_loop *connect_loop;
};

/* Opens a socket for one address and starts connecting. Once tav_socket_connect accepts the call,
   the result belongs to s_on_client_connection_established. Failures before that are counted here,
   against the same counters. */
static void s_attempt_connection(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct connection_task_data *task_data = arg;
    /* Fetched up front because the failure path releases the args before the task data is freed,
       and that release may destroy them. */
    struct tav_allocator *allocator = task_data->args->bootstrap->allocator;
    int err_code = 0;
    /* A cancelled task still counts as a failed attempt. If it simply returned, failed_count could
       not reach addresses_count and the user would wait for an answer that does not come. */
    if (status != TAV_TASK_STATUS_RUN_READY) {
        err_code = TAV_IO_EVENT_LOOP_SHUTDOWN;
        goto task_cancelled;
    }
    struct tav_socket *outgoing_socket = tav_mem_acquire(allocator, sizeof(struct tav_socket));
    if (outgoing_socket == NULL) {
        err_code = tav_last_error();
        goto socket_alloc_failed;
    }
    if (tav_socket_init(outgoing_socket, allocator, &task_data->options)) {
        err_code = tav_last_error();
        tav_mem_release(allocator, outgoing_socket);
        goto socket_init_failed;
    }
    if (tav_socket_connect(
            outgoing_socket,
            &task_data->endpoint,
            task_data->connect_loop,
            s_on_client_connection_established,
            task_data->args)) {
        err_code = tav_last_error();
        tav_socket_clean_up(outgoing_socket);
        tav_mem_release(allocator, outgoing_socket);
        /* The half-built socket has been freed above, so the shared failure path only deals with
           the address, the counters and the reference. */
        goto socket_init_failed;
    }
    goto cleanup_task;

socket_init_failed:
    /* Reached when the socket could not be initialised or connected. Allocation failure and
       cancellation jump past this step because they say nothing about the address. */
    if (task_data->host_address.address != NULL) {
        tav_host_resolver_record_connection_failure(
            task_data->args->bootstrap->host_resolver, &task_data->host_address);
    }
socket_alloc_failed:
task_cancelled:
    task_data->args->failed_count++;
    /* The failure that completes the count reports its own error code. Earlier ones are only
       logged, since another attempt may still succeed. */
    if (task_data->args->failed_count == task_data->args->addresses_count) {
        BOOTSTRAP_LOGF(
            TAV_LL_ERROR, task_data->args->bootstrap, "Last attempt failed to create socket with error %d", err_code);
        s_connection_args_setup_callback(task_data->args, err_code, NULL);
    } else {
        BOOTSTRAP_LOGF(
            TAV_LL_DEBUG,
            task_data->args->bootstrap,
            "Socket connect attempt %d/%d failed with error %d. More attempts ongoing...",
            (int)task_data->args->failed_count,
            (int)task_data->args->addresses_count,
            err_code);
    }
    s_client_connection_args_release(task_data->args);
/* The success path arrives here too. The task data is finished with, while the args reference
   lives on with the pending connect. */
cleanup_task:
    tav_host_address_clean_up(&task_data->host_address);
    tav_mem_release(allocator, task_data);
}

/* Continues the request once its name is resolved. It works on the request's own reference, so
   each failure exit calls the setup callback, which both informs the user and releases that
   reference. */
static void s_on_host_resolved(
    struct tav_host_resolver *resolver,
    const struct tav_string *host_name,
    int err_code,
    const struct tav_array_list *host_addresses,
    void *user_data) {
    (void)resolver;
    (void)host_name;
    struct client_connection_args *client_connection_args = user_data;
    struct tav_allocator *allocator = client_connection_args->bootstrap->allocator;
    if (err_code) {
        BOOTSTRAP_LOGF(
            TAV_LL_ERROR,
            client_connection_args->bootstrap,
            "dns resolution failed, or all socket connections to the endpoint failed.");
        s_connection_args_setup_callback(client_connection_args, err_code, NULL);
        return;
    }
    size_t host_addresses_len = tav_array_list_length(host_addresses);
    BOOTSTRAP_LOGF(
        TAV_LL_TRACE,
        client_connection_args->bootstrap,
        "dns resolution completed. Kicking off connections on %llu addresses. First one back wins.",
        (unsigned long long)host_addresses_len);
    /* One loop is chosen for all attempts, not one per address. The unlocked counters in the args
       depend on this. */
    struct tav_event_loop *connect_loop = client_connection_args->requested_event_loop;
    if (connect_loop == NULL) {
        connect_loop = tav_event_loop_group_get_next_loop(client_connection_args->bootstrap->event_loop_group);
    }
    client_connection_args->addresses_count = (uint8_t)host_addresses_len;

    /* At most two addresses are tried. The array size and the limit on task_count have to change
       together. */
    struct connection_task_data *tasks[2] = {NULL, NULL};
    size_t task_count = host_addresses_len > 2 ? 2 : host_addresses_len;
    /* All task data is built before anything is scheduled, so a failure on the second address can
       still be undone without an attempt already running. */
    for (size_t i = 0; i < task_count; ++i) {
        struct tav_host_address *host_address_ptr = NULL;
        tav_array_list_get_at_ptr(host_addresses, (void **)&host_address_ptr, i);
        tasks[i] = tav_mem_calloc(allocator, 1, sizeof(struct connection_task_data));
        if (tasks[i] == NULL || tav_host_address_copy(host_address_ptr, &tasks[i]->host_address)) {
            int err = tav_last_error();
            BOOTSTRAP_LOGF(
                TAV_LL_ERROR,
                client_connection_args->bootstrap,
                "failed to allocate connection task data: err=%d",
                err);
            /* The loop includes entry i itself, which is NULL if its allocation failed and
               zero-filled apart from the address if the copy failed. */
            for (size_t j = 0; j <= i; ++j) {
                if (tasks[j] != NULL) {
                    tav_host_address_clean_up(&tasks[j]->host_address);
                    tav_mem_release(allocator, tasks[j]);
                }
            }
            s_connection_args_setup_callback(client_connection_args, err, NULL);
            return;
        }
        struct connection_task_data *task_data = tasks[i];
        task_data->endpoint.port = (uint16_t)client_connection_args->outgoing_port;
        snprintf(
            task_data->endpoint.address,
            sizeof(task_data->endpoint.address),
            "%s",
            tav_string_c_str(host_address_ptr->address));
        task_data->options = client_connection_args->outgoing_options;
        /* The address decides the domain, whatever IP version the caller put in the options: an
           AAAA record is tried over IPv6 even when the options say TAV_SOCKET_IPV4. */
        task_data->options.domain =
            host_address_ptr->record_type == TAV_ADDRESS_RECORD_AAAA ? TAV_SOCKET_IPV6 : TAV_SOCKET_IPV4;
        task_data->args = client_connection_args;
        task_data->connect_loop = connect_loop;
    }
    /* Must match the number of tasks and be set before the first is scheduled. If the resolver
       returned 5 addresses and 2 were tried, a value of 5 would leave two failures at 2 of 5, and
       the setup callback would not run. */
    client_connection_args->addresses_count = (uint8_t)task_count;
    for (size_t i = 0; i < task_count; ++i) {
        s_client_connection_args_acquire(tasks[i]->args);
        tav_task_init(&tasks[i]->task, s_attempt_connection, tasks[i], "attempt_connection");
        tav_event_loop_schedule_task_now(connect_loop, &tasks[i]->task);
    }
    /* The request's own reference stays until the setup callback. */
}

/* Compares loop pointers one by one against the group's members. A NULL loop or group counts as no
   match. */
static bool
s_does_event_loop_belong_to_event_loop_group(struct tav_event_loop *loop, struct tav_event_loop_group *elg) {
    if (loop == NULL || elg == NULL) {
        return false;
    }
    size_t count = tav_event_loop_group_get_loop_count(elg);
    for (size_t i = 0; i < count; ++i) {
        if (tav_event_loop_group_get_loop_at(elg, i) == loop) {
            return true;
        }
    }
    return false;
}

/* Starts a request and returns before it is finished. After TAV_OP_SUCCESS the outcome comes
   through the setup callback. When an error is returned here, the args are released without
   calling it, so the return value is the caller's only notice. */
int tav_client_bootstrap_new_socket_channel(struct tav_socket_channel_bootstrap_options *options) {
    struct tav_client_bootstrap *bootstrap = options->bootstrap;
    tav_io_fatal_assert_library_initialized();
    /* Missing callbacks, bootstrap or socket options are treated as programming errors and stop
       the process. Conditions that depend on run-time values are returned as errors below. */
    if (options->setup_callback == NULL) {
        tav_fatal_assert("options->setup_callback", __FILE__, __LINE__);
    }
    if (options->shutdown_callback == NULL) {
        tav_fatal_assert("options->shutdown_callback", __FILE__, __LINE__);
    }
    if (bootstrap == NULL) {
        tav_fatal_assert("bootstrap", __FILE__, __LINE__);
    }
    const struct tav_socket_options *socket_options = options->socket_options;
    if (socket_options == NULL) {
        tav_fatal_assert("socket_options != NULL", __FILE__, __LINE__);
    }
    const struct tav_tls_connection_options *tls_options = options->tls_options;
    /* TLS needs an ordered, reliable byte stream, so it is refused for other socket types. */
    if (!(tls_options == NULL || socket_options->type == TAV_SOCKET_STREAM)) {
        tav_fatal_assert("tls_options == NULL || socket_options->type == TAV_SOCKET_STREAM", __FILE__, __LINE__);
    }
    /* A pinned loop has to come from the bootstrap's own group, since that is the group the
       bootstrap keeps alive for its connections. */
    if (options->requested_event_loop != NULL &&
        !s_does_event_loop_belong_to_event_loop_group(options->requested_event_loop, bootstrap->event_loop_group)) {
        return tav_raise_error(TAV_ERROR_IO_PINNED_EVENT_LOOP_MISMATCH);
    }
    if (bootstrap->event_loop_group == NULL) {
        return tav_raise_error(TAV_ERROR_IO_PINNED_EVENT_LOOP_MISMATCH);
    }
    const char *host_name = options->host_name;
    /* A local name is copied straight into the endpoint's address. A length equal to
       TAV_ADDRESS_MAX_LEN is refused as well, because the terminator needs a place. */
    if (socket_options->domain == TAV_SOCKET_LOCAL && strlen(host_name) >= TAV_ADDRESS_MAX_LEN) {
        return tav_raise_error(TAV_IO_SOCKET_INVALID_ADDRESS);
    }

    struct client_connection_args *client_connection_args =
        tav_mem_calloc(bootstrap->allocator, 1, sizeof(struct client_connection_args));
    if (client_connection_args == NULL) {
        return TAV_OP_ERR;
    }
    BOOTSTRAP_LOGF(
        TAV_LL_TRACE,
        bootstrap,
        "attempting to initialize a new client channel to %s:%d",
        host_name,
        (int)options->port);
    /* Set up before anything that can jump to the error label, because that path releases the args
       through this count. */
    tav_ref_count_init(&client_connection_args->ref_count, client_connection_args, s_client_connection_args_destroy);
    /* Held until the args are destroyed, so the application may release its own bootstrap
       reference while the connection is still in progress. */
    client_connection_args->bootstrap = tav_client_bootstrap_acquire(bootstrap);
    client_connection_args->creation_callback = options->creation_callback;
    client_connection_args->setup_callback = options->setup_callback;
    client_connection_args->shutdown_callback = options->shutdown_callback;
    client_connection_args->outgoing_options = *socket_options;
    client_connection_args->outgoing_port = options->port;
    client_connection_args->enable_read_back_pressure = options->enable_read_back_pressure;
    client_connection_args->requested_event_loop = options->requested_event_loop;
    client_connection_args->user_data = options->user_data;
    client_connection_args->host_name = tav_string_new_from_c_str(bootstrap->allocator, host_name);
    if (client_connection_args->host_name == NULL) {
        goto error;
    }

    if (tls_options != NULL) {
        if (tav_tls_connection_options_copy(&client_connection_args->channel_data.tls_options, tls_options)) {
            goto error;
        }
        /* Set straight after the copy succeeds, so that every later failure also cleans up the
           copied options. */
        client_connection_args->channel_data.use_tls = true;
        struct tav_tls_connection_options *copy = &client_connection_args->channel_data.tls_options;
        /* The peer's certificate is always checked against the host name we connect to. */
        if (copy->server_name == NULL && socket_options->domain != TAV_SOCKET_LOCAL) {
            /* A server name already present in the caller's options is kept. Only an unset one is
               filled from the host name, and local sockets get none because their name is not a
               host. */
            struct tav_byte_cursor host_cursor = tav_byte_cursor_from_c_str(host_name);
            if (tav_tls_connection_options_set_server_name(copy, bootstrap->allocator, &host_cursor)) {
                goto error;
            }
        }
        /* Taken from the bootstrap at this moment, so replacing the ALPN callback later does not
           affect this request. */
        client_connection_args->channel_data.on_protocol_negotiated = bootstrap->on_protocol_negotiated;
        client_connection_args->channel_data.tls_user_data = tls_options->user_data;
        if (bootstrap->on_protocol_negotiated != NULL) {
            copy->advertise_alpn_message = true;
        }
        /* This wrapper and the error wrapper are installed only when the user supplied a callback
           for them to forward to. */
        if (tls_options->on_data_read != NULL) {
            client_connection_args->channel_data.user_on_data_read = tls_options->on_data_read;
            copy->on_data_read = s_tls_client_on_data_read;
        }
        if (tls_options->on_error != NULL) {
            client_connection_args->channel_data.user_on_error = tls_options->on_error;
            copy->on_error = s_tls_client_on_error;
        }
        client_connection_args->channel_data.user_on_negotiation_result = tls_options->on_negotiation_result;
        /* Installed even when the user has no negotiation callback, because this wrapper is what
           reports the channel as ready after the handshake. */
        copy->on_negotiation_result = s_tls_client_on_negotiation_result;
        /* The wrappers cast this pointer back to the connection args. The user's value was saved
           in tls_user_data above. */
        copy->user_data = client_connection_args;
    }

    /* Local sockets skip the resolver and the attempt task and connect directly from here, ending
       in the same connect callback. */
    if (socket_options->domain == TAV_SOCKET_LOCAL) {
        struct tav_socket_endpoint endpoint;
        memset(&endpoint, 0, sizeof(endpoint));
        snprintf(endpoint.address, sizeof(endpoint.address), "%s", host_name);
        endpoint.port = 0;
        struct tav_socket *outgoing_socket = tav_mem_acquire(bootstrap->allocator, sizeof(struct tav_socket));
        if (outgoing_socket == NULL) {
            goto error;
        }
        if (tav_socket_init(outgoing_socket, bootstrap->allocator, socket_options)) {
            tav_mem_release(bootstrap->allocator, outgoing_socket);
            goto error;
        }
        /* There is a single attempt, so one failure makes 1 of 1 and is reported at once. */
        client_connection_args->addresses_count = 1;
        struct tav_event_loop *connect_loop = client_connection_args->requested_event_loop;
        if (connect_loop == NULL) {
            connect_loop = tav_event_loop_group_get_next_loop(bootstrap->event_loop_group);
        }
        /* The reference for the single attempt, taken before the connect starts because its
           callback releases it or hands it to the channel. */
        s_client_connection_args_acquire(client_connection_args);
        if (tav_socket_connect(
                outgoing_socket, &endpoint, connect_loop, s_on_client_connection_established, client_connection_args)) {
            int err = tav_last_error();
            tav_socket_clean_up(outgoing_socket);
            tav_mem_release(bootstrap->allocator, outgoing_socket);
            /* Gives back the attempt's reference, since its callback is not going to use it. The
               request's own reference is released at the error label. */
            s_client_connection_args_release(client_connection_args);
            /* The clean-up above may have changed the last error, so the saved one is put back for
               the error label to read. */
            tav_raise_error(err);
            goto error;
        }
    } else {
        const struct tav_host_resolution_config *resolution_config = options->host_resolution_override_config != NULL
                                                                         ? options->host_resolution_override_config
                                                                         : &bootstrap->host_resolver_config;
        /* The args travel as user data on the request's own reference, with no extra one taken.
           After a successful call the callback may finish the request at any time, so args must
           not be touched below. */
        if (tav_host_resolver_resolve_host(
                bootstrap->host_resolver,
                client_connection_args->host_name,
                s_on_host_resolved,
                resolution_config,
                client_connection_args)) {
            goto error;
        }
    }
    return TAV_OP_SUCCESS;

error:;
    /* Saved before the release, whose clean-up could change it. A stored error of 0 becomes
       TAV_ERROR_UNKNOWN so that the caller is given a real error code. */
    int err = tav_last_error();
    s_client_connection_args_release(client_connection_args);
    return tav_raise_error(err != 0 ? err : TAV_ERROR_UNKNOWN);
}

/* ---- server bootstrap ---- */

static void s_server_bootstrap_destroy_impl(void *user_data) {
    struct tav_server_bootstrap *bootstrap = user_data;
    tav_event_loop_group_release(bootstrap->event_loop_group);
    tav_mem_release(bootstrap->allocator, bootstrap);
}

/* Returns a bootstrap that holds its own reference to the group. The first reference belongs to
   the caller, and listeners take further ones, so a release by the caller does not stop a listener
   that is still running. */
struct tav_server_bootstrap *
tav_server_bootstrap_new(struct tav_allocator *allocator, struct tav_event_loop_group *el_group) {
    struct tav_server_bootstrap *bootstrap = tav_mem_calloc(allocator, 1, sizeof(struct tav_server_bootstrap));
    if (bootstrap == NULL) {
        return NULL;
    }
    BOOTSTRAP_LOGF(TAV_LL_INFO, bootstrap, "Initializing server bootstrap with event-loop group %p", (void *)el_group);
    bootstrap->allocator = allocator;
    bootstrap->event_loop_group = tav_event_loop_group_acquire(el_group);
    tav_ref_count_init(&bootstrap->ref_count, bootstrap, s_server_bootstrap_destroy_impl);
    return bootstrap;
}

struct tav_server_bootstrap *tav_server_bootstrap_acquire(struct tav_server_bootstrap *bootstrap) {
    if (bootstrap != NULL) {
        tav_ref_count_acquire(&bootstrap->ref_count);
    }
    return bootstrap;
}

void tav_server_bootstrap_release(struct tav_server_bootstrap *bootstrap) {
    if (bootstrap != NULL) {
        BOOTSTRAP_LOGF(TAV_LL_DEBUG, bootstrap, "releasing server bootstrap reference");
        tav_ref_count_release(&bootstrap->ref_count);
    }
}

/* Read when a listener with TLS options is created. Existing listeners keep the callback they
   started with. */
int tav_server_bootstrap_set_alpn_callback(
    struct tav_server_bootstrap *bootstrap, tav_tls_on_protocol_negotiated on_protocol_negotiated) {
    BOOTSTRAP_LOGF(TAV_LL_DEBUG, bootstrap, "Setting ALPN callback");
    bootstrap->on_protocol_negotiated = on_protocol_negotiated;
    return TAV_OP_SUCCESS;
}

/* State of one listener, shared with every connection it accepts. The listener and each channel
   hold a reference, so the record can outlive the listening socket. */
struct server_connection_args {
    struct tav_server_bootstrap *bootstrap;
    /* Embedded rather than pointed to: the caller receives the address of this member, and the
       destroy function works back from it to the whole record. */
    struct tav_socket listener;
    tav_server_bootstrap_on_accept_channel_setup_fn *incoming_callback;
    tav_server_bootstrap_on_accept_channel_shutdown_fn *shutdown_callback;
    /* Stays NULL until the listener is accepting. It is called when the last reference goes, which
       means after the listener and its channels are finished. */
    tav_server_bootstrap_on_server_listener_destroy_fn *destroy_callback;
    struct tav_tls_connection_options tls_options;
    tav_tls_on_protocol_negotiated on_protocol_negotiated;
    tav_tls_on_data_read_fn *user_on_data_read;
    tav_tls_on_negotiation_result_fn *user_on_negotiation_result;
    tav_tls_on_error_fn *user_on_error;
    /* Held inside the record so that destroying a listener needs no allocation and cannot fail for
       lack of memory. */
    struct tav_task listener_destroy_task;
    void *tls_user_data;
    void *user_data;
    bool use_tls;
    bool enable_read_back_pressure;
    struct tav_ref_count ref_count;
};

/* State of one accepted connection. It is freed by the channel's callbacks, or by the accept
   callback if no channel could be started. */
struct server_channel_data {
    struct tav_channel *channel;
    struct tav_socket *socket;
    struct server_connection_args *server_connection_args;
    /* True once the incoming callback has announced this connection. Shutdown uses it to choose
       between the shutdown callback and a failed incoming report. */
    bool incoming_called;
};

static void s_server_connection_args_destroy(void *user_data) {
    struct server_connection_args *args = user_data;
    /* Called while the args still hold the bootstrap, so the pointer given to the user is valid
       during the callback. */
    if (args->destroy_callback != NULL) {
        args->destroy_callback(args->bootstrap, args->user_data);
    }
    /* Read before the release below, which may free the bootstrap that holds it. */
    struct tav_allocator *allocator = args->bootstrap->allocator;
    tav_server_bootstrap_release(args->bootstrap);
    if (args->use_tls) {
        tav_tls_connection_options_clean_up(&args->tls_options);
    }
    tav_mem_release(allocator, args);
}

static void s_server_connection_args_release(struct server_connection_args *args) {
    if (args != NULL) {
        tav_ref_count_release(&args->ref_count);
    }
}

/* Announces a usable channel and records that it did, which entitles the user to a shutdown
   callback later. Failure paths call incoming_callback directly, because no shutdown callback
   follows them. */
static void
s_server_incoming_callback(struct server_channel_data *channel_data, int error_code, struct tav_channel *channel) {
    struct server_connection_args *args = channel_data->server_connection_args;
    args->incoming_callback(args->bootstrap, error_code, channel, args->user_data);
    channel_data->incoming_called = true;
}

/* The user data is the record of this one connection, so negotiations running side by side on the
   same listener do not mix up their state. */
static void s_tls_server_on_negotiation_result(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, int err_code, void *user_data) {
    struct server_channel_data *channel_data = user_data;
    struct server_connection_args *connection_args = channel_data->server_connection_args;
    if (connection_args->user_on_negotiation_result != NULL) {
        connection_args->user_on_negotiation_result(handler, slot, err_code, connection_args->tls_user_data);
    }
    BOOTSTRAP_LOGF(
        TAV_LL_DEBUG,
        connection_args->bootstrap,
        "tls negotiation result %d on channel %p",
        err_code,
        (void *)slot->channel);
    /* As on the client, a failed handshake only shuts the channel down. The shutdown callback then
       sees incoming_called as false and reports the error. */
    if (err_code) {
        tav_channel_shutdown(slot->channel, err_code);
        return;
    }
    s_server_incoming_callback(channel_data, err_code, slot->channel);
}

static void s_tls_server_on_data_read(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_byte_buf *buffer, void *user_data) {
    struct server_channel_data *channel_data = user_data;
    struct server_connection_args *args = channel_data->server_connection_args;
    if (args->user_on_data_read != NULL) {
        args->user_on_data_read(handler, slot, buffer, args->tls_user_data);
    }
}

static void
s_tls_server_on_error(struct tav_channel_handler *handler, struct tav_channel_slot *slot, int err, void *user_data) {
    struct server_channel_data *channel_data = user_data;
    struct server_connection_args *args = channel_data->server_connection_args;
    if (args->user_on_error != NULL) {
        args->user_on_error(handler, slot, err, args->tls_user_data);
    }
}

/* Adds TLS, and ALPN if configured, behind the socket handler. The listener's options are shared
   by all its connections, so they are copied before being tailored to this one. */
static int s_server_setup_tls(struct server_channel_data *channel_data, struct tav_channel *channel) {
    struct server_connection_args *args = channel_data->server_connection_args;
    struct tav_channel_slot *tls_slot = tav_channel_slot_new(channel);
    if (tls_slot == NULL) {
        return TAV_OP_ERR;
    }
    /* Each connection gets its own copy, whose callbacks carry this connection's record. */
    struct tav_tls_connection_options *tls_options = &args->tls_options;
    /* A shallow copy: whatever its pointers refer to still belongs to the listener's options. It
       must therefore not be cleaned up here, or the next connection would use freed data. */
    struct tav_tls_connection_options per_connection = *tls_options;
    per_connection.user_data = channel_data;
    struct tav_channel_handler *tls_handler =
        tav_tls_server_handler_new(args->bootstrap->allocator, &per_connection, tls_slot);
    if (tls_handler == NULL) {
        tav_channel_slot_remove(tls_slot);
        return TAV_OP_ERR;
    }
    tav_channel_slot_insert_end(channel, tls_slot);
    TAV_LOGF_TRACE(
        TAV_LS_IO_CHANNEL_BOOTSTRAP,
        "id=%p: Setting up server TLS on channel %p with handler %p on slot %p",
        (void *)args->bootstrap,
        (void *)channel,
        (void *)tls_handler,
        (void *)tls_slot);
    if (tav_channel_slot_set_handler(tls_slot, tls_handler)) {
        return TAV_OP_ERR;
    }
    /* Placed to the right of TLS, so that it works behind the handler that negotiates the
       protocol. */
    if (args->on_protocol_negotiated != NULL) {
        struct tav_channel_slot *alpn_slot = tav_channel_slot_new(channel);
        if (alpn_slot == NULL) {
            return TAV_OP_ERR;
        }
        struct tav_channel_handler *alpn_handler =
            tav_tls_alpn_handler_new(args->bootstrap->allocator, args->on_protocol_negotiated, args->user_data);
        if (alpn_handler == NULL) {
            tav_channel_slot_remove(alpn_slot);
            return TAV_OP_ERR;
        }
        tav_channel_slot_insert_right(tls_slot, alpn_slot);
        if (tav_channel_slot_set_handler(alpn_slot, alpn_handler)) {
            return TAV_OP_ERR;
        }
    }
    /* In TLS the client speaks first, and its opening message may have arrived before these
       handlers were in place. Asking for a read picks up such waiting data instead of relying on a
       new notification. */
    return tav_channel_trigger_read(channel);
}

/* Runs on the connection's loop once the channel is ready or has failed to start, and installs the
   handlers. */
static void s_on_server_channel_on_setup_completed(struct tav_channel *channel, int error_code, void *user_data) {
    struct server_channel_data *channel_data = user_data;
    struct server_connection_args *args = channel_data->server_connection_args;
    channel_data->channel = channel;
    int err_code = error_code;
    /* When the channel could not be set up, everything the shutdown callback would free is freed
       here. The allocator is fetched first because releasing the args may free the bootstrap. */
    if (err_code) {
        BOOTSTRAP_LOGF(
            TAV_LL_ERROR, args->bootstrap, "channel %p setup failed with error %d.", (void *)channel, err_code);
        struct tav_allocator *allocator = args->bootstrap->allocator;
        tav_channel_destroy(channel);
        tav_socket_clean_up(channel_data->socket);
        tav_mem_release(allocator, channel_data->socket);
        /* Called directly and not through s_server_incoming_callback, as this connection's record
           is freed on the next line and needs no flag. */
        args->incoming_callback(args->bootstrap, err_code, NULL, args->user_data);
        tav_mem_release(allocator, channel_data);
        s_server_connection_args_release(args);
        return;
    }
    struct tav_channel_slot *socket_slot = tav_channel_slot_new(channel);
    if (socket_slot == NULL) {
        err_code = tav_last_error();
        goto error;
    }
    struct tav_channel_handler *socket_handler = tav_socket_handler_new(
        args->bootstrap->allocator, channel_data->socket, socket_slot, g_tav_channel_max_fragment_size);
    if (socket_handler == NULL) {
        err_code = tav_last_error();
        tav_channel_slot_remove(socket_slot);
        goto error;
    }
    if (tav_channel_slot_set_handler(socket_slot, socket_handler)) {
        err_code = tav_last_error();
        goto error;
    }
    /* With TLS the connection is announced after a successful handshake. Without it the channel is
       handed over as soon as the socket handler is in place. */
    if (args->use_tls) {
        if (s_server_setup_tls(channel_data, channel)) {
            err_code = tav_last_error();
            goto error;
        }
    } else {
        s_server_incoming_callback(channel_data, TAV_OP_SUCCESS, channel);
    }
    return;
error:
    /* The record, socket and reference are left to the shutdown callback, which also reports
       err_code because the connection was not announced. */
    tav_channel_shutdown(channel, err_code);
}

/* Final step for an accepted connection. The user hears exactly one of two things: an end to a
   channel already announced, or a failed arrival with a NULL channel. */
static void s_on_server_channel_on_shutdown(struct tav_channel *channel, int error_code, void *user_data) {
    struct server_channel_data *channel_data = user_data;
    struct server_connection_args *args = channel_data->server_connection_args;
    BOOTSTRAP_LOGF(TAV_LL_DEBUG, args->bootstrap, "channel %p shutdown with error %d.", (void *)channel, error_code);
    if (channel_data->incoming_called) {
        if (args->shutdown_callback != NULL) {
            args->shutdown_callback(args->bootstrap, error_code, channel, args->user_data);
        }
    } else {
        /* A code of 0 is replaced by TAV_ERROR_UNKNOWN, as a NULL channel with a success code
           would mislead the user. */
        args->incoming_callback(
            args->bootstrap, error_code != 0 ? error_code : TAV_ERROR_UNKNOWN, NULL, args->user_data);
    }
    /* Fetched before the args are released at the end, since that may be the last reference and
       take the bootstrap with it. */
    struct tav_allocator *allocator = args->bootstrap->allocator;
    tav_channel_destroy(channel);
    tav_socket_clean_up(channel_data->socket);
    tav_mem_release(allocator, channel_data->socket);
    tav_mem_release(allocator, channel_data);
    /* If the listener is already gone and this was its last connection, this release triggers the
       user's destroy callback. */
    s_server_connection_args_release(args);
}

/* Runs for each accept result and builds a channel around the new socket, whose memory this
   function has to pass on or free. */
static void s_on_server_connection_result(
    struct tav_socket *socket, int error_code, struct tav_socket *new_socket, void *user_data) {
    (void)socket;
    struct server_connection_args *connection_args = user_data;
    BOOTSTRAP_LOGF(
        TAV_LL_DEBUG,
        connection_args->bootstrap,
        "server connection on socket %p completed with error %d.",
        (void *)new_socket,
        error_code);
    /* No socket came with this result, so there is nothing to clean up. The user gets the error
       with a NULL channel and no shutdown callback. */
    if (error_code) {
        connection_args->incoming_callback(connection_args->bootstrap, error_code, NULL, connection_args->user_data);
        return;
    }
    BOOTSTRAP_LOGF(
        TAV_LL_TRACE,
        connection_args->bootstrap,
        "creating a new channel for incoming connection using socket %p.",
        (void *)new_socket);
    struct tav_allocator *allocator = connection_args->bootstrap->allocator;
    struct server_channel_data *channel_data = tav_mem_calloc(allocator, 1, sizeof(struct server_channel_data));
    if (channel_data == NULL) {
        goto error_cleanup;
    }
    channel_data->socket = new_socket;
    channel_data->server_connection_args = connection_args;
    /* The channel's reference, taken before the channel exists because its shutdown callback may
       release it before this function returns. The failure paths below give it back. */
    tav_ref_count_acquire(&connection_args->ref_count);
    /* Each connection takes the next loop of the group, which spreads the work and means it may
       run on a different thread from the listener. */
    struct tav_event_loop *event_loop =
        tav_event_loop_group_get_next_loop(connection_args->bootstrap->event_loop_group);
    struct tav_channel_options channel_args = {
        .on_setup_completed = s_on_server_channel_on_setup_completed,
        .setup_user_data = channel_data,
        .shutdown_user_data = channel_data,
        .on_shutdown_completed = s_on_server_channel_on_shutdown,
        .event_loop = event_loop,
        .enable_read_back_pressure = connection_args->enable_read_back_pressure,
    };
    /* The socket has to be on the same loop the channel options name before the channel is
       created, since the channel's handlers will use it from there. */
    if (tav_socket_assign_to_event_loop(new_socket, event_loop)) {
        s_server_connection_args_release(connection_args);
        tav_mem_release(allocator, channel_data);
        goto error_cleanup;
    }
    /* From here channel_data belongs to the channel, which runs on another loop: its set-up and even
     * its shutdown (which frees channel_data) may happen before tav_channel_new returns here, so the
     * channel is recorded by its set-up callback, never written from this thread. */
    if (tav_channel_new(allocator, &channel_args) == NULL) {
        s_server_connection_args_release(connection_args);
        tav_mem_release(allocator, channel_data);
        goto error_cleanup;
    }
    return;

error_cleanup:;
    int err = tav_last_error();
    connection_args->incoming_callback(connection_args->bootstrap, err, NULL, connection_args->user_data);
    /* The socket may be on another loop by now: clean it up there would need a task; it is not yet
     * subscribed when assignment failed, and closing a socket off its loop is only refused for
     * sockets that are on a loop. */
    tav_socket_clean_up(new_socket);
    tav_mem_release(allocator, new_socket);
}

/* The status is ignored on purpose of clean-up: a cancelled task must still close the listener and
   give back its reference, or the destroy callback would not run. */
static void s_listener_destroy_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct server_connection_args *server_connection_args = arg;
    tav_socket_stop_accept(&server_connection_args->listener);
    tav_socket_clean_up(&server_connection_args->listener);
    /* This is the listener's own reference. The task lives inside the record, so nothing here may
       touch either of them afterwards. */
    s_server_connection_args_release(server_connection_args);
}

/* Creates a listener that is already accepting when it is returned. The socket is part of the args
   record, so the caller must give it back through tav_server_bootstrap_destroy_socket_listener and
   not free it. NULL means failure, with the reason in the last error. */
struct tav_socket *
tav_server_bootstrap_new_socket_listener(const struct tav_server_socket_channel_bootstrap_options *options) {
    struct tav_server_bootstrap *bootstrap = options->bootstrap;
    struct server_connection_args *server_connection_args =
        tav_mem_calloc(bootstrap->allocator, 1, sizeof(struct server_connection_args));
    if (server_connection_args == NULL) {
        return NULL;
    }
    BOOTSTRAP_LOGF(
        TAV_LL_INFO,
        bootstrap,
        "attempting to initialize a new server socket listener for %s:%d",
        options->host_name,
        (int)options->port);
    /* Comes first so that every failure below can undo its work by a single release. */
    tav_ref_count_init(&server_connection_args->ref_count, server_connection_args, s_server_connection_args_destroy);
    server_connection_args->user_data = options->user_data;
    server_connection_args->bootstrap = tav_server_bootstrap_acquire(bootstrap);
    server_connection_args->shutdown_callback = options->shutdown_callback;
    server_connection_args->incoming_callback = options->incoming_callback;
    server_connection_args->enable_read_back_pressure = options->enable_read_back_pressure;
    tav_task_init(
        &server_connection_args->listener_destroy_task,
        s_listener_destroy_task,
        server_connection_args,
        "listener socket destroy");

    if (options->tls_options != NULL) {
        BOOTSTRAP_LOGF(TAV_LL_INFO, bootstrap, "using tls on listener");
        if (tav_tls_connection_options_copy(&server_connection_args->tls_options, options->tls_options)) {
            goto cleanup_server_connection_args;
        }
        /* Set only after a successful copy, so that destroying the args cleans up just the options
           that were really filled. */
        server_connection_args->use_tls = true;
        server_connection_args->tls_user_data = options->tls_options->user_data;
        if (bootstrap->on_protocol_negotiated != NULL) {
            server_connection_args->tls_options.advertise_alpn_message = true;
        }
        if (options->tls_options->on_data_read != NULL) {
            server_connection_args->user_on_data_read = options->tls_options->on_data_read;
            server_connection_args->tls_options.on_data_read = s_tls_server_on_data_read;
        }
        if (options->tls_options->on_error != NULL) {
            server_connection_args->user_on_error = options->tls_options->on_error;
            server_connection_args->tls_options.on_error = s_tls_server_on_error;
        }
        /* The user's callback may be NULL and the wrapper checks for that. The wrapper itself is
           always installed with TLS, because it announces the connection after the handshake. Its
           user_data is filled in per connection. */
        server_connection_args->user_on_negotiation_result = options->tls_options->on_negotiation_result;
        server_connection_args->tls_options.on_negotiation_result = s_tls_server_on_negotiation_result;
        server_connection_args->on_protocol_negotiated = bootstrap->on_protocol_negotiated;
    }

    /* This loop serves the listening socket. Accepted connections choose their own loops later. */
    struct tav_event_loop *connection_loop = tav_event_loop_group_get_next_loop(bootstrap->event_loop_group);
    if (tav_socket_init(&server_connection_args->listener, bootstrap->allocator, options->socket_options)) {
        goto cleanup_server_connection_args;
    }
    struct tav_socket_endpoint endpoint;
    memset(&endpoint, 0, sizeof(endpoint));
    size_t host_name_len = strlen(options->host_name);
    /* The name must be shorter than the limit, so that one zero byte remains after it. */
    if (host_name_len >= TAV_ADDRESS_MAX_LEN) {
        tav_raise_error(TAV_IO_SOCKET_INVALID_ADDRESS);
        goto cleanup_listener;
    }
    /* The terminator is not copied. The memset above has already filled the rest of the address
       with zeros. */
    memcpy(endpoint.address, options->host_name, host_name_len);
    endpoint.port = (uint16_t)options->port;
    /* Bind, listen and start-accept have to run in this order. Everything in the args that the
       accept callback reads has been filled in by now, because connections may arrive as soon as
       accepting starts. */
    if (tav_socket_bind(&server_connection_args->listener, &endpoint)) {
        goto cleanup_listener;
    }
    if (tav_socket_listen(&server_connection_args->listener, 1024)) {
        goto cleanup_listener;
    }
    if (tav_socket_start_accept(
            &server_connection_args->listener,
            connection_loop,
            s_on_server_connection_result,
            server_connection_args)) {
        goto cleanup_listener;
    }
    /* Only now: a failed creation never calls the destroy callback. */
    server_connection_args->destroy_callback = options->destroy_callback;
    return &server_connection_args->listener;

cleanup_listener:
    tav_socket_clean_up(&server_connection_args->listener);
cleanup_server_connection_args:;
    /* Saved across the release and raised again, because the clean-up could replace the error the
       caller needs to see. */
    int err = tav_last_error();
    s_server_connection_args_release(server_connection_args);
    tav_raise_error(err);
    return NULL;
}

/* Begins the shutdown of a listener and returns before it is complete. Accepted channels keep
   running, and the destroy callback marks the point where the listener and all of them are
   finished. */
void tav_server_bootstrap_destroy_socket_listener(struct tav_server_bootstrap *bootstrap, struct tav_socket *listener) {
    /* Steps back from the embedded socket to its record, so the pointer must be one returned by
       tav_server_bootstrap_new_socket_listener. Any other socket would give a wrong address. */
    struct server_connection_args *server_connection_args =
        TAV_CONTAINER_OF(listener, struct server_connection_args, listener);
    BOOTSTRAP_LOGF(TAV_LL_DEBUG, bootstrap, "releasing bootstrap reference");
    /* The listener is closed on its own loop, where its accept events are handled. Call this once
       per listener: there is one embedded task, and the record may be freed as soon as it has run. */
    tav_event_loop_schedule_task_now(listener->event_loop, &server_connection_args->listener_destroy_task);
}

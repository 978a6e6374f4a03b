/*
 * Keeps a pool of HTTP connections to one host and hands them to callers, opening new ones up to a
 * limit and closing those idle for too long. Each event follows the same path: s_transaction_init,
 * take the lock, change the counts and lists, s_build_transaction to decide what follows, unlock,
 * then s_execute_transaction to carry it out. Connects, releases and user callbacks thus run
 * without the lock and may call back into the manager. Users hold external references that decide
 * when shutdown starts, while internal references, one for each outstanding connect, open
 * connection, vended connection and running transaction among others, decide when the memory may
 * go.
 */
#include <tav/http/connection_manager.h>

#include <tav/http/private/connection_impl.h>

#include <tav/common/array_list.h>
#include <tav/common/clock.h>
#include <tav/common/intrusive_list.h>
#include <tav/common/mutex.h>
#include <tav/common/ref_count.h>
#include <tav/common/string.h>
#include <tav/io/event_loop.h>

#include <string.h>

/* Prefixes messages with the manager's address; the level is pasted into the name of the logging
   macro. CM_LOGF needs at least one argument after the format because of the trailing __VA_ARGS__,
   so CM_LOG exists for fixed text. */
#define CM_LOGF(level, manager, fmt, ...)                                                                              \
    TAV_LOGF_##level(TAV_LS_HTTP_CONNECTION_MANAGER, "id=%p: " fmt, (void *)(manager), __VA_ARGS__)
#define CM_LOG(level, manager, text) TAV_LOGF_##level(TAV_LS_HTTP_CONNECTION_MANAGER, "id=%p: " text, (void *)(manager))

/* A manager goes from READY to SHUTTING_DOWN and not back. UNINITIALIZED is the value of a zeroed
   snapshot, which marks a transaction that never passed through s_build_transaction, such as a
   release that was not the last. */
enum tav_http_connection_manager_state_type {
    TAV_HCMST_UNINITIALIZED = 0,
    TAV_HCMST_READY = 1,
    TAV_HCMST_SHUTTING_DOWN = 2,
};

/* Index into internal_ref. A connection can be in two classes at once: a vended one is normally
   also open, and it leaves the two classes through separate events, the user's release and the
   shutdown callback. */
enum tav_http_connection_manager_count_type {
    TAV_HCMCT_VENDED_CONNECTION = 0,
    TAV_HCMCT_PENDING_CONNECTIONS = 1,
    TAV_HCMCT_OPEN_CONNECTION = 2,
    TAV_HCMCT_COUNT,
};

/* Outside calls go through this table so that they can be replaced one by one, for instance to
   drive the pool with a fake clock and fake connections. */
static const struct tav_http_connection_manager_system_vtable s_default_system_vtable = {
    .create_connection = tav_http_client_connect,
    .close_connection = tav_http_connection_close,
    .release_connection = tav_http_connection_release,
    .is_connection_available = tav_http_connection_new_requests_allowed,
    .get_monotonic_time = tav_high_res_clock_get_ticks,
    .is_callers_thread = tav_channel_thread_is_callers_thread,
    .connection_get_channel = tav_http_connection_get_channel,
    .connection_get_version = tav_http_connection_get_version,
};

/* Read once by tav_http_connection_manager_new for each manager, so changing it does not affect
   managers that already exist. */
const struct tav_http_connection_manager_system_vtable *g_tav_http_connection_manager_default_system_vtable_ptr =
    &s_default_system_vtable;

/* One pool. The lock guards the state, the lists and the counts; the configuration is filled in by
   tav_http_connection_manager_new and read without the lock afterwards. It is freed by
   s_finish_destroy when internal_ref_count drops to zero, which can be long after the last user
   let go. */
struct tav_http_connection_manager {
    struct tav_allocator *allocator;
    const struct tav_http_connection_manager_system_vtable *system_vtable;
    tav_http_connection_manager_shutdown_complete_fn *shutdown_complete_callback;
    void *shutdown_complete_user_data;
    struct tav_mutex lock;
    enum tav_http_connection_manager_state_type state;
    size_t idle_connection_count;
    /* Connections are added at the back with a cull time of now plus a fixed period, so the list
       is ordered with the earliest expiry in front. Culling works from the front and reuse from
       the back, and both depend on that order. */
    struct tav_ilist idle_connections;
    struct tav_ilist pending_acquisitions;
    size_t pending_acquisition_count;
    /* Number of items in each class. Each counted item also holds one reference in
       internal_ref_count, so the two must change together through s_add_ref and s_drop_ref. */
    size_t internal_ref[TAV_HCMCT_COUNT];
    /* HTTP/2 connections that are set up but still waiting for their initial settings. They hold
       no reference of their own, since each is already counted as open, but they must be counted
       as in flight or a second connect would be started for the same waiter. */
    size_t pending_settings_count;
    struct tav_client_bootstrap *bootstrap;
    size_t initial_window_size;
    struct tav_socket_options socket_options;
    struct tav_tls_connection_options *tls_connection_options;
    struct tav_http_proxy_config *proxy_config;
    struct tav_http_connection_monitoring_options monitoring_options;
    bool has_monitoring_options;
    struct tav_string *host;
    /* A shallow copy whose tls_options is redirected to proxy_ev_tls_options, so it does not
       depend on the caller's TLS options. */
    struct tav_http_proxy_env_var_settings proxy_ev_settings;
    struct tav_tls_connection_options *proxy_ev_tls_options;
    bool has_proxy_ev_settings;
    uint32_t port;
    bool http2_prior_knowledge;
    struct tav_array_list initial_settings; /* 8-byte items */
    size_t max_closed_streams;
    bool http2_conn_manual_window_management;
    bool enable_read_back_pressure;
    uint64_t max_connection_idle_in_milliseconds;
    size_t max_connections;
    struct tav_event_loop *cull_event_loop;
    struct tav_task *cull_task;
    /* Counts users. Reaching zero starts the shutdown and gives up the single internal reference
       that stands for all users together. */
    size_t external_ref_count;
    struct tav_ref_count internal_ref_count;
};

/* Wraps a pooled connection while it is idle. It is created when the connection enters the pool
   and freed when it is vended or released, so a vended connection has no such record. */
struct tav_idle_connection {
    struct tav_allocator *allocator;
    struct tav_ilist_node node;
    uint64_t cull_timestamp;
    struct tav_http_connection *connection;
};

/* One waiting caller. It is queued in the manager, then moves to the completions of a transaction,
   and is freed right after its callback has run. */
struct tav_cm_acquisition {
    struct tav_allocator *allocator;
    struct tav_ilist_node node;
    struct tav_http_connection_manager *manager;
    tav_http_connection_manager_on_connection_setup_fn *callback;
    void *user_data;
    struct tav_http_connection *connection;
    int error_code;
    /* Embedded so that handing the result to the connection's thread needs no allocation that
       could fail at that point. */
    struct tav_channel_task acquisition_task;
};

/* The work decided under the lock and done after it. It lives on the stack of the function
   handling the event, and must be passed to s_execute_transaction exactly once, because that is
   where its internal reference is dropped. */
struct tav_connection_management_transaction {
    struct tav_http_connection_manager *manager;
    struct tav_allocator *allocator;
    struct tav_ilist completions;
    struct tav_ilist connections_to_release;
    /* For a single connection that has no idle record, such as one just handed back or freshly
       opened. Pooled connections bring their record along and use the list above. */
    struct tav_http_connection *connection_to_release;
    size_t new_connections;
    /* Copies of the counters taken under the lock, so they can be logged after it without mixing
       values from different moments. */
    struct {
        enum tav_http_connection_manager_state_type state;
        size_t idle_connection_count;
        size_t pending_acquire_count;
        size_t pending_settings_count;
        size_t pending_connect_count;
        size_t vended_connection_count;
        size_t open_connection_count;
        size_t external_ref_count;
    } snapshot;
};

static void s_lock(struct tav_http_connection_manager *manager) {
    int err = tav_mutex_lock(&manager->lock);
    TAV_FATAL_ASSERT(!err);
}

static void s_unlock(struct tav_http_connection_manager *manager) {
    int err = tav_mutex_unlock(&manager->lock);
    TAV_FATAL_ASSERT(!err);
}

/* Raises the class count and takes the same number of internal references. Adding 3 pending
   connects adds 3 to internal_ref and 3 to internal_ref_count. Call it with the lock held. */
static void
s_add_ref(struct tav_http_connection_manager *manager, enum tav_http_connection_manager_count_type type, size_t count) {
    manager->internal_ref[type] += count;
    for (size_t i = 0; i < count; ++i) {
        tav_ref_count_acquire(&manager->internal_ref_count);
    }
}

/* The reverse of s_add_ref. Dropping more than the class holds would wrap the unsigned count and
   could free the manager early, so it aborts instead. */
static void s_drop_ref(
    struct tav_http_connection_manager *manager, enum tav_http_connection_manager_count_type type, size_t count) {
    TAV_FATAL_ASSERT(manager->internal_ref[type] >= count);
    manager->internal_ref[type] -= count;
    /* Under the lock, so never the last internal reference: the transaction holds one. */
    for (size_t i = 0; i < count; ++i) {
        tav_ref_count_release(&manager->internal_ref_count);
    }
}

/* Takes an internal reference before the lock is acquired. It keeps the manager alive through
   unlocking and the callbacks, even if they give up the last user reference or the last open
   connection. */
static void
s_transaction_init(struct tav_connection_management_transaction *work, struct tav_http_connection_manager *manager) {
    memset(work, 0, sizeof(*work));
    work->manager = manager;
    work->allocator = manager->allocator;
    /* The lists use linked sentinels, so zeroed memory is not a valid empty list and they are
       initialized after the memset. */
    tav_ilist_init(&work->completions);
    tav_ilist_init(&work->connections_to_release);
    tav_ref_count_acquire(&manager->internal_ref_count);
}

/* Takes the longest-waiting acquisition and stores its result for delivery after the lock is
   dropped. The queue must not be empty and the lock must be held. */
static void s_move_front_acquisition(
    struct tav_http_connection_manager *manager,
    struct tav_http_connection *connection,
    int error_code,
    struct tav_ilist *output_list) {
    struct tav_cm_acquisition *pending =
        TAV_CONTAINER_OF(tav_ilist_pop_front(&manager->pending_acquisitions), struct tav_cm_acquisition, node);
    --manager->pending_acquisition_count;
    /* s_deliver treats code 0 as success, so a missing connection must carry some error or the
       caller would be handed NULL as a good connection. */
    if (connection == NULL && error_code == 0) {
        CM_LOG(FATAL, manager, "Connection acquisition completed with NULL connection and no error code. Investigate.");
        error_code = TAV_ERROR_UNKNOWN;
    }
    pending->connection = connection;
    pending->error_code = error_code;
    tav_ilist_push_back(output_list, &pending->node);
}

/* Decides, with the lock held, what has to happen given the current counts. It does bookkeeping
   alone, and it must run after the event's own changes so that the decision includes them. When
   ready it serves waiters from the pool and then plans new connects; otherwise it empties both the
   pool and the queue. */
static void s_build_transaction(struct tav_connection_management_transaction *work) {
    struct tav_http_connection_manager *manager = work->manager;
    if (manager->state == TAV_HCMST_READY) {
        while (!tav_ilist_empty(&manager->idle_connections) && manager->pending_acquisition_count > 0) {
            /* The most recently returned connection is taken, so under light load a few
               connections stay busy and the rest reach their cull time at the front of the list. */
            struct tav_ilist_node *back = manager->idle_connections.tail.prev;
            tav_ilist_remove(back);
            struct tav_idle_connection *idle = TAV_CONTAINER_OF(back, struct tav_idle_connection, node);
            --manager->idle_connection_count;
            CM_LOGF(DEBUG, manager, "Grabbing pooled connection (%p)", (void *)idle->connection);
            s_move_front_acquisition(manager, idle->connection, 0, &work->completions);
            /* Counted as vended now and not at delivery, so the limit calculation below and other
               threads already see it as taken. */
            s_add_ref(manager, TAV_HCMCT_VENDED_CONNECTION, 1);
            tav_mem_release(idle->allocator, idle);
        }
        const size_t connects = manager->internal_ref[TAV_HCMCT_PENDING_CONNECTIONS];
        /* Connects under way and connections waiting for settings will each serve one waiter, so
           just the waiters beyond that number need a new connect. */
        const size_t in_flight = manager->pending_settings_count + connects;
        if (manager->pending_acquisition_count > in_flight) {
            size_t wanted = manager->pending_acquisition_count - in_flight;
            /* Idle connections are not part of the sum, because waiters remaining after the loop
               above mean the pool is empty. Example with a limit of 10: 5 waiters, 1 waiting for
               settings, 2 connects under way and 6 vended give in_flight 3, wanted 2, used 9 and
               room 1, so one connect is planned. The other waiter stays queued for a later
               transaction. */
            size_t used =
                manager->pending_settings_count + manager->internal_ref[TAV_HCMCT_VENDED_CONNECTION] + connects;
            size_t room = manager->max_connections > used ? manager->max_connections - used : 0;
            work->new_connections = TAV_MIN(wanted, room);
            /* The planned connects are counted before the lock is dropped. Otherwise another
               thread could build its transaction before they start and plan them a second time. */
            s_add_ref(manager, TAV_HCMCT_PENDING_CONNECTIONS, work->new_connections);
        }
    } else {
        /* Runs in each transaction after shutdown has begun, and finds nothing to do once the pool
           and queue are empty. Vended connections are left with their users and are released when
           handed back. */
        tav_ilist_move_all_back(&work->connections_to_release, &manager->idle_connections);
        manager->idle_connection_count = 0;
        /* Kept for the log, because the loop brings the count itself down to zero. */
        const size_t failing = manager->pending_acquisition_count;
        while (manager->pending_acquisition_count > 0) {
            CM_LOG(DEBUG, manager, "Failing pending connection acquisition due to manager shut down");
            s_move_front_acquisition(
                manager, NULL, TAV_ERROR_HTTP_CONNECTION_MANAGER_SHUTTING_DOWN, &work->completions);
        }
        if (failing) {
            CM_LOGF(INFO, manager, "manager release, failing %zu pending acquisitions", failing);
        }
    }
    work->snapshot.state = manager->state;
    work->snapshot.idle_connection_count = manager->idle_connection_count;
    work->snapshot.pending_acquire_count = manager->pending_acquisition_count;
    work->snapshot.pending_settings_count = manager->pending_settings_count;
    work->snapshot.pending_connect_count = manager->internal_ref[TAV_HCMCT_PENDING_CONNECTIONS];
    work->snapshot.vended_connection_count = manager->internal_ref[TAV_HCMCT_VENDED_CONNECTION];
    work->snapshot.open_connection_count = manager->internal_ref[TAV_HCMCT_OPEN_CONNECTION];
    work->snapshot.external_ref_count = manager->external_ref_count;
}

static void s_on_connection_setup(struct tav_http_connection *connection, int error_code, void *user_data);
static void s_on_connection_shutdown(struct tav_http_connection *connection, int error_code, void *user_data);
static void s_h2_on_initial_settings_completed(struct tav_http_connection *connection, int error_code, void *user_data);
static void s_h2_on_goaway_received(
    struct tav_http_connection *connection,
    uint32_t last_stream_id,
    uint32_t http2_error_code,
    struct tav_byte_cursor debug_data,
    void *user_data);
static void s_execute_transaction(struct tav_connection_management_transaction *work);

/* Starts one connect from the stored configuration. A result of 0 means s_on_connection_setup will
   be called later; any other result means it will not, so the caller has to take back the pending
   count itself. */
static int s_create_connection(struct tav_http_connection_manager *manager) {
    /* The options and the structs they point to live on this stack frame, so the connect call must
       copy what it needs later. The manager is the user data of the callbacks; the pending
       reference keeps it valid until setup and the open reference until shutdown. */
    struct tav_http_client_connection_options options = {
        .self_size = sizeof(options),
        .allocator = manager->allocator,
        .bootstrap = manager->bootstrap,
        .host_name = tav_byte_cursor_from_string(manager->host),
        .port = manager->port,
        .socket_options = &manager->socket_options,
        .tls_options = manager->tls_connection_options,
        .initial_window_size = manager->initial_window_size,
        .manual_window_management = manager->enable_read_back_pressure,
        .prior_knowledge_http2 = manager->http2_prior_knowledge,
        .user_data = manager,
        .on_setup = s_on_connection_setup,
        .on_shutdown = s_on_connection_shutdown,
    };
    /* Declared outside the branch because options points to it, and it must last until
       create_connection has returned. */
    struct tav_http_proxy_options proxy_options;
    if (manager->proxy_config) {
        memset(&proxy_options, 0, sizeof(proxy_options));
        tav_http_proxy_options_init_from_config(&proxy_options, manager->proxy_config);
        options.proxy_options = &proxy_options;
    }
    if (manager->has_proxy_ev_settings) {
        options.proxy_ev_settings = &manager->proxy_ev_settings;
    }
    if (manager->has_monitoring_options &&
        tav_http_connection_monitoring_options_is_valid(&manager->monitoring_options)) {
        options.monitoring_options = &manager->monitoring_options;
    }
    struct tav_http2_connection_options h2 = {
        .initial_settings_array = (const struct tav_http2_setting *)manager->initial_settings.data,
        .num_initial_settings = tav_array_list_length(&manager->initial_settings),
        .on_initial_settings_completed = s_h2_on_initial_settings_completed,
        .max_closed_streams = manager->max_closed_streams,
        .on_goaway_received = s_h2_on_goaway_received,
        .conn_manual_window_management = manager->http2_conn_manual_window_management,
    };
    options.http2_options = &h2;
    return manager->system_vtable->create_connection(&options);
}

/* Calls the user and then frees the request. The lock must not be held. The request is freed after
   the callback because its fields are the arguments, and it must be off all lists by then. */
static void s_deliver(struct tav_cm_acquisition *pending) {
    if (pending->error_code) {
        CM_LOGF(
            WARN,
            pending->manager,
            "Failed to complete connection acquisition with error_code %d(%s)",
            pending->error_code,
            tav_error_name(pending->error_code));
    } else {
        CM_LOGF(
            DEBUG,
            pending->manager,
            "Successfully completed connection acquisition with connection id=%p",
            (void *)pending->connection);
    }
    pending->callback(pending->connection, pending->error_code, pending->user_data);
    tav_mem_release(pending->allocator, pending);
}

/* Delivers a connection on its own channel's thread. If the channel shuts down before the task
   runs, it is called with another status and the user gets a failure in place of a connection that
   is already closed. */
static void s_connection_acquisition_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_cm_acquisition *pending = arg;
    if (status == TAV_TASK_STATUS_RUN_READY) {
        s_deliver(pending);
        return;
    }
    CM_LOG(DEBUG, pending->manager, "Failed to complete connection acquisition because the connection was closed");
    /* Both pointers are copied out because the request is freed before they are used. The
       connection was counted as vended when it was picked and the user will never hand it back, so
       it is released here in the user's place. */
    struct tav_http_connection_manager *manager = pending->manager;
    struct tav_http_connection *connection = pending->connection;
    pending->callback(NULL, TAV_ERROR_HTTP_CONNECTION_CLOSED, pending->user_data);
    tav_mem_release(pending->allocator, pending);
    tav_http_connection_manager_release_connection(manager, connection);
}

static void s_finish_destroy(void *object);

/* Does the work planned under the lock: release connections, start connects, deliver results, then
   drop the transaction's reference. The order matters in two places: failed connects add to the
   completions before these are delivered, and the reference goes last because the manager may be
   destroyed with it. */
static void s_execute_transaction(struct tav_connection_management_transaction *work) {
    struct tav_http_connection_manager *manager = work->manager;
    if (work->snapshot.state == TAV_HCMST_UNINITIALIZED) {
        CM_LOG(DEBUG, manager, "snapshot not initialized by control flow");
    } else {
        CM_LOGF(
            DEBUG,
            manager,
            "snapshot - state=%d, idle_connection_count=%zu, pending_acquire_count=%zu, pending_settings_count=%zu, "
            "pending_connect_count=%zu, vended_connection_count=%zu, open_connection_count=%zu, ref_count=%zu",
            (int)work->snapshot.state,
            work->snapshot.idle_connection_count,
            work->snapshot.pending_acquire_count,
            work->snapshot.pending_settings_count,
            work->snapshot.pending_connect_count,
            work->snapshot.vended_connection_count,
            work->snapshot.open_connection_count,
            work->snapshot.external_ref_count);
    }

    while (!tav_ilist_empty(&work->connections_to_release)) {
        struct tav_idle_connection *idle =
            TAV_CONTAINER_OF(tav_ilist_pop_front(&work->connections_to_release), struct tav_idle_connection, node);
        CM_LOGF(INFO, manager, "Releasing connection (id=%p)", (void *)idle->connection);
        /* Done without the lock, because dropping a connection's last reference shuts down its
           channel, which leads to s_on_connection_shutdown, and that takes the lock. */
        manager->system_vtable->release_connection(idle->connection);
        tav_mem_release(idle->allocator, idle);
    }
    if (work->connection_to_release) {
        CM_LOGF(INFO, manager, "Releasing connection (id=%p)", (void *)work->connection_to_release);
        manager->system_vtable->release_connection(work->connection_to_release);
    }

    if (work->new_connections > 0) {
        CM_LOGF(INFO, manager, "Requesting %zu new connections from http", work->new_connections);
        /* Keeps the first 64 errors so that waiters can get distinct causes without an allocation.
           With 70 failures, numbers 65 to 70 are represented by last_error alone. */
        int errors[64];
        size_t error_count = 0;
        int last_error = 0;
        size_t failures = 0;
        for (size_t i = 0; i < work->new_connections; ++i) {
            /* One failed start does not stop the loop. Each planned connect was already counted as
               pending, so each has to be either started or included in failures. */
            if (s_create_connection(manager)) {
                int err = tav_last_error();
                CM_LOGF(
                    ERROR, manager, "http connection creation failed with error code %d(%s)", err, tav_error_name(err));
                if (error_count < TAV_ARRAY_SIZE(errors)) {
                    errors[error_count++] = err;
                }
                last_error = err;
                ++failures;
            }
        }
        if (failures > 0) {
            s_lock(manager);
            /* The failed starts get no setup callback, so their pending counts are taken back
               here, in one step after the loop. This needs the lock again, and the waiters that
               fail as a result join the completions delivered below. */
            s_drop_ref(manager, TAV_HCMCT_PENDING_CONNECTIONS, failures);
            size_t next_error = 0;
            while (manager->pending_acquisition_count > manager->internal_ref[TAV_HCMCT_PENDING_CONNECTIONS]) {
                int err = next_error < error_count ? errors[next_error++] : last_error;
                CM_LOGF(DEBUG, manager, "Failing excess connection acquisition with error code %d", err);
                s_move_front_acquisition(manager, NULL, err, &work->completions);
            }
            s_unlock(manager);
        }
    }

    /* Failures are delivered on the current thread. Successes go to the thread of the connection's
       channel, so that the user's callback can work with the connection directly. */
    while (!tav_ilist_empty(&work->completions)) {
        struct tav_cm_acquisition *pending =
            TAV_CONTAINER_OF(tav_ilist_pop_front(&work->completions), struct tav_cm_acquisition, node);
        if (pending->error_code == 0) {
            struct tav_channel *channel = manager->system_vtable->connection_get_channel(pending->connection);
            if (!manager->system_vtable->is_callers_thread(channel)) {
                tav_channel_task_init(
                    &pending->acquisition_task,
                    s_connection_acquisition_task,
                    pending,
                    "s_connection_acquisition_task");
                tav_channel_schedule_task_now(channel, &pending->acquisition_task);
                /* The request now belongs to the scheduled task, which may already have run and
                   freed it on the other thread, so it must not be touched again here. */
                continue;
            }
        }
        s_deliver(pending);
    }

    /* Matches the acquire in s_transaction_init. If it is the last reference it runs
       s_finish_destroy, so nothing may use the manager after this line. */
    tav_ref_count_release(&manager->internal_ref_count);
}

static void s_schedule_connection_culling(struct tav_http_connection_manager *manager);

/* Runs on the cull event loop, releases the connections whose time is up and schedules itself
   again. A cancelled run returns at once without rescheduling, which is what lets
   s_final_scheduled_destruction stop the cycle. */
static void s_cull_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    struct tav_http_connection_manager *manager = arg;
    if (status != TAV_TASK_STATUS_RUN_READY) {
        return;
    }
    CM_LOG(INFO, manager, "culling idle connections");
    uint64_t now = 0;
    if (manager->system_vtable->get_monotonic_time(&now) == 0) {
        struct tav_connection_management_transaction work;
        s_transaction_init(&work, manager);
        s_lock(manager);
        if (manager->state == TAV_HCMST_READY) {
            while (!tav_ilist_empty(&manager->idle_connections)) {
                struct tav_idle_connection *idle =
                    TAV_CONTAINER_OF(tav_ilist_front(&manager->idle_connections), struct tav_idle_connection, node);
                /* The list is ordered by expiry, so the first connection that is not due ends the
                   search. With times 100, 200 and 300 and now at 200, the first two are removed
                   and the third stays; a time equal to now counts as due. */
                if (idle->cull_timestamp > now) {
                    break;
                }
                tav_ilist_remove(&idle->node);
                /* The idle record moves between lists as it is, so culling allocates nothing. The
                   connection is released by s_execute_transaction after the lock is dropped. */
                tav_ilist_push_back(&work.connections_to_release, &idle->node);
                --manager->idle_connection_count;
                CM_LOGF(DEBUG, manager, "culling idle connection (%p)", (void *)idle->connection);
            }
        }
        s_build_transaction(&work);
        s_unlock(manager);
        s_execute_transaction(&work);
    }
    s_schedule_connection_culling(manager);
}

/* Called once by the constructor and then by the task after its runs. A maximum idle time of 0
   turns culling off: no task is ever created, and tav_http_connection_manager_release uses its
   absence to skip the extra teardown step. */
static void s_schedule_connection_culling(struct tav_http_connection_manager *manager) {
    if (manager->max_connection_idle_in_milliseconds == 0) {
        return;
    }
    if (!manager->cull_task) {
        manager->cull_task = tav_mem_calloc(manager->allocator, 1, sizeof(struct tav_task));
        if (!manager->cull_task) {
            return;
        }
        tav_task_init(manager->cull_task, s_cull_task, manager, "cull_idle_connections");
        /* The task's own reference, taken once on creation and not again on later rounds. It keeps
           the manager alive while the task is queued and is given back by
           s_final_scheduled_destruction. */
        tav_ref_count_acquire(&manager->internal_ref_count);
    }
    /* Chosen once and kept, since the final teardown has to run on the same loop as the task it
       cancels. */
    if (!manager->cull_event_loop) {
        manager->cull_event_loop = tav_event_loop_group_get_next_loop(manager->bootstrap->event_loop_group);
    }
    uint64_t now = 0;
    if (tav_event_loop_current_clock_time(manager->cull_event_loop, &now)) {
        return;
    }
    /* The event loop counts in nanoseconds, so a setting of 5000 milliseconds becomes 5000000000. */
    uint64_t idle_ns = tav_timestamp_convert(
        manager->max_connection_idle_in_milliseconds, TAV_TIMESTAMP_MILLIS, TAV_TIMESTAMP_NANOS, NULL);
    uint64_t run_at = 0;
    s_lock(manager);
    /* With an empty pool nothing can expire sooner than one full idle period from now, because
       whatever is pooled later gets a later cull time. A sum that overflows is clamped to the
       largest time. */
    if (tav_ilist_empty(&manager->idle_connections)) {
        run_at = __builtin_add_overflow(now, idle_ns, &run_at) ? UINT64_MAX : run_at;
    } else {
        /* Wakes up exactly when the oldest idle connection is due. The stored time comes from the
           vtable's clock and is used as a time on the event loop's clock, so the two must have the
           same base. */
        run_at = TAV_CONTAINER_OF(tav_ilist_front(&manager->idle_connections), struct tav_idle_connection, node)
                     ->cull_timestamp;
    }
    s_unlock(manager);
    tav_event_loop_schedule_task_future(manager->cull_event_loop, manager->cull_task, run_at);
}

/* Runs on the cull event loop after shutdown has begun. Being on that loop, it cannot overlap with
   a run of s_cull_task, so cancelling is enough to be sure that the task will not run again. */
static void s_final_scheduled_destruction(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)status;
    struct tav_http_connection_manager *manager = arg;
    if (manager->cull_task) {
        tav_event_loop_cancel_task(manager->cull_event_loop, manager->cull_task);
    }
    /* This task is freed before the reference is dropped, because the allocator is read from the
       manager and the manager may be gone after the release. */
    tav_mem_release(manager->allocator, task);
    tav_ref_count_release(&manager->internal_ref_count);
}

/* Runs on whichever thread drops the last internal reference. The asserts hold because each
   counted item has a reference of its own. It also serves a manager whose construction failed
   halfway, which is why optional parts are tested before being cleaned up. */
static void s_finish_destroy(void *object) {
    struct tav_http_connection_manager *manager = object;
    CM_LOG(INFO, manager, "Destroying self");
    TAV_FATAL_ASSERT(manager->pending_acquisition_count == 0);
    TAV_FATAL_ASSERT(manager->internal_ref[TAV_HCMCT_VENDED_CONNECTION] == 0);
    TAV_FATAL_ASSERT(manager->internal_ref[TAV_HCMCT_PENDING_CONNECTIONS] == 0);
    TAV_FATAL_ASSERT(manager->internal_ref[TAV_HCMCT_OPEN_CONNECTION] == 0);
    TAV_FATAL_ASSERT(tav_ilist_empty(&manager->pending_acquisitions));
    TAV_FATAL_ASSERT(tav_ilist_empty(&manager->idle_connections));
    tav_string_destroy(manager->host);
    tav_array_list_clean_up(&manager->initial_settings);
    if (manager->tls_connection_options) {
        tav_tls_connection_options_clean_up(manager->tls_connection_options);
        tav_mem_release(manager->allocator, manager->tls_connection_options);
    }
    if (manager->proxy_ev_tls_options) {
        tav_tls_connection_options_clean_up(manager->proxy_ev_tls_options);
        tav_mem_release(manager->allocator, manager->proxy_ev_tls_options);
    }
    tav_http_proxy_config_destroy(manager->proxy_config);
    tav_mem_release(manager->allocator, manager->cull_task);
    tav_mutex_clean_up(&manager->lock);
    tav_client_bootstrap_release(manager->bootstrap);
    /* The callback is copied out and called after the manager has been freed, so the user can take
       it as the sign that nothing of the manager remains, the bootstrap reference included. */
    tav_http_connection_manager_shutdown_complete_fn *callback = manager->shutdown_complete_callback;
    void *callback_user_data = manager->shutdown_complete_user_data;
    tav_mem_release(manager->allocator, manager);
    if (callback) {
        callback(callback_user_data);
    }
}

/* Checks four of the entries. A table also needs the clock, thread, channel and version entries,
   which the manager calls directly. */
bool tav_http_connection_manager_system_vtable_is_valid(const struct tav_http_connection_manager_system_vtable *table) {
    return table && table->create_connection && table->close_connection && table->release_connection &&
           table->is_connection_available;
}

/* Keeps the pointer, so the table must outlive the manager. The write does not take the lock, so
   install the table before the first connection is acquired. */
void tav_http_connection_manager_set_system_vtable(
    struct tav_http_connection_manager *manager,
    const struct tav_http_connection_manager_system_vtable *system_vtable) {
    TAV_FATAL_ASSERT(tav_http_connection_manager_system_vtable_is_valid(system_vtable));
    manager->system_vtable = system_vtable;
}

/* Validates the options and copies what is needed, so that the caller's structs may go away after
   the call. On failure it returns NULL and the shutdown callback is not called. */
struct tav_http_connection_manager *tav_http_connection_manager_new(
    struct tav_allocator *allocator, const struct tav_http_connection_manager_options *options) {
    tav_http_fatal_assert_library_initialized();
    if (!options) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION_MANAGER, "Invalid options - options is null");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    if (!options->socket_options) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION_MANAGER, "Invalid options - socket_options is null");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    if (options->max_connections == 0) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_CONNECTION_MANAGER, "Invalid options - max_connections cannot be 0");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    if (options->tls_connection_options && options->http2_prior_knowledge) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_CONNECTION_MANAGER, "Invalid options - HTTP/2 prior knowledge cannot be set when TLS is used");
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }

    struct tav_http_connection_manager *manager =
        tav_mem_calloc(allocator, 1, sizeof(struct tav_http_connection_manager));
    if (!manager) {
        return NULL;
    }
    manager->allocator = allocator;
    /* The mutex comes before the reference count because a failure here can still be undone by
       freeing the memory. Once the count is set up, failures go through the error label and
       s_finish_destroy, which expects a working mutex and initialized lists. */
    if (tav_mutex_init(&manager->lock)) {
        tav_mem_release(allocator, manager);
        return NULL;
    }
    tav_ref_count_init(&manager->internal_ref_count, manager, s_finish_destroy);
    tav_ilist_init(&manager->idle_connections);
    tav_ilist_init(&manager->pending_acquisitions);
    manager->bootstrap = tav_client_bootstrap_acquire(options->bootstrap);
    manager->state = TAV_HCMST_READY;
    manager->system_vtable = g_tav_http_connection_manager_default_system_vtable_ptr;
    /* The single user reference held by the caller. It is backed by the initial internal
       reference, which tav_http_connection_manager_release gives up when this count reaches zero. */
    manager->external_ref_count = 1;
    manager->shutdown_complete_callback = options->shutdown_complete_callback;
    manager->shutdown_complete_user_data = options->shutdown_complete_user_data;

    manager->host = tav_string_new_from_cursor(allocator, &options->host);
    if (!manager->host) {
        goto error;
    }
    if (options->tls_connection_options) {
        manager->tls_connection_options = tav_mem_calloc(allocator, 1, sizeof(struct tav_tls_connection_options));
        if (!manager->tls_connection_options ||
            tav_tls_connection_options_copy(manager->tls_connection_options, options->tls_connection_options)) {
            /* The holder is freed and the field cleared here, because s_finish_destroy would
               otherwise clean up TLS options that were never copied successfully. */
            tav_mem_release(allocator, manager->tls_connection_options);
            manager->tls_connection_options = NULL;
            goto error;
        }
    }
    if (options->proxy_options) {
        manager->proxy_config = tav_http_proxy_config_new_from_manager_options(allocator, options);
        if (!manager->proxy_config) {
            goto error;
        }
    }
    if (options->monitoring_options) {
        manager->monitoring_options = *options->monitoring_options;
        manager->has_monitoring_options = true;
    }
    if (options->proxy_ev_settings) {
        manager->proxy_ev_settings = *options->proxy_ev_settings;
        manager->has_proxy_ev_settings = true;
        if (options->proxy_ev_settings->tls_options) {
            manager->proxy_ev_tls_options = tav_mem_calloc(allocator, 1, sizeof(struct tav_tls_connection_options));
            if (!manager->proxy_ev_tls_options ||
                tav_tls_connection_options_copy(
                    manager->proxy_ev_tls_options, options->proxy_ev_settings->tls_options)) {
                tav_mem_release(allocator, manager->proxy_ev_tls_options);
                manager->proxy_ev_tls_options = NULL;
                goto error;
            }
            /* The struct copy above still points at the caller's TLS options, so the pointer is
               redirected to the manager's own copy, which lives until s_finish_destroy. */
            manager->proxy_ev_settings.tls_options = manager->proxy_ev_tls_options;
        }
    }
    if (tav_array_list_init_dynamic(
            &manager->initial_settings, allocator, options->num_initial_settings, 2 * sizeof(uint32_t))) {
        goto error;
    }
    for (size_t i = 0; i < options->num_initial_settings; ++i) {
        /* Settings are copied as raw 8-byte items, two 32-bit values each, so the item with i = 2
           starts at byte 16. The list was created with room for them all. */
        tav_array_list_push_back(
            &manager->initial_settings, (const uint8_t *)options->initial_settings_array + i * 2 * sizeof(uint32_t));
    }
    manager->initial_window_size = options->initial_window_size;
    manager->socket_options = *options->socket_options;
    manager->port = options->port;
    manager->http2_prior_knowledge = options->http2_prior_knowledge;
    manager->max_closed_streams = options->max_closed_streams;
    manager->http2_conn_manual_window_management = options->http2_conn_manual_window_management;
    manager->enable_read_back_pressure = options->enable_read_back_pressure;
    manager->max_connection_idle_in_milliseconds = options->max_connection_idle_in_milliseconds;
    manager->max_connections = options->max_connections;

    /* Comes last because the task may run on another thread as soon as it is scheduled, and the
       configuration it reads must be complete by then. */
    s_schedule_connection_culling(manager);
    CM_LOG(INFO, manager, "Successfully created");
    return manager;

error:
    /* The caller learns of the failure from the NULL result, so the callback is removed before the
       release below runs s_finish_destroy. */
    manager->shutdown_complete_callback = NULL;
    tav_ref_count_release(&manager->internal_ref_count);
    return NULL;
}

/* A caller must already hold a reference. The count cannot be raised again from zero, since
   shutdown has begun by then, so the attempt aborts. */
void tav_http_connection_manager_acquire(struct tav_http_connection_manager *manager) {
    s_lock(manager);
    TAV_FATAL_ASSERT(manager->external_ref_count > 0);
    ++manager->external_ref_count;
    s_unlock(manager);
}

/* Gives up one user reference. The last one starts the shutdown: the pool is emptied and waiters
   fail, but the manager remains until the vended connections are handed back and the open ones
   have closed. Other releases just run an empty transaction. */
void tav_http_connection_manager_release(struct tav_http_connection_manager *manager) {
    struct tav_connection_management_transaction work;
    s_transaction_init(&work, manager);
    CM_LOG(INFO, manager, "release");
    s_lock(manager);
    if (manager->external_ref_count == 0) {
        CM_LOG(ERROR, manager, "Connection manager release called with a zero reference count");
    } else if (--manager->external_ref_count == 0) {
        CM_LOG(INFO, manager, "ref count now zero, starting shut down process");
        /* Set before the transaction is built, because s_build_transaction chooses between serving
           and emptying by this state. */
        manager->state = TAV_HCMST_SHUTTING_DOWN;
        s_build_transaction(&work);
        if (manager->cull_task) {
            /* The cull task has to be cancelled from its own event loop, so that step is sent
               there as a one-time task. That task gives back the cull task's reference, and the
               manager cannot be destroyed before it has run. */
            struct tav_task *final_destruction = tav_mem_calloc(manager->allocator, 1, sizeof(struct tav_task));
            if (final_destruction) {
                tav_task_init(final_destruction, s_final_scheduled_destruction, manager, "final_scheduled_destruction");
                tav_event_loop_schedule_task_now(manager->cull_event_loop, final_destruction);
            }
        }
        /* Gives up the reference that stood for the users. It cannot be the last one while the
           lock is held, because this transaction has its own. */
        tav_ref_count_release(&manager->internal_ref_count);
    }
    s_unlock(manager);
    s_execute_transaction(&work);
}

/* Queues a request and lets the transaction serve it from the pool, start a connect, or leave it
   waiting when the limit is reached. The callback gets the result, and it can run before this
   function returns, for example when the connect fails to start. Each connection received must be
   handed back with tav_http_connection_manager_release_connection. */
void tav_http_connection_manager_acquire_connection(
    struct tav_http_connection_manager *manager,
    tav_http_connection_manager_on_connection_setup_fn *callback,
    void *user_data) {
    CM_LOG(DEBUG, manager, "Acquire connection");
    struct tav_cm_acquisition *request = tav_mem_calloc(manager->allocator, 1, sizeof(struct tav_cm_acquisition));
    TAV_FATAL_ASSERT(request);
    request->allocator = manager->allocator;
    request->callback = callback;
    request->user_data = user_data;
    request->manager = manager;

    struct tav_connection_management_transaction work;
    s_transaction_init(&work, manager);
    s_lock(manager);
    /* Acquiring after the last user reference is gone is a misuse and aborts. A request already
       queued when shutdown begins is failed through its callback instead. */
    TAV_FATAL_ASSERT(manager->state == TAV_HCMST_READY);
    tav_ilist_push_back(&manager->pending_acquisitions, &request->node);
    ++manager->pending_acquisition_count;
    s_build_transaction(&work);
    s_unlock(manager);
    s_execute_transaction(&work);
}

/* Under the lock: pools a working connection or marks it for release. */
static void s_pool_or_release(
    struct tav_http_connection_manager *manager,
    struct tav_http_connection *connection,
    struct tav_connection_management_transaction *work,
    bool available) {
    uint64_t now = 0;
    /* The clock is read with the lock held, so cull times enter the list in increasing order even
       when several threads return connections together. If the clock or the allocation fails, the
       connection is released instead of pooled. */
    if (available && manager->state == TAV_HCMST_READY && manager->system_vtable->get_monotonic_time(&now) == 0) {
        struct tav_idle_connection *idle = tav_mem_calloc(manager->allocator, 1, sizeof(struct tav_idle_connection));
        if (idle) {
            idle->allocator = manager->allocator;
            idle->connection = connection;
            uint64_t idle_ns = tav_timestamp_convert(
                manager->max_connection_idle_in_milliseconds, TAV_TIMESTAMP_MILLIS, TAV_TIMESTAMP_NANOS, NULL);
            /* A sum that overflows means the connection never comes due, so the time is clamped to
               the maximum. With an idle period of 0 the time equals now, but no cull task exists
               then and the connection stays pooled. */
            idle->cull_timestamp =
                __builtin_add_overflow(now, idle_ns, &idle->cull_timestamp) ? UINT64_MAX : idle->cull_timestamp;
            tav_ilist_push_back(&manager->idle_connections, &idle->node);
            ++manager->idle_connection_count;
            return;
        }
    }
    work->connection_to_release = connection;
}

/* Takes a connection back from the user. One that still accepts new requests returns to the pool,
   where the same transaction may give it to a waiter at once; any other is released, which leaves
   room for a new connect. Returns -1 if no connection is out at all. */
int tav_http_connection_manager_release_connection(
    struct tav_http_connection_manager *manager, struct tav_http_connection *connection) {
    struct tav_connection_management_transaction work;
    s_transaction_init(&work, manager);
    bool available = manager->system_vtable->is_connection_available(connection);
    CM_LOGF(DEBUG, manager, "User releasing connection (id=%p)", (void *)connection);
    int result = 0;
    s_lock(manager);
    /* The count is tested first because s_drop_ref would abort on underflow. The connection is not
       touched in this case, but the transaction still has to be executed to give back its
       reference. */
    if (manager->internal_ref[TAV_HCMCT_VENDED_CONNECTION] == 0) {
        CM_LOG(FATAL, manager, "Connection released when vended connection count is zero");
        tav_raise_error(TAV_ERROR_HTTP_CONNECTION_MANAGER_VENDED_CONNECTION_UNDERFLOW);
        result = -1;
    } else {
        s_drop_ref(manager, TAV_HCMCT_VENDED_CONNECTION, 1);
        s_pool_or_release(manager, connection, &work, available);
    }
    s_build_transaction(&work);
    s_unlock(manager);
    s_execute_transaction(&work);
    return result;
}

/* Common end of a connect for both protocols, with the lock held. The caller must already have
   removed the attempt from the pending counts, because the failure branch compares the waiters
   with what is still in flight. */
static void s_on_ready_or_failed(
    struct tav_http_connection_manager *manager,
    struct tav_http_connection *connection,
    int error_code,
    struct tav_connection_management_transaction *work) {
    if (error_code) {
        /* Waiters that no remaining attempt will serve are failed with this error. With 4 waiters,
           1 connection waiting for settings and 2 connects pending, one waiter fails and three
           keep waiting. */
        while (manager->pending_acquisition_count >
               manager->pending_settings_count + manager->internal_ref[TAV_HCMCT_PENDING_CONNECTIONS]) {
            CM_LOGF(DEBUG, manager, "Failing excess connection acquisition with error code %d", error_code);
            s_move_front_acquisition(manager, NULL, error_code, &work->completions);
        }
        /* A connection with an error is an HTTP/2 connection whose initial settings failed. It is
           released here, but stays counted as open until its shutdown callback arrives. */
        if (connection) {
            work->connection_to_release = connection;
        }
        return;
    }
    if (manager->state != TAV_HCMST_READY) {
        CM_LOGF(DEBUG, manager, "New connection (id=%p) releasing immediately", (void *)connection);
        work->connection_to_release = connection;
        return;
    }
    /* A new connection is not given to a waiter directly. It enters the pool, and the
       s_build_transaction that follows under the same lock takes it out again for the first
       waiter, so one piece of code does all the vending. */
    s_pool_or_release(manager, connection, work, true);
    if (work->connection_to_release == connection) {
        CM_LOGF(DEBUG, manager, "New connection (id=%p) releasing immediately", (void *)connection);
    }
}

/* Receives the outcome of a connect started by s_create_connection. An HTTP/1.1 connection is
   ready at once, while an HTTP/2 connection is held back until its initial settings have
   completed. */
static void s_on_connection_setup(struct tav_http_connection *connection, int error_code, void *user_data) {
    struct tav_http_connection_manager *manager = user_data;
    if (connection) {
        CM_LOGF(DEBUG, manager, "Received new connection (id=%p) from http layer", (void *)connection);
    } else {
        CM_LOGF(
            WARN,
            manager,
            "Failed to obtain new connection from http layer, error %d(%s)",
            error_code,
            tav_error_name(error_code));
    }
    struct tav_connection_management_transaction work;
    s_transaction_init(&work, manager);
    s_lock(manager);
    /* The pending reference is dropped before the open one is added. The transaction's own
       reference keeps the manager alive between the two. */
    s_drop_ref(manager, TAV_HCMCT_PENDING_CONNECTIONS, 1);
    if (connection) {
        s_add_ref(manager, TAV_HCMCT_OPEN_CONNECTION, 1);
        if (manager->system_vtable->connection_get_version(connection) == TAV_HTTP_VERSION_2) {
            /* From here on s_build_transaction counts the connection through
               pending_settings_count and no longer as a pending connect, so the number in flight
               stays the same and no extra connect is planned for its waiter. */
            ++manager->pending_settings_count;
            CM_LOGF(
                TRACE,
                manager,
                "New HTTP/2 connection (id=%p) set up, waiting for initial settings to complete",
                (void *)connection);
        } else {
            s_on_ready_or_failed(manager, connection, 0, &work);
        }
    } else {
        s_on_ready_or_failed(manager, NULL, error_code ? error_code : TAV_ERROR_UNKNOWN, &work);
    }
    s_build_transaction(&work);
    s_unlock(manager);
    s_execute_transaction(&work);
}

/* Second stage for HTTP/2. The counter is lowered before s_on_ready_or_failed, so that on failure
   this connection no longer counts as one that could serve a waiter. */
static void
s_h2_on_initial_settings_completed(struct tav_http_connection *connection, int error_code, void *user_data) {
    struct tav_http_connection_manager *manager = user_data;
    CM_LOGF(DEBUG, manager, "HTTP/2 connection (id=%p) completed initial settings", (void *)connection);
    struct tav_connection_management_transaction work;
    s_transaction_init(&work, manager);
    s_lock(manager);
    TAV_FATAL_ASSERT(manager->pending_settings_count > 0);
    --manager->pending_settings_count;
    s_on_ready_or_failed(manager, connection, error_code, &work);
    s_build_transaction(&work);
    s_unlock(manager);
    s_execute_transaction(&work);
}

/* Under the lock: takes the connection off the idle list when it is there. */
static bool s_remove_idle(
    struct tav_http_connection_manager *manager,
    struct tav_http_connection *connection,
    struct tav_connection_management_transaction *work) {
    /* A linear search, as connections have no link back to their idle record. The loop ends right
       after the record is moved, so its next pointer, which now belongs to the other list, is not
       followed. A vended connection is not found and stays with its user. */
    for (struct tav_ilist_node *node = tav_ilist_begin(&manager->idle_connections);
         node != tav_ilist_end(&manager->idle_connections);
         node = node->next) {
        struct tav_idle_connection *idle = TAV_CONTAINER_OF(node, struct tav_idle_connection, node);
        if (idle->connection == connection) {
            tav_ilist_remove(node);
            --manager->idle_connection_count;
            tav_ilist_push_back(&work->connections_to_release, &idle->node);
            return true;
        }
    }
    return false;
}

/* The channel of a connection has closed. If the connection was idle it leaves the pool, so that
   no waiter is given a dead one. If it was vended, just the open count changes here, and the user
   still has to hand it back for the vended count to drop. */
static void s_on_connection_shutdown(struct tav_http_connection *connection, int error_code, void *user_data) {
    (void)error_code;
    struct tav_http_connection_manager *manager = user_data;
    CM_LOGF(DEBUG, manager, "shutdown received for connection (id=%p)", (void *)connection);
    struct tav_connection_management_transaction work;
    s_transaction_init(&work, manager);
    s_lock(manager);
    /* Balanced with the count added in s_on_connection_setup, because the connect code reports a
       shutdown solely for connections whose setup succeeded. */
    s_drop_ref(manager, TAV_HCMCT_OPEN_CONNECTION, 1);
    s_remove_idle(manager, connection, &work);
    s_build_transaction(&work);
    s_unlock(manager);
    s_execute_transaction(&work);
}

/* After GOAWAY the peer accepts no new streams on the connection, so an idle one is taken out of
   the pool and released. A vended one may finish its running streams; the availability check
   decides its fate when it is handed back. */
static void s_h2_on_goaway_received(
    struct tav_http_connection *connection,
    uint32_t last_stream_id,
    uint32_t http2_error_code,
    struct tav_byte_cursor debug_data,
    void *user_data) {
    struct tav_http_connection_manager *manager = user_data;
    CM_LOGF(
        DEBUG,
        manager,
        "HTTP/2 connection (id=%p) received GOAWAY with: last stream id - %u, error code - %u, debug data - \"%.*s\"",
        (void *)connection,
        last_stream_id,
        http2_error_code,
        (int)debug_data.len,
        (const char *)debug_data.ptr);
    struct tav_connection_management_transaction work;
    s_transaction_init(&work, manager);
    s_lock(manager);
    s_remove_idle(manager, connection, &work);
    s_build_transaction(&work);
    s_unlock(manager);
    s_execute_transaction(&work);
}

/* Reads the three counts under one lock, so they describe the same moment; they may be outdated by
   the time the caller looks at them. The const is cast away for locking alone, and the manager's
   counts are not changed. */
void tav_http_connection_manager_fetch_metrics(
    const struct tav_http_connection_manager *manager, struct tav_http_connection_manager_metrics *out_metrics) {
    struct tav_http_connection_manager *mutable_manager = (struct tav_http_connection_manager *)manager;
    s_lock(mutable_manager);
    out_metrics->idle_connection_count = manager->idle_connection_count;
    out_metrics->pending_acquisition_count = manager->pending_acquisition_count;
    out_metrics->vended_connection_count = manager->internal_ref[TAV_HCMCT_VENDED_CONNECTION];
    s_unlock(mutable_manager);
}

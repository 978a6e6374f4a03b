#ifndef TAV_IO_CHANNEL_H
#define TAV_IO_CHANNEL_H
/*
 * Channels: the pipeline of one connection, bound to one event loop, a chain of slots each holding
 * one handler. Read messages travel left (socket) to right (application); write messages right to
 * left. Every handler call and slot operation runs on the channel's loop thread; other threads use
 * only `tav_channel_shutdown`, the cross-thread task scheduling and the hold count.
 *
 * Life: created SETTING_UP; a setup task on the loop finds or creates the loop's message pool and
 * calls `on_setup_completed` (never inside `tav_channel_new`). Shutdown runs the read direction from
 * the first slot to the last, turns through a task, then the write direction back to the first; then
 * `on_shutdown_completed` runs from a task. The memory lives until the last hold is released (the
 * creator's hold is released by `tav_channel_destroy`).
 *
 * Messages: the receiver of a message owns it and releases it through `message->allocator`.
 */
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>
#include <tav/common/intrusive_list.h>
#include <tav/common/mutex.h>
#include <tav/common/statistics.h>
#include <tav/common/task_scheduler.h>
#include <tav/io/event_loop.h>
#include <tav/io/io.h>

TAV_EXTERN_C_BEGIN

enum tav_channel_direction {
    TAV_CHANNEL_DIR_READ = 0,
    TAV_CHANNEL_DIR_WRITE = 1,
};

enum tav_channel_state {
    TAV_CHANNEL_SETTING_UP = 0,
    TAV_CHANNEL_ACTIVE = 1,
    TAV_CHANNEL_SHUTTING_DOWN = 2,
    TAV_CHANNEL_SHUT_DOWN = 3,
};

enum tav_io_message_type {
    TAV_IO_MESSAGE_APPLICATION_DATA = 0,
};

/* Tag of the message that carries the negotiated protocol (a byte-buffer record) after TLS. */
enum { TAV_TLS_NEGOTIATED_PROTOCOL_MESSAGE = 1 };

struct tav_channel;
struct tav_channel_slot;
struct tav_channel_handler;
struct tav_io_message;
struct tav_message_pool;

typedef void(tav_channel_on_setup_completed_fn)(struct tav_channel *channel, int error_code, void *user_data);
typedef void(tav_channel_on_shutdown_completed_fn)(struct tav_channel *channel, int error_code, void *user_data);
typedef void(tav_channel_on_message_write_completed_fn)(
    struct tav_channel *channel, struct tav_io_message *message, int err_code, void *user_data);

struct tav_io_message {
    struct tav_allocator *allocator;
    struct tav_byte_buf message_data;
    uint32_t message_type;
    uint32_t message_tag;
    /* How much of the data the receiver has consumed already. */
    size_t copy_mark;
    struct tav_channel *owning_channel;
    /* Called by the last handler once the write left the process or failed. */
    tav_channel_on_message_write_completed_fn *on_completion;
    void *user_data;
    struct tav_ilist_node queueing_handle;
};

struct tav_channel_task;
typedef void(tav_channel_task_fn)(struct tav_channel_task *channel_task, void *arg, enum tav_task_status status);

struct tav_channel_task {
    struct tav_task wrapper_task;
    tav_channel_task_fn *task_fn;
    void *arg;
    const char *type_tag;
    struct tav_ilist_node node;
};

struct tav_channel_options {
    struct tav_event_loop *event_loop;
    tav_channel_on_setup_completed_fn *on_setup_completed;
    tav_channel_on_shutdown_completed_fn *on_shutdown_completed;
    void *setup_user_data;
    void *shutdown_user_data;
    bool enable_read_back_pressure;
};

/*
 * What a channel handler provides. The channel calls every slot on its loop thread (the thread that
 * runs its tasks, which during the loop's destruction is the destroying thread). "Left" is towards the
 * socket, "right" towards the application. `reset_statistics`, `gather_statistics` and `trigger_read`
 * may be null.
 */
struct tav_channel_handler_vtable {
    /* Called by the handler on the left through tav_channel_slot_send_message(DIR_READ). 0: the
     * message is the callee's: it passes it right with tav_channel_slot_send_message or releases it
     * with tav_mem_release(message->allocator, message), at once or later. -1 with an error raised:
     * the message stays the caller's, which releases it (and usually shuts the channel down). With
     * read back-pressure the message's length was already taken off this slot's window; the handler
     * gives it back with tav_channel_slot_increment_read_window as it consumes data. A message tagged
     * TAV_TLS_NEGOTIATED_PROTOCOL_MESSAGE holds a struct tav_byte_buf (the protocol) instead of bytes. */
    int (*process_read_message)(
        struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message);
    /* Called by the handler on the right through tav_channel_slot_send_message(DIR_WRITE). 0: the
     * message is the callee's: it passes it left, or releases it when it sends messages of its own in
     * its place, carrying `on_completion` and `user_data` over to the last of them. The last handler
     * (the socket) calls `on_completion` once the bytes were written or failed, then releases the
     * message. -1 with an error raised: the message stays the caller's. */
    int (*process_write_message)(
        struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message);
    /* Only with read back-pressure: called by the channel's window-update task on the handler left of
     * a slot whose window grew, with the growth in bytes. The handler may send that much more to the
     * right (the socket schedules a read); a handler that holds bytes back passes the growth on with
     * tav_channel_slot_increment_read_window on its own slot. 0, or -1 with an error raised: the
     * channel then shuts down with that error. */
    int (*increment_read_window)(struct tav_channel_handler *handler, struct tav_channel_slot *slot, size_t size);
    /* Called by the channel during its shutdown: the read direction from the first slot to the last
     * (started by tav_channel_shutdown's task), then, from a task, the write direction from the last
     * slot back to the first; also by tav_channel_slot_shutdown. `free_scarce_resources_immediately`:
     * close sockets and drop queued data now instead of flushing. Must end, now or from a later task,
     * in exactly one tav_channel_slot_on_handler_shutdown_complete(slot, dir, ...) for this direction,
     * also after a failure: that call hands the shutdown to the next handler, and the channel's
     * `on_shutdown_completed` runs only after the first slot completes its write direction. The
     * return value does not stand in for that call. */
    int (*shutdown)(
        struct tav_channel_handler *handler,
        struct tav_channel_slot *slot,
        enum tav_channel_direction dir,
        int error_code,
        bool free_scarce_resources_immediately);
    /* Called once by tav_channel_slot_set_handler when the handler is seated: the bytes of read
     * messages it takes before its first window update (SIZE_MAX: no limit). Used only with read
     * back-pressure. No calls into the channel. */
    size_t (*initial_window_size)(struct tav_channel_handler *handler);
    /* Called by the channel whenever the slot chain changes (a handler seated, a slot removed or
     * replaced): the bytes this handler adds to every write message it forwards (a TLS record's
     * framing). Handlers to its right size their writes with
     * tav_channel_slot_acquire_max_message_for_write. No calls into the channel. */
    size_t (*message_overhead)(struct tav_channel_handler *handler);
    /* Called by tav_channel_slot_remove and tav_channel_slot_replace, by the channel's final
     * deletion once the last hold is released, and by the creator of a handler that could not be
     * seated. Frees the handler, its `impl` and every message it still holds. It calls neither the
     * channel nor its neighbours (no messages, no shutdown completion) and does not assume that a
     * shutdown ran. No slot is called afterwards. */
    void (*destroy)(struct tav_channel_handler *handler);
    /* Optional. Called when a statistics handler is set (tav_channel_set_statistics_handler) and by
     * the channel's statistics task after each report: zero the handler's counters. */
    void (*reset_statistics)(struct tav_channel_handler *handler);
    /* Optional. Called by the same task before each report: push onto `stats_list` a pointer to the
     * handler's statistics record (it begins with its category). The record stays the handler's and
     * must stay valid until the report has been processed. */
    void (*gather_statistics)(struct tav_channel_handler *handler, struct tav_array_list *stats_list);
    /* Optional. Called by tav_channel_trigger_read, on the first slot's handler only (the bootstrap
     * does so for an accepted connection once its TLS handlers are in place): read what is available
     * now and send it right. */
    void (*trigger_read)(struct tav_channel_handler *handler);
};

struct tav_channel_handler {
    struct tav_channel_handler_vtable *vtable;
    struct tav_allocator *alloc;
    struct tav_channel_slot *slot;
    void *impl;
};

struct tav_channel_slot {
    struct tav_allocator *alloc;
    struct tav_channel *channel;
    struct tav_channel_slot *adj_left;
    struct tav_channel_slot *adj_right;
    struct tav_channel_handler *handler;
    size_t window_size;
    size_t upstream_message_overhead;
    size_t current_window_update_batch_size;
};

struct tav_shutdown_notify_task {
    struct tav_task task;
    int error_code;
    struct tav_channel_slot *slot;
    bool shutdown_immediately;
};

struct tav_channel {
    struct tav_allocator *alloc;
    struct tav_event_loop *loop;
    struct tav_channel_slot *first;
    struct tav_message_pool *msg_pool;
    enum tav_channel_state channel_state;
    struct tav_shutdown_notify_task shutdown_notify_task;
    tav_channel_on_shutdown_completed_fn *on_shutdown_completed;
    void *shutdown_user_data;
    /* Changed only through atomic operations. */
    size_t refcount;
    struct tav_task deletion_task;
    struct tav_task statistics_task;
    struct tav_crt_statistics_handler *statistics_handler;
    uint64_t statistics_interval_start_time_ms;
    struct tav_array_list statistic_list;
    struct {
        struct tav_ilist list;
    } channel_thread_tasks;
    struct {
        struct tav_mutex lock;
        struct tav_ilist list;
        struct tav_task scheduling_task;
        struct {
            struct tav_channel_task task;
            struct tav_channel *channel;
            int error_code;
            bool shutdown_immediately;
        } shutdown_task;
        bool is_channel_shut_down;
    } cross_thread_tasks;
    size_t window_update_batch_emit_threshold;
    struct tav_channel_task window_update_task;
    bool read_back_pressure_enabled;
    bool window_update_scheduled;
};

/* ---- channel ---- */

/* Null on failure; the setup callback always runs later on the loop thread. */
struct tav_channel *tav_channel_new(struct tav_allocator *allocator, const struct tav_channel_options *creation_args);
/* The creator's release of its hold. */
void tav_channel_destroy(struct tav_channel *channel);
void tav_channel_acquire_hold(struct tav_channel *channel);
void tav_channel_release_hold(struct tav_channel *channel);
/* Any thread, any number of times; only the first request counts. */
int tav_channel_shutdown(struct tav_channel *channel, int error_code);

struct tav_event_loop *tav_channel_get_event_loop(struct tav_channel *channel);
struct tav_channel_slot *tav_channel_get_first_slot(struct tav_channel *channel);
bool tav_channel_thread_is_callers_thread(struct tav_channel *channel);
int tav_channel_current_clock_time(struct tav_channel *channel, uint64_t *time_nanos);
int tav_channel_fetch_local_object(
    struct tav_channel *channel, const void *key, struct tav_event_loop_local_object *obj);
int tav_channel_put_local_object(
    struct tav_channel *channel, const void *key, const struct tav_event_loop_local_object *obj);
int tav_channel_remove_local_object(
    struct tav_channel *channel, const void *key, struct tav_event_loop_local_object *removed_obj);

void tav_channel_task_init(
    struct tav_channel_task *channel_task, tav_channel_task_fn *task_fn, void *arg, const char *type_tag);
/* On the loop thread or any other. Tasks of a shut-down channel run at once as canceled (on the
 * scheduling thread for cross-thread tasks). */
void tav_channel_schedule_task_now(struct tav_channel *channel, struct tav_channel_task *task);
void tav_channel_schedule_task_future(
    struct tav_channel *channel, struct tav_channel_task *task, uint64_t run_at_nanos);
/* Always through the cross-thread queue, so it runs after everything already queued there. */
void tav_channel_schedule_task_now_serialized(struct tav_channel *channel, struct tav_channel_task *task);

struct tav_io_message *tav_channel_acquire_message_from_pool(
    struct tav_channel *channel, enum tav_io_message_type message_type, size_t size_hint);
/* Loop thread only (fatal assertion otherwise). */
int tav_channel_set_statistics_handler(struct tav_channel *channel, struct tav_crt_statistics_handler *handler);
int tav_channel_trigger_read(struct tav_channel *channel);

/* ---- slots ---- */

struct tav_channel_slot *tav_channel_slot_new(struct tav_channel *channel);
int tav_channel_slot_set_handler(struct tav_channel_slot *slot, struct tav_channel_handler *handler);
int tav_channel_slot_remove(struct tav_channel_slot *slot);
int tav_channel_slot_replace(struct tav_channel_slot *remove, struct tav_channel_slot *new_slot);
int tav_channel_slot_insert_right(struct tav_channel_slot *slot, struct tav_channel_slot *to_add);
/* -1 (no error raised) when the channel has no first slot or `to_add` is the first slot. */
int tav_channel_slot_insert_end(struct tav_channel *channel, struct tav_channel_slot *to_add);
int tav_channel_slot_insert_left(struct tav_channel_slot *slot, struct tav_channel_slot *to_add);
int tav_channel_slot_send_message(
    struct tav_channel_slot *slot, struct tav_io_message *message, enum tav_channel_direction dir);
int tav_channel_slot_increment_read_window(struct tav_channel_slot *slot, size_t window);
int tav_channel_slot_shutdown(
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int err_code,
    bool free_scarce_resources_immediately);
int tav_channel_slot_on_handler_shutdown_complete(
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int err_code,
    bool free_scarce_resources_immediately);
/* The right neighbour's window, or SIZE_MAX without back-pressure. */
size_t tav_channel_slot_downstream_read_window(struct tav_channel_slot *slot);
size_t tav_channel_slot_upstream_message_overhead(struct tav_channel_slot *slot);
/* A message of g_tav_channel_max_fragment_size minus the upstream overhead; TAV_ERROR_INVALID_STATE
 * when the overhead is not below the fragment size. */
struct tav_io_message *tav_channel_slot_acquire_max_message_for_write(struct tav_channel_slot *slot);

/* ---- handlers ---- */

int tav_channel_handler_process_read_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message);
int tav_channel_handler_process_write_message(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, struct tav_io_message *message);
int tav_channel_handler_increment_read_window(
    struct tav_channel_handler *handler, struct tav_channel_slot *slot, size_t size);
int tav_channel_handler_shutdown(
    struct tav_channel_handler *handler,
    struct tav_channel_slot *slot,
    enum tav_channel_direction dir,
    int error_code,
    bool free_scarce_resources_immediately);
size_t tav_channel_handler_initial_window_size(struct tav_channel_handler *handler);
void tav_channel_handler_destroy(struct tav_channel_handler *handler);

TAV_EXTERN_C_END

#endif /* TAV_IO_CHANNEL_H */

#ifndef TAV_COMMON_THREAD_H
#define TAV_COMMON_THREAD_H
/*
 * Threads launched by the runtime, their join strategies, per-thread exit callbacks, thread names,
 * call-once and sleeping.
 *
 * A thread launched with the manual join strategy is joined (tav_thread_join) or detached
 * (tav_thread_clean_up) by its launcher. A managed thread is never joined by its launcher: when it
 * ends it puts itself on a process-wide pending-join list, from which the next managed thread to end,
 * or tav_thread_join_all_managed (called by the library clean-ups), joins and frees it.
 *
 * Thread safety: a tav_thread record belongs to its launcher; the managed-thread bookkeeping is
 * guarded internally; tav_thread_join_all_managed has one caller at a time.
 */
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tav/common/allocator.h>
#include <tav/common/byte_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_string;

typedef pthread_t tav_thread_id_t;

/* A platform once-flag; initialise statically with TAV_THREAD_ONCE_STATIC_INIT. */
typedef pthread_once_t tav_thread_once;
#define TAV_THREAD_ONCE_STATIC_INIT PTHREAD_ONCE_INIT

enum tav_thread_detach_state {
    TAV_THREAD_NOT_CREATED = 1,
    TAV_THREAD_JOINABLE,
    TAV_THREAD_JOIN_COMPLETED,
    TAV_THREAD_MANAGED,
};

enum tav_thread_join_strategy {
    TAV_TJS_MANUAL = 0,
    TAV_TJS_MANAGED,
};

struct tav_thread_options {
    /* Bytes; values up to 8192 keep the platform default. */
    size_t stack_size;
    /* -1 for none. Recorded only: this platform has no processor affinity here. */
    int32_t cpu_id;
    enum tav_thread_join_strategy join_strategy;
    /* Empty for none; the platform keeps at most 15 bytes of it. */
    struct tav_byte_cursor name;
};

struct tav_thread {
    struct tav_allocator *allocator;
    enum tav_thread_detach_state detach_state;
    tav_thread_id_t thread_id;
};

typedef void(tav_thread_function)(void *arg);
typedef void(tav_thread_atexit_fn)(void *user_data);

/* Stack size 0, processor id -1, manual join, no name. */
const struct tav_thread_options *tav_default_thread_options(void);

/* Sets the allocator, TAV_THREAD_NOT_CREATED and a zero id. Returns 0. */
int tav_thread_init(struct tav_thread *thread, struct tav_allocator *allocator);

/* Starts `func(arg)` on a new thread. Options may be null (manual join, platform defaults).
 * Errors: TAV_ERROR_THREAD_NO_PERMISSIONS, TAV_ERROR_OOM, TAV_ERROR_THREAD_INVALID_SETTINGS,
 * TAV_ERROR_THREAD_INSUFFICIENT_RESOURCE, TAV_ERROR_UNKNOWN; a failed launch leaves nothing
 * allocated or counted. */
int tav_thread_launch(
    struct tav_thread *thread, tav_thread_function *func, void *arg, const struct tav_thread_options *options);

/* Joins a TAV_THREAD_JOINABLE thread (then TAV_THREAD_JOIN_COMPLETED); any other state returns 0 at
 * once. Errors: TAV_ERROR_THREAD_NO_SUCH_THREAD_ID, TAV_ERROR_THREAD_DEADLOCK_DETECTED,
 * TAV_ERROR_THREAD_NOT_JOINABLE. */
int tav_thread_join(struct tav_thread *thread);

/* Detaches a thread still TAV_THREAD_JOINABLE, so that it frees its resources when it ends. */
void tav_thread_clean_up(struct tav_thread *thread);

tav_thread_id_t tav_thread_get_id(struct tav_thread *thread);
enum tav_thread_detach_state tav_thread_get_detach_state(struct tav_thread *thread);

tav_thread_id_t tav_thread_current_thread_id(void);
bool tav_thread_thread_id_equal(tav_thread_id_t t1, tav_thread_id_t t2);

/* One platform sleep; an interrupted sleep is not resumed. */
void tav_thread_current_sleep(uint64_t nanos);

/* Registers a callback that runs on the calling thread after its function returned; callbacks run in
 * the reverse order of registration. Only on threads launched by the runtime, else
 * TAV_ERROR_THREAD_NOT_JOINABLE. */
int tav_thread_current_at_exit(tav_thread_atexit_fn *callback, void *user_data);

/* The thread's platform name as a new string (empty when it has none); *out_name is null first and
 * on failure (TAV_ERROR_SYS_CALL_FAILURE). */
int tav_thread_current_name(struct tav_allocator *allocator, struct tav_string **out_name);
int tav_thread_name(struct tav_allocator *allocator, tav_thread_id_t thread_id, struct tav_string **out_name);

/* Runs `call_once(user_data)` exactly once per flag in the process; concurrent callers wait until
 * the first call has finished. */
void tav_thread_call_once(tav_thread_once *flag, void (*call_once)(void *), void *user_data);

/* Managed-thread bookkeeping. */
void tav_thread_increment_unjoined_count(void);
void tav_thread_decrement_unjoined_count(void);
size_t tav_thread_get_managed_thread_count(void);
/* 0 (the default) waits without a limit. */
void tav_thread_set_managed_join_timeout_ns(uint64_t timeout_in_ns);
/* Waits until every managed thread has ended and been joined. Returns -1 (no error raised) only when
 * a time-out is set and its deadline passed. */
int tav_thread_join_all_managed(void);
struct tav_ilist_node;
/* Hands the wrapper node of an ended managed thread to the process-wide pending-join list, then joins
 * and frees the wrappers that were waiting there before it (the last one to end stays for
 * tav_thread_join_all_managed). Called by every managed thread as it ends. */
void tav_thread_pending_join_add(struct tav_ilist_node *node);
/* Empties the pending-join list; called by the common library's start-up. */
void tav_thread_initialize_thread_management(void);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_THREAD_H */

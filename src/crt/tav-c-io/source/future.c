/*
 * Implements a one-shot, reference-counted holder for a result that one thread delivers and others
 * poll for, wait on or attach a callback to. The constructors allocate the header and the result
 * storage as one block and record how the result is to be disposed of. The setters meet in
 * s_future_impl_set_done, where the first call fixes the outcome under the lock, wakes waiters and
 * then runs the stored callback directly or schedules it. Getters demand a completed future, so
 * callers check, wait or register a callback first. The typed families at the end are thin casts
 * over the same object.
 */
#include <tav/io/future.h>

#include <tav/common/condition_variable.h>
#include <tav/common/mutex.h>
#include <tav/common/ref_count.h>
#include <tav/io/channel.h>
#include <tav/io/event_loop.h>

#include <string.h>

/* The value picks the branch in s_future_impl_result_dtor and thereby the member of result_dtor
   that is valid. Values have to fit the 3-bit type field, which holds at most 7. */
enum tav_future_type {
    TAV_FUTURE_T_BY_VALUE = 0,
    TAV_FUTURE_T_BY_VALUE_WITH_CLEAN_UP = 1,
    TAV_FUTURE_T_POINTER = 2,
    TAV_FUTURE_T_POINTER_WITH_DESTROY = 3,
    TAV_FUTURE_T_POINTER_WITH_RELEASE = 4,
};

enum tav_future_callback_kind {
    TAV_FUTURE_IMMEDIATE_CALLBACK = 0,
    TAV_FUTURE_EVENT_LOOP_CALLBACK = 1,
    TAV_FUTURE_CHANNEL_CALLBACK = 2,
};

/* A null fn means that no callback is registered. That is the state after allocation and again
   once the future is done. */
struct tav_future_callback_data {
    tav_future_callback_fn *fn;
    void *user_data;
    union {
        struct tav_event_loop *event_loop;
        struct tav_channel *channel;
    } target;
    enum tav_future_callback_kind kind;
};

/* Header of a single allocation; the result bytes follow directly behind it. The lock guards
   callback and the completion fields, and is_done goes from 0 to 1 once and is not reset. */
struct tav_future_impl {
    struct tav_allocator *alloc;
    struct tav_ref_count ref_count;
    struct tav_mutex lock;
    struct tav_condition_variable wait_cvar;
    struct tav_future_callback_data callback;
    union {
        tav_future_impl_result_clean_up_fn *clean_up;
        tav_future_impl_result_destroy_fn *destroy;
        tav_future_impl_result_release_fn *release;
    } result_dtor;
    int error_code;
    /* 27 bits hold a size of up to 134217727 bytes, and result types have to stay within that. */
    unsigned int result_size : 27;
    unsigned int type : 3;
    unsigned int is_done : 1;
    /* Set when a result is stored and cleared when it is moved out; only while it is set does
       s_future_impl_destroy dispose of the result. */
    unsigned int owns_result : 1;
};

static void *s_future_impl_result_storage(const struct tav_future_impl *future) {
    /* Relies on s_future_impl_new asking for sizeof(struct tav_future_impl) + result_size bytes in
       one block. */
    return (uint8_t *)future + sizeof(struct tav_future_impl);
}

/* The pointer that a pointer-typed result holds. The copy takes no more than the result's own size
 * (that of a pointer for these types), so it never reads past the caller's object, whatever its type. */
static void *s_future_impl_result_pointer(const struct tav_future_impl *future, const void *result_addr) {
    void *result = NULL;
    size_t size = future->result_size < sizeof(result) ? future->result_size : sizeof(result);
    memcpy(&result, result_addr, size);
    return result;
}

/* Disposes of one result, either the one in storage or a refused one still in the caller's memory,
   hence the address parameter. Plain values and plain pointers reach the default branch, where
   nothing is freed, so an object behind a TAV_FUTURE_T_POINTER result remains the responsibility
   of the code that uses it. */
static void s_future_impl_result_dtor(struct tav_future_impl *future, void *result_addr) {
    switch (future->type) {
        case TAV_FUTURE_T_BY_VALUE_WITH_CLEAN_UP:
            /* The clean-up function gets the address of the value itself, while destroy and
               release below get the pointer stored at that address. */
            future->result_dtor.clean_up(result_addr);
            break;
        case TAV_FUTURE_T_POINTER_WITH_DESTROY: {
            void *result = s_future_impl_result_pointer(future, result_addr);
            /* NULL is a legal pointer result, and the destructor is then not called. */
            if (result != NULL) {
                future->result_dtor.destroy(result);
            }
        } break;
        case TAV_FUTURE_T_POINTER_WITH_RELEASE: {
            void *result = s_future_impl_result_pointer(future, result_addr);
            if (result != NULL) {
                future->result_dtor.release(result);
            }
        } break;
        default:
            break;
    }
}

static void s_future_impl_destroy(void *user_data) {
    struct tav_future_impl *future = user_data;
    /* Storage holds a live result only after a success that nobody moved out. A future that failed
       or was never completed has nothing to dispose of. */
    if (future->owns_result && future->error_code == 0) {
        s_future_impl_result_dtor(future, s_future_impl_result_storage(future));
    }
    tav_condition_variable_clean_up(&future->wait_cvar);
    tav_mutex_clean_up(&future->lock);
    tav_mem_release(future->alloc, future);
}

static struct tav_future_impl *s_future_impl_new(struct tav_allocator *alloc, size_t result_size) {
    /* Zeroed memory supplies the starting state: not done, no error, no result owned and no
       callback. */
    struct tav_future_impl *future = tav_mem_calloc(alloc, 1, sizeof(struct tav_future_impl) + result_size);
    if (future == NULL) {
        return NULL;
    }
    future->alloc = alloc;
    future->result_size = (unsigned int)result_size;
    tav_ref_count_init(&future->ref_count, future, s_future_impl_destroy);
    tav_mutex_init(&future->lock);
    tav_condition_variable_init(&future->wait_cvar);
    return future;
}

struct tav_future_impl *tav_future_impl_new_by_value(struct tav_allocator *alloc, size_t result_size) {
    struct tav_future_impl *future = s_future_impl_new(alloc, result_size);
    if (future != NULL) {
        future->type = TAV_FUTURE_T_BY_VALUE;
    }
    return future;
}

struct tav_future_impl *tav_future_impl_new_by_value_with_clean_up(
    struct tav_allocator *alloc, size_t result_size, tav_future_impl_result_clean_up_fn *result_clean_up) {
    struct tav_future_impl *future = s_future_impl_new(alloc, result_size);
    if (future != NULL) {
        future->type = TAV_FUTURE_T_BY_VALUE_WITH_CLEAN_UP;
        future->result_dtor.clean_up = result_clean_up;
    }
    return future;
}

struct tav_future_impl *tav_future_impl_new_pointer(struct tav_allocator *alloc) {
    /* The storage has room for the pointer alone; the object behind it is not copied. */
    struct tav_future_impl *future = s_future_impl_new(alloc, sizeof(void *));
    if (future != NULL) {
        future->type = TAV_FUTURE_T_POINTER;
    }
    return future;
}

struct tav_future_impl *tav_future_impl_new_pointer_with_destroy(
    struct tav_allocator *alloc, tav_future_impl_result_destroy_fn *result_destroy) {
    struct tav_future_impl *future = s_future_impl_new(alloc, sizeof(void *));
    if (future != NULL) {
        future->type = TAV_FUTURE_T_POINTER_WITH_DESTROY;
        future->result_dtor.destroy = result_destroy;
    }
    return future;
}

struct tav_future_impl *tav_future_impl_new_pointer_with_release(
    struct tav_allocator *alloc, tav_future_impl_result_release_fn *result_release) {
    struct tav_future_impl *future = s_future_impl_new(alloc, sizeof(void *));
    if (future != NULL) {
        future->type = TAV_FUTURE_T_POINTER_WITH_RELEASE;
        future->result_dtor.release = result_release;
    }
    return future;
}

/* Returns its argument, so a caller can take a reference and store it in one expression. */
struct tav_future_impl *tav_future_impl_acquire(struct tav_future_impl *future) {
    if (future != NULL) {
        tav_ref_count_acquire(&future->ref_count);
    }
    return future;
}

/* The result is always NULL, so future = tav_future_impl_release(future) leaves the caller without
   a dangling pointer. */
struct tav_future_impl *tav_future_impl_release(struct tav_future_impl *future) {
    if (future != NULL) {
        tav_ref_count_release(&future->ref_count);
    }
    return NULL;
}

/* Heap copy of what the task needs. It does not refer to the future, which may be gone by the time
   the task runs. */
struct tav_future_event_loop_callback_job {
    struct tav_allocator *alloc;
    struct tav_task task;
    struct tav_event_loop *event_loop;
    tav_future_callback_fn *callback;
    void *user_data;
};

static void s_future_impl_event_loop_callback_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct tav_future_event_loop_callback_job *job = arg;
    /* The task status is ignored, so the callback runs and the job is freed whatever status the
       task is handed. */
    job->callback(job->user_data);
    tav_mem_release(job->alloc, job);
}

struct tav_future_channel_callback_job {
    struct tav_allocator *alloc;
    struct tav_channel_task task;
    struct tav_channel *channel;
    tav_future_callback_fn *callback;
    void *user_data;
};

static void s_future_impl_channel_callback_task(struct tav_channel_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    (void)status;
    struct tav_future_channel_callback_job *job = arg;
    job->callback(job->user_data);
    /* Gives back the hold that tav_future_impl_register_channel_callback took. It comes after the
       callback so that the channel outlasts it, and before the job is freed because the job holds
       the channel pointer. */
    tav_channel_release_hold(job->channel);
    tav_mem_release(job->alloc, job);
}

/* Called without the future's lock, either by the completing thread or by a thread that registers
   on a future already done. The immediate kind runs fn on that very thread; the other kinds only
   allocate and schedule a job. */
static void s_future_impl_invoke_callback(struct tav_future_callback_data *callback, struct tav_allocator *alloc) {
    switch (callback->kind) {
        case TAV_FUTURE_IMMEDIATE_CALLBACK:
            callback->fn(callback->user_data);
            break;
        case TAV_FUTURE_EVENT_LOOP_CALLBACK: {
            struct tav_future_event_loop_callback_job *job =
                tav_mem_calloc(alloc, 1, sizeof(struct tav_future_event_loop_callback_job));
            /* No error can be reported from here, and a callback dropped silently would leave its
               owner waiting for ever, so a failed allocation ends the process. */
            TAV_FATAL_ASSERT(job != NULL);
            job->alloc = alloc;
            tav_task_init(&job->task, s_future_impl_event_loop_callback_task, job, "tav_future_event_loop_callback");
            job->event_loop = callback->target.event_loop;
            job->callback = callback->fn;
            job->user_data = callback->user_data;
            tav_event_loop_schedule_task_now(callback->target.event_loop, &job->task);
        } break;
        case TAV_FUTURE_CHANNEL_CALLBACK: {
            struct tav_future_channel_callback_job *job =
                tav_mem_calloc(alloc, 1, sizeof(struct tav_future_channel_callback_job));
            TAV_FATAL_ASSERT(job != NULL);
            job->alloc = alloc;
            tav_channel_task_init(&job->task, s_future_impl_channel_callback_task, job, "tav_future_channel_callback");
            job->channel = callback->target.channel;
            job->callback = callback->fn;
            job->user_data = callback->user_data;
            tav_channel_schedule_task_now(callback->target.channel, &job->task);
        } break;
    }
}

static void s_future_impl_set_done(struct tav_future_impl *future, void *src_address, int error_code) {
    bool is_error = error_code != 0;
    tav_mutex_lock(&future->lock);
    /* Copied before the field is cleared below, because the callback runs from this local copy
       once the lock is released. */
    struct tav_future_callback_data callback = future->callback;
    bool first_time = !future->is_done;
    if (first_time) {
        future->is_done = 1;
        /* With fn cleared, a later registration passes the set-once check, finds the future done
           and is invoked at once. */
        memset(&future->callback, 0, sizeof(future->callback));
        if (is_error) {
            future->error_code = error_code;
        } else {
            TAV_FATAL_ASSERT(src_address != NULL);
            future->owns_result = 1;
            memcpy(s_future_impl_result_storage(future), src_address, future->result_size);
        }
        tav_condition_variable_notify_all(&future->wait_cvar);
    }
    tav_mutex_unlock(&future->lock);

    /* The lock is free by now, so the callback can use getters such as
       tav_future_impl_get_result_address, which take it again. The caller's own reference must
       last through this call, since the future is still read here. */
    if (first_time) {
        if (callback.fn != NULL) {
            s_future_impl_invoke_callback(&callback, future->alloc);
        }
    } else if (!is_error) {
        /* A later result is refused and disposed of; the first outcome stays. */
        s_future_impl_result_dtor(future, src_address);
    }
}

void tav_future_impl_set_error(struct tav_future_impl *future, int error_code) {
    /* Zero means success to s_future_impl_set_done, which would then insist on a source address.
       An error of 0 is therefore turned into TAV_ERROR_UNKNOWN. */
    if (error_code == 0) {
        error_code = TAV_ERROR_UNKNOWN;
    }
    s_future_impl_set_done(future, NULL, error_code);
}

void tav_future_impl_set_result_by_move(struct tav_future_impl *future, void *src_address) {
    TAV_FATAL_ASSERT(src_address != NULL);
    s_future_impl_set_done(future, src_address, 0);
    /* The result has left the caller whether it was stored or refused, so the source is wiped to
       keep it from being released twice. With a pointer result, src_address is the address of the
       caller's pointer variable, which reads NULL afterwards. */
    memset(src_address, 0, future->result_size);
}

bool tav_future_impl_is_done(const struct tav_future_impl *future) {
    /* The const is cast away only to take the lock; the future's outcome is not changed. */
    struct tav_future_impl *mutable_future = (struct tav_future_impl *)future;
    tav_mutex_lock(&mutable_future->lock);
    bool is_done = future->is_done != 0;
    tav_mutex_unlock(&mutable_future->lock);
    return is_done;
}

int tav_future_impl_get_error(const struct tav_future_impl *future) {
    if (!tav_future_impl_is_done(future)) {
        tav_fatal_assert("future->is_done && \"Cannot get error before future is done\"", __FILE__, __LINE__);
    }
    /* Read without the lock: the code is written together with is_done and does not change
       afterwards, and the check above took the lock to see the flag. */
    return future->error_code;
}

/* The address points into the future itself, so it is valid only while the caller holds a
   reference, and it reads as zeros once the result has been moved out. Asking too early, after an
   error or after a move ends the process instead of returning NULL. */
void *tav_future_impl_get_result_address(const struct tav_future_impl *future) {
    if (!tav_future_impl_is_done(future)) {
        tav_fatal_assert("future->is_done && \"Cannot get result before future is done\"", __FILE__, __LINE__);
    }
    if (future->error_code != 0) {
        tav_fatal_assert(
            "!future->error_code && \"Cannot get result from future that failed with an error\"", __FILE__, __LINE__);
    }
    if (!future->owns_result) {
        tav_fatal_assert("future->owns_result && \"Result was already moved from future\"", __FILE__, __LINE__);
    }
    return s_future_impl_result_storage(future);
}

void tav_future_impl_get_result_by_move(struct tav_future_impl *future, void *dst_address) {
    void *result_addr = tav_future_impl_get_result_address(future);
    memcpy(dst_address, result_addr, future->result_size);
    memset(result_addr, 0, future->result_size);
    /* From here on the caller owns the result and s_future_impl_destroy leaves it alone. A second
       move stops at the owns_result check in tav_future_impl_get_result_address. */
    future->owns_result = 0;
}

/* Returns true if the callback was stored for later and false if the future was already done. The
   check and the store share one hold of the lock, so a completion on another thread either finds
   the callback or is seen here; the callback cannot fall between the two. */
static bool s_future_impl_register_callback(
    struct tav_future_impl *future, struct tav_future_callback_data *callback, bool invoke_if_done) {
    tav_mutex_lock(&future->lock);
    if (future->callback.fn != NULL) {
        tav_mutex_unlock(&future->lock);
        tav_fatal_assert(
            "future->callback.fn == NULL && \"Future done callback must only be set once\"", __FILE__, __LINE__);
    }
    bool already_done = future->is_done != 0;
    if (!already_done) {
        future->callback = *callback;
    }
    tav_mutex_unlock(&future->lock);
    if (already_done && invoke_if_done) {
        s_future_impl_invoke_callback(callback, future->alloc);
    }
    return !already_done;
}

void tav_future_impl_register_callback(
    struct tav_future_impl *future, tav_future_callback_fn *on_done, void *user_data) {
    struct tav_future_callback_data callback = {
        .fn = on_done, .user_data = user_data, .kind = TAV_FUTURE_IMMEDIATE_CALLBACK};
    s_future_impl_register_callback(future, &callback, true);
}

/* False means that the future was already done and on_done will not be called, so the caller has
   to carry on by itself. */
bool tav_future_impl_register_callback_if_not_done(
    struct tav_future_impl *future, tav_future_callback_fn *on_done, void *user_data) {
    struct tav_future_callback_data callback = {
        .fn = on_done, .user_data = user_data, .kind = TAV_FUTURE_IMMEDIATE_CALLBACK};
    return s_future_impl_register_callback(future, &callback, false);
}

void tav_future_impl_register_event_loop_callback(
    struct tav_future_impl *future,
    struct tav_event_loop *event_loop,
    tav_future_callback_fn *on_done,
    void *user_data) {
    struct tav_future_callback_data callback = {
        .fn = on_done, .user_data = user_data, .target.event_loop = event_loop, .kind = TAV_FUTURE_EVENT_LOOP_CALLBACK};
    s_future_impl_register_callback(future, &callback, true);
}

void tav_future_impl_register_channel_callback(
    struct tav_future_impl *future, struct tav_channel *channel, tav_future_callback_fn *on_done, void *user_data) {
    /* Taken before registration because a future that is already done schedules its job right
       away, and that job drops the hold. */
    tav_channel_acquire_hold(channel);
    struct tav_future_callback_data callback = {
        .fn = on_done, .user_data = user_data, .target.channel = channel, .kind = TAV_FUTURE_CHANNEL_CALLBACK};
    s_future_impl_register_callback(future, &callback, true);
}

/* Tested with the lock held; looking at the flag rather than the wake-up itself copes with
   spurious wake-ups. */
static bool s_future_impl_is_done_pred(void *user_data) {
    struct tav_future_impl *future = user_data;
    return future->is_done != 0;
}

bool tav_future_impl_wait(const struct tav_future_impl *future, uint64_t timeout_ns) {
    struct tav_future_impl *mutable_future = (struct tav_future_impl *)future;
    tav_mutex_lock(&mutable_future->lock);
    /* Keeps the timeout in the signed 64-bit range: UINT64_MAX becomes 9223372036854775807 ns,
       roughly 292 years. */
    if (timeout_ns > INT64_MAX) {
        timeout_ns = INT64_MAX;
    }
    tav_condition_variable_wait_for_pred(
        &mutable_future->wait_cvar, &mutable_future->lock, timeout_ns, s_future_impl_is_done_pred, mutable_future);
    /* The answer comes from the flag and not from the wait's return value, so a completion just as
       the time runs out still counts. */
    bool is_done = future->is_done != 0;
    tav_mutex_unlock(&mutable_future->lock);
    return is_done;
}

/* ---- typed families ---- */

TAV_FUTURE_T_IMPLEMENTATION_BEGIN(tav_future_bool)

struct tav_future_bool *tav_future_bool_new(struct tav_allocator *alloc) {
    return (struct tav_future_bool *)tav_future_impl_new_by_value(alloc, sizeof(bool));
}

void tav_future_bool_set_result(struct tav_future_bool *future, bool result) {
    bool value = result;
    tav_future_impl_set_result_by_move((struct tav_future_impl *)future, &value);
}

bool tav_future_bool_get_result(const struct tav_future_bool *future) {
    /* Reads a copy and leaves the result in place, so it can be called repeatedly. */
    return *(bool *)tav_future_impl_get_result_address((const struct tav_future_impl *)future);
}

TAV_FUTURE_T_IMPLEMENTATION_BEGIN(tav_future_size)

struct tav_future_size *tav_future_size_new(struct tav_allocator *alloc) {
    return (struct tav_future_size *)tav_future_impl_new_by_value(alloc, sizeof(size_t));
}

void tav_future_size_set_result(struct tav_future_size *future, size_t result) {
    size_t value = result;
    tav_future_impl_set_result_by_move((struct tav_future_impl *)future, &value);
}

size_t tav_future_size_get_result(const struct tav_future_size *future) {
    return *(size_t *)tav_future_impl_get_result_address((const struct tav_future_impl *)future);
}

TAV_FUTURE_T_IMPLEMENTATION_BEGIN(tav_future_void)

struct tav_future_void *tav_future_void_new(struct tav_allocator *alloc) {
    /* There is no value to carry, but the shared setter needs a source address, so a single byte
       is moved. */
    return (struct tav_future_void *)tav_future_impl_new_by_value(alloc, 1);
}

void tav_future_void_set_result(struct tav_future_void *future) {
    uint8_t zero = 0;
    tav_future_impl_set_result_by_move((struct tav_future_impl *)future, &zero);
}

/*
 * Gives callers one front for event loops whose real work sits behind a vtable, and bundles
 * several such loops into a reference-counted group. The base init comes first, since it sets the
 * clock, the load counters and the table of local objects. Tick start and tick end then alternate
 * and build a load factor that other threads read atomically. Group creation builds, stores and
 * starts its loops one by one and undoes them all on a failure. When the last group reference
 * goes, a separate thread destroys the loops, and the shutdown callback runs after the group's
 * memory is released.
 */
#include <tav/io/event_loop.h>

#include <tav/common/clock.h>
#include <tav/common/device_random.h>
#include <tav/common/processor.h>

#include <stdio.h>
#include <string.h>

struct tav_event_loop *tav_event_loop_new_default(struct tav_allocator *alloc, tav_io_clock_fn *clock) {
    struct tav_event_loop_options options = {.clock = clock, .thread_options = NULL};
    return tav_event_loop_new_default_with_options(alloc, &options);
}

/* NULL is ignored; any other pointer needs its vtable set, because the implementation does the
   whole teardown. */
void tav_event_loop_destroy(struct tav_event_loop *event_loop) {
    if (event_loop == NULL) {
        return;
    }
    event_loop->vtable->destroy(event_loop);
}

/* Value destructor registered with the table in tav_event_loop_init_base. It frees nothing itself,
   so an object that owns memory has to release it in its own on_object_removed, which may be NULL. */
static void s_local_object_removed(void *value) {
    struct tav_event_loop_local_object *object = value;
    if (object->on_object_removed != NULL) {
        object->on_object_removed(object);
    }
}

/* The memset wipes the whole struct, so an implementation has to set its vtable and other base
   fields after this call. */
int tav_event_loop_init_base(struct tav_event_loop *event_loop, struct tav_allocator *alloc, tav_io_clock_fn *clock) {
    memset(event_loop, 0, sizeof(*event_loop));
    event_loop->alloc = alloc;
    event_loop->clock = clock;
    __atomic_store_n(&event_loop->load_factor, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&event_loop->next_flush_time, 0, __ATOMIC_SEQ_CST);
    /* Keys are hashed and compared as pointers: a lookup needs the same address, not equal
       content. No key destructor is given, so keys stay with whoever put the object. */
    if (tav_hash_table_init(
            &event_loop->local_objects, alloc, 20, tav_hash_ptr, tav_ptr_eq, NULL, s_local_object_removed)) {
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* The base struct itself is not freed here; that is left to the implementation that allocated it. */
void tav_event_loop_clean_up_base(struct tav_event_loop *event_loop) {
    tav_hash_table_clean_up(&event_loop->local_objects);
}

/* tick_start and tick_latency_sum are plain, non-atomic fields, so the start and end calls belong
   on one thread. */
void tav_event_loop_register_tick_start(struct tav_event_loop *event_loop) {
    tav_high_res_clock_get_ticks(&event_loop->tick_start);
}

/* Needs a fresh tick start before each call: tick_start is zeroed below, so a second end in a row
   would count the entire clock reading as elapsed time. */
void tav_event_loop_register_tick_end(struct tav_event_loop *event_loop) {
    uint64_t end = 0;
    tav_high_res_clock_get_ticks(&end);
    /* A clock that did not advance counts as zero, which keeps the unsigned subtraction from
       wrapping to a huge latency. */
    uint64_t elapsed = end > event_loop->tick_start ? end - event_loop->tick_start : 0;
    size_t sum = event_loop->tick_latency_sum;
    /* The sum sticks at SIZE_MAX instead of wrapping, so an overloaded loop cannot suddenly look
       idle. */
    event_loop->tick_latency_sum = (elapsed > SIZE_MAX - sum) ? SIZE_MAX : sum + (size_t)elapsed;
    event_loop->tick_start = 0;
    size_t end_secs = (size_t)tav_timestamp_convert(end, TAV_TIMESTAMP_NANOS, TAV_TIMESTAMP_SECS, NULL);
    /* The comparison is strict and works in whole seconds. A flush in second 100 stores 101, so
       the next one comes in the first tick that ends in second 102 or later. Until then readers
       keep seeing the previous sum. */
    if (end_secs > __atomic_load_n(&event_loop->next_flush_time, __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&event_loop->load_factor, event_loop->tick_latency_sum, __ATOMIC_SEQ_CST);
        event_loop->tick_latency_sum = 0;
        __atomic_store_n(&event_loop->next_flush_time, end_secs + 1, __ATOMIC_SEQ_CST);
    }
}

/* Callable from other threads, as both shared values are read atomically. The result is the busy
   time in nanoseconds gathered over the last flushed period. */
size_t tav_event_loop_get_load_factor(struct tav_event_loop *event_loop) {
    uint64_t now = 0;
    tav_high_res_clock_get_ticks(&now);
    size_t now_secs = (size_t)tav_timestamp_convert(now, TAV_TIMESTAMP_NANOS, TAV_TIMESTAMP_SECS, NULL);
    /* A loop without recent ticks has a stale figure, so it counts as idle. With a stored flush
       time of 101, readings from second 112 on return 0. */
    if (now_secs > __atomic_load_n(&event_loop->next_flush_time, __ATOMIC_SEQ_CST) + 10) {
        return 0;
    }
    return __atomic_load_n(&event_loop->load_factor, __ATOMIC_SEQ_CST);
}

/* Hands back a copy of the stored struct, so changes to *obj do not reach the table's object. On
   TAV_OP_ERR *obj is left untouched. */
int tav_event_loop_fetch_local_object(
    struct tav_event_loop *event_loop, void *key, struct tav_event_loop_local_object *obj) {
    struct tav_hash_element *element = NULL;
    /* Both tests are needed: a lookup can succeed as an operation and still leave element NULL
       because the key is absent. */
    if (tav_hash_table_find(&event_loop->local_objects, key, &element) == TAV_OP_SUCCESS && element != NULL) {
        *obj = *(struct tav_event_loop_local_object *)element->value;
        return TAV_OP_SUCCESS;
    }
    return TAV_OP_ERR;
}

/* The table keeps the obj pointer, not a copy, so obj has to stay valid for as long as its entry
   exists. */
int tav_event_loop_put_local_object(struct tav_event_loop *event_loop, struct tav_event_loop_local_object *obj) {
    struct tav_hash_element *element = NULL;
    int was_created = 0;
    if (tav_hash_table_create(&event_loop->local_objects, obj->key, &element, &was_created)) {
        return TAV_OP_ERR;
    }
    /* Written for new and existing entries alike, so a second put under the same key replaces the
       stored pointer. */
    element->key = obj->key;
    element->value = obj;
    return TAV_OP_SUCCESS;
}

/* An absent key is not an error: the call returns TAV_OP_SUCCESS and leaves *removed_obj as it
   was, so success alone does not prove that something was removed. */
int tav_event_loop_remove_local_object(
    struct tav_event_loop *event_loop, void *key, struct tav_event_loop_local_object *removed_obj) {
    struct tav_hash_element removed = {0};
    int was_present = 0;
    if (tav_hash_table_remove(&event_loop->local_objects, key, removed_obj != NULL ? &removed : NULL, &was_present)) {
        return TAV_OP_ERR;
    }
    if (was_present && removed_obj != NULL) {
        *removed_obj = *(struct tav_event_loop_local_object *)removed.value;
    }
    return TAV_OP_SUCCESS;
}

/* This and the forwarding functions below go straight through the vtable without NULL checks, so
   the implementation has to fill every slot that its callers use. */
int tav_event_loop_run(struct tav_event_loop *event_loop) {
    return event_loop->vtable->run(event_loop);
}

int tav_event_loop_stop(struct tav_event_loop *event_loop) {
    return event_loop->vtable->stop(event_loop);
}

int tav_event_loop_wait_for_stop_completion(struct tav_event_loop *event_loop) {
    return event_loop->vtable->wait_for_stop_completion(event_loop);
}

void tav_event_loop_schedule_task_now(struct tav_event_loop *event_loop, struct tav_task *task) {
    event_loop->vtable->schedule_task_now(event_loop, task);
}

/* run_at_nanos is a point in time, not a delay. Callers add their delay to
   tav_event_loop_current_clock_time, as the retry strategy does. */
void tav_event_loop_schedule_task_future(
    struct tav_event_loop *event_loop, struct tav_task *task, uint64_t run_at_nanos) {
    event_loop->vtable->schedule_task_future(event_loop, task, run_at_nanos);
}

void tav_event_loop_cancel_task(struct tav_event_loop *event_loop, struct tav_task *task) {
    event_loop->vtable->cancel_task(event_loop, task);
}

int tav_event_loop_subscribe_to_io_events(
    struct tav_event_loop *event_loop,
    struct tav_io_handle *handle,
    int events,
    tav_event_loop_on_event_fn *on_event,
    void *user_data) {
    return event_loop->vtable->subscribe_to_io_events(event_loop, handle, events, on_event, user_data);
}

int tav_event_loop_unsubscribe_from_io_events(struct tav_event_loop *event_loop, struct tav_io_handle *handle) {
    return event_loop->vtable->unsubscribe_from_io_events(event_loop, handle);
}

/* Clearing loop_data makes a repeated call for the same handle do nothing instead of releasing the
   resources twice. */
void tav_event_loop_free_io_event_resources(struct tav_event_loop *event_loop, struct tav_io_handle *handle) {
    if (handle->loop_data != NULL) {
        event_loop->vtable->free_io_event_resources(handle->loop_data);
        handle->loop_data = NULL;
    }
}

bool tav_event_loop_thread_is_callers_thread(struct tav_event_loop *event_loop) {
    return event_loop->vtable->thread_is_callers_thread(event_loop);
}

/* Reads the clock given at init, so results are comparable with the times used for scheduling on
   this loop. */
int tav_event_loop_current_clock_time(struct tav_event_loop *event_loop, uint64_t *time_nanos) {
    return event_loop->clock(time_nanos);
}

/* ---- groups ---- */

static void s_group_shutdown_sync(struct tav_event_loop_group *el_group) {
    /* Destroys from the back, each loop before its slot is popped. An empty or partly filled list
       is fine, which lets the error path of s_group_new share this function. */
    while (tav_array_list_length(&el_group->event_loops) > 0) {
        size_t last = tav_array_list_length(&el_group->event_loops) - 1;
        struct tav_event_loop *loop = NULL;
        tav_array_list_get_at(&el_group->event_loops, &loop, last);
        tav_event_loop_destroy(loop);
        tav_array_list_pop_back(&el_group->event_loops);
    }
    tav_array_list_clean_up(&el_group->event_loops);
}

/* Final step of a group shutdown, run as the clean-up thread exits. By now the loops are gone, so
   the callback tells the owner that neither loops nor group remain. */
static void s_group_thread_exit(void *user_data) {
    struct tav_event_loop_group *el_group = user_data;
    /* The callback and its data live in the group: take them before it is freed. */
    tav_simple_completion_callback *callback = el_group->shutdown_options.callback;
    void *callback_user_data = el_group->shutdown_options.user_data;
    tav_mem_release(el_group->allocator, el_group);
    if (callback != NULL) {
        callback(callback_user_data);
    }
}

static void s_group_cleanup_thread(void *user_data) {
    struct tav_event_loop_group *el_group = user_data;
    s_group_shutdown_sync(el_group);
    /* Registered only after the loops are destroyed; the exit handler frees el_group, so nothing
       may use it afterwards. */
    tav_thread_current_at_exit(s_group_thread_exit, el_group);
}

/* Runs on whichever thread drops the last reference. That may be one of the group's own loop
   threads, which could end up waiting for itself if it destroyed its loop here, hence the separate
   thread. */
static void s_group_on_zero(void *object) {
    struct tav_event_loop_group *el_group = object;
    struct tav_thread thread;
    tav_thread_init(&thread, el_group->allocator);
    struct tav_thread_options options = *tav_default_thread_options();
    /* Nothing here joins the thread, and the local thread struct ends with this function, so
       joining is left to the library. */
    options.join_strategy = TAV_TJS_MANAGED;
    options.name = tav_byte_cursor_from_c_str("EvntLoopCleanup");
    /* Left open: when the clean-up thread cannot start, the group stays alive with its loops. */
    tav_thread_launch(&thread, s_group_cleanup_thread, el_group, &options);
}

/* Shared builder for pinned and unpinned groups. Returns a group holding one reference, or NULL
   with an error raised. */
static struct tav_event_loop_group *s_group_new(
    struct tav_allocator *alloc,
    tav_io_clock_fn *clock,
    uint16_t el_count,
    uint16_t cpu_group,
    bool pin_threads,
    tav_new_event_loop_fn *new_loop_fn,
    void *new_loop_user_data,
    const struct tav_shutdown_callback_options *shutdown_options) {

    struct tav_cpu_info *cpus = NULL;
    size_t cpu_count = 0;
    if (pin_threads) {
        cpu_count = tav_get_cpu_count_for_group(cpu_group);
        if (cpu_count == 0) {
            tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
            return NULL;
        }
        cpus = tav_mem_calloc(alloc, cpu_count, sizeof(struct tav_cpu_info));
        if (cpus == NULL) {
            return NULL;
        }
        tav_get_cpu_ids_for_group(cpu_group, cpus, cpu_count);
    }

    struct tav_event_loop_group *el_group = tav_mem_calloc(alloc, 1, sizeof(struct tav_event_loop_group));
    if (el_group == NULL) {
        tav_mem_release(alloc, cpus);
        return NULL;
    }
    el_group->allocator = alloc;
    tav_ref_count_init(&el_group->ref_count, el_group, s_group_on_zero);
    if (tav_array_list_init_dynamic(&el_group->event_loops, alloc, el_count, sizeof(struct tav_event_loop *))) {
        goto on_error;
    }

    for (uint16_t i = 0; i < el_count; ++i) {
        /* Skipped indexes are not made up for, so a pinned group can hold fewer loops than
           el_count. Asking for 8 on a CPU group of 4 with 2 suspected hyper-threads gives 2 loops. */
        if (pin_threads && (i >= cpu_count || cpus[i].suspected_hyper_thread)) {
            continue;
        }
        struct tav_thread_options thread_options = *tav_default_thread_options();
        if (pin_threads) {
            thread_options.cpu_id = cpus[i].cpu_id;
        }
        char name[32];
        snprintf(name, sizeof(name), "TavEventLoop %d", (int)i + 1);
        /* Linux limits thread names to 15 characters plus the terminator. "TavEventLoop 99" just
           fits with 15; "TavEventLoop 100" has 16 and falls back to the bare name. */
        if (strlen(name) > 15) {
            snprintf(name, sizeof(name), "TavEventLoop");
        }
        thread_options.name = tav_byte_cursor_from_c_str(name);
        /* The options, the thread options and the name buffer last for this iteration only, so
           new_loop_fn has to copy whatever the loop keeps. */
        struct tav_event_loop_options options = {.clock = clock, .thread_options = &thread_options};
        struct tav_event_loop *loop = new_loop_fn(alloc, &options, new_loop_user_data);
        if (loop == NULL) {
            goto on_error;
        }
        /* Until the push succeeds the list does not know the loop, so it has to be destroyed here;
           afterwards the shared error path takes care of it. */
        if (tav_array_list_push_back(&el_group->event_loops, &loop)) {
            tav_event_loop_destroy(loop);
            goto on_error;
        }
        if (tav_event_loop_run(loop)) {
            goto on_error;
        }
    }

    /* Copied last, and the error path frees the group directly, so a failed creation reports
       through NULL and does not invoke the shutdown callback. */
    if (shutdown_options != NULL) {
        el_group->shutdown_options = *shutdown_options;
    }
    tav_mem_release(alloc, cpus);
    return el_group;

on_error:;
    /* Saved first because the clean-up calls could replace the error that caused the failure. */
    int err = tav_last_error();
    tav_mem_release(alloc, cpus);
    s_group_shutdown_sync(el_group);
    tav_mem_release(alloc, el_group);
    tav_raise_error(err);
    return NULL;
}

struct tav_event_loop_group *tav_event_loop_group_new(
    struct tav_allocator *alloc,
    tav_io_clock_fn *clock,
    uint16_t el_count,
    tav_new_event_loop_fn *new_loop_fn,
    void *new_loop_user_data,
    const struct tav_shutdown_callback_options *shutdown_options) {
    return s_group_new(alloc, clock, el_count, 0, false, new_loop_fn, new_loop_user_data, shutdown_options);
}

struct tav_event_loop_group *tav_event_loop_group_new_pinned_to_cpu_group(
    struct tav_allocator *alloc,
    tav_io_clock_fn *clock,
    uint16_t el_count,
    uint16_t cpu_group,
    tav_new_event_loop_fn *new_loop_fn,
    void *new_loop_user_data,
    const struct tav_shutdown_callback_options *shutdown_options) {
    return s_group_new(alloc, clock, el_count, cpu_group, true, new_loop_fn, new_loop_user_data, shutdown_options);
}

static struct tav_event_loop *
s_default_new_loop(struct tav_allocator *alloc, const struct tav_event_loop_options *options, void *user_data) {
    (void)user_data;
    return tav_event_loop_new_default_with_options(alloc, options);
}

/* An explicit max_threads wins. Otherwise half the processors are used, with at least one and at
   most UINT16_MAX: 8 give 4, while 1 or an unknown 0 gives 1. */
static uint16_t s_default_thread_count(uint16_t max_threads) {
    if (max_threads != 0) {
        return max_threads;
    }
    size_t processors = tav_system_info_processor_count();
    if (processors > 1) {
        processors /= 2;
    }
    if (processors == 0) {
        processors = 1;
    }
    return processors > UINT16_MAX ? UINT16_MAX : (uint16_t)processors;
}

struct tav_event_loop_group *tav_event_loop_group_new_default(
    struct tav_allocator *alloc, uint16_t max_threads, const struct tav_shutdown_callback_options *shutdown_options) {
    return tav_event_loop_group_new(
        alloc,
        tav_high_res_clock_get_ticks,
        s_default_thread_count(max_threads),
        s_default_new_loop,
        NULL,
        shutdown_options);
}

/* With max_threads 0 the count comes from the whole system, not from cpu_group. On 64 processors
   that asks for 32 loops, and s_group_new cuts this down to the CPUs the group has. */
struct tav_event_loop_group *tav_event_loop_group_new_default_pinned_to_cpu_group(
    struct tav_allocator *alloc,
    uint16_t max_threads,
    uint16_t cpu_group,
    const struct tav_shutdown_callback_options *shutdown_options) {
    return tav_event_loop_group_new_pinned_to_cpu_group(
        alloc,
        tav_high_res_clock_get_ticks,
        s_default_thread_count(max_threads),
        cpu_group,
        s_default_new_loop,
        NULL,
        shutdown_options);
}

/* Returns its argument, NULL included, so a new reference can be taken and stored in one
   expression. */
struct tav_event_loop_group *tav_event_loop_group_acquire(struct tav_event_loop_group *el_group) {
    if (el_group != NULL) {
        tav_ref_count_acquire(&el_group->ref_count);
    }
    return el_group;
}

/* Dropping the last reference only starts the shutdown; the loops may still be running when this
   returns. Use the shutdown callback to learn when it is over. */
void tav_event_loop_group_release(struct tav_event_loop_group *el_group) {
    if (el_group != NULL) {
        tav_ref_count_release(&el_group->ref_count);
    }
}

size_t tav_event_loop_group_get_loop_count(struct tav_event_loop_group *el_group) {
    return tav_array_list_length(&el_group->event_loops);
}

struct tav_event_loop *tav_event_loop_group_get_loop_at(struct tav_event_loop_group *el_group, size_t index) {
    struct tav_event_loop *loop = NULL;
    if (tav_array_list_get_at(&el_group->event_loops, &loop, index)) {
        tav_raise_error(TAV_ERROR_INVALID_INDEX);
        return NULL;
    }
    return loop;
}

/* Picks two loops at random and takes the less loaded, which spreads work without scanning every
   loop. An empty group gives NULL. */
struct tav_event_loop *tav_event_loop_group_get_next_loop(struct tav_event_loop_group *el_group) {
    size_t count = tav_array_list_length(&el_group->event_loops);
    if (count == 0) {
        return NULL;
    }
    uint32_t random = 0;
    tav_device_random_u32(&random);
    /* Each half of the random number picks one index, and 16 bits suffice because el_count is a
       uint16_t. With 4 loops, 0x00050003 gives a = 3 and b = 5 % 4 = 1. Both may name the same
       loop. */
    size_t a = (random & 0xFFFF) % count;
    size_t b = (random >> 16) % count;
    struct tav_event_loop *loop_a = tav_event_loop_group_get_loop_at(el_group, a);
    struct tav_event_loop *loop_b = tav_event_loop_group_get_loop_at(el_group, b);
    if (loop_a == NULL || loop_b == NULL) {
        tav_fatal_assert("random_loop_a or random_loop_b is NULL.", __FILE__, __LINE__);
    }
    /* On equal load factors loop_b is returned. */
    return tav_event_loop_get_load_factor(loop_a) < tav_event_loop_get_load_factor(loop_b) ? loop_a : loop_b;
}

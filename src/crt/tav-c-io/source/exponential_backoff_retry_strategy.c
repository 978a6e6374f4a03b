/*
 * Spaces out retries with exponentially growing, usually randomised delays, and provides the
 * generic entry points that dispatch through a strategy's vtable. Acquiring a token binds it to
 * one event loop and delivers it by callback from that loop. Scheduling a retry computes the
 * delay, parks the callback in the token and queues the token's single task, which later takes the
 * callback out and calls it. A mutex guards that slot, which holds one pending callback at a time.
 * Each token keeps its strategy alive, and the strategy keeps the event loop group alive.
 */
#include <tav/io/retry_strategy.h>

#include <tav/common/device_random.h>
#include <tav/common/mutex.h>

#include <string.h>

/* Callers hold a pointer to base, whose impl field leads back to this struct. Both are one
   allocation and are freed together. */
struct exponential_backoff_strategy {
    struct tav_retry_strategy base;
    struct tav_exponential_backoff_retry_options config;
    struct tav_shutdown_callback_options shutdown_options;
};

/* Carries its own copy of the strategy's settings, already converted to nanoseconds, so computing
   a delay needs only the token. */
struct exponential_backoff_retry_token {
    struct tav_retry_token base;
    /* Changed only through atomic operations. */
    size_t current_retry_count;
    /* Delay of the previous retry in nanoseconds. Zero makes decorrelated jitter start with full
       jitter. */
    size_t last_backoff;
    size_t max_retries;
    uint64_t backoff_scale_factor_ns;
    uint64_t maximum_backoff_ns;
    enum tav_exponential_backoff_jitter_mode jitter_mode;
    struct tav_event_loop *bound_loop;
    /* Used only when generate_random_impl is NULL. */
    uint64_t (*generate_random)(void);
    tav_generate_random_fn *generate_random_impl;
    void *generate_random_user_data;
    /* The mutex guards the three pointers below it. All of them NULL means that nothing is pending
       and retry_task may be initialised again. */
    struct {
        struct tav_task retry_task;
        struct tav_mutex mutex;
        tav_retry_strategy_on_retry_token_acquired_fn *acquired_fn;
        tav_retry_strategy_on_retry_ready_fn *retry_ready_fn;
        void *user_data;
    } thread_data;
};

#define EXP_LOGF(level, ...) TAV_LOGF(level, TAV_LS_IO_EXPONENTIAL_BACKOFF_RETRY_STRATEGY, __VA_ARGS__)

static void s_exponential_retry_destroy(struct tav_retry_strategy *retry_strategy) {
    struct exponential_backoff_strategy *exponential_strategy = retry_strategy->impl;
    /* Everything needed after the free is taken first. */
    tav_simple_completion_callback *completion_callback = exponential_strategy->shutdown_options.callback;
    void *completion_user_data = exponential_strategy->shutdown_options.user_data;
    struct tav_event_loop_group *el_group = exponential_strategy->config.el_group;
    tav_mem_release(retry_strategy->allocator, exponential_strategy);
    if (completion_callback != NULL) {
        completion_callback(completion_user_data);
    }
    /* Dropped after the callback, so the strategy's reference to the group is still held while the
       callback runs. */
    tav_event_loop_group_release(el_group);
}

/* Runs on the bound loop for both uses of the token's task: delivering a new token and announcing
   that a retry is due. Whichever callback is set in thread_data decides between them. */
static void s_exponential_retry_task(struct tav_task *task, void *arg, enum tav_task_status status) {
    (void)task;
    /* A cancelled task still calls its callback, with this error, so the waiting caller always
       hears back and can release its token. */
    int error_code = status == TAV_TASK_STATUS_RUN_READY ? TAV_OP_SUCCESS : TAV_ERROR_IO_OPERATION_CANCELLED;
    struct tav_retry_token *token = arg;
    struct exponential_backoff_retry_token *backoff_retry_token = token->impl;

    tav_mutex_lock(&backoff_retry_token->thread_data.mutex);
    tav_retry_strategy_on_retry_token_acquired_fn *acquired_fn = backoff_retry_token->thread_data.acquired_fn;
    tav_retry_strategy_on_retry_ready_fn *retry_ready_fn = backoff_retry_token->thread_data.retry_ready_fn;
    void *user_data = backoff_retry_token->thread_data.user_data;
    /* The slot is emptied and the mutex released before any callback runs. A callback may call
       schedule_retry on this same token, which takes the mutex and refuses with
       TAV_ERROR_INVALID_STATE while a field is still set. */
    backoff_retry_token->thread_data.user_data = NULL;
    backoff_retry_token->thread_data.retry_ready_fn = NULL;
    backoff_retry_token->thread_data.acquired_fn = NULL;
    tav_mutex_unlock(&backoff_retry_token->thread_data.mutex);

    /* Temporary reference, dropped at the end: the callback may release its own, and the token
       must survive until this function is done with it. */
    tav_retry_token_acquire(token);
    if (acquired_fn != NULL) {
        EXP_LOGF(TAV_LL_DEBUG, "id=%p: Vending retry_token %p", (void *)token->retry_strategy, (void *)token);
        /* The token's initial reference passes to the receiver here, which has to release it even
           when error_code reports a cancellation. */
        acquired_fn(token->retry_strategy, error_code, token, user_data);
    } else if (retry_ready_fn != NULL) {
        EXP_LOGF(
            TAV_LL_DEBUG, "id=%p: Invoking retry_ready for token %p", (void *)token->retry_strategy, (void *)token);
        retry_ready_fn(token, error_code, user_data);
        /* The reference taken when the retry was scheduled. */
        tav_retry_token_release(token);
    }
    tav_retry_token_release(token);
}

/* The return value only says whether a token could be allocated and queued. On TAV_OP_ERR
   on_acquired is not called; on success the token arrives through on_acquired. The partition and
   the timeout have no effect in this strategy. */
static int s_exponential_retry_acquire_token(
    struct tav_retry_strategy *retry_strategy,
    const struct tav_byte_cursor *partition_id,
    tav_retry_strategy_on_retry_token_acquired_fn *on_acquired,
    void *user_data,
    uint64_t timeout_ms) {
    (void)partition_id;
    (void)timeout_ms;
    struct exponential_backoff_retry_token *backoff_retry_token =
        tav_mem_calloc(retry_strategy->allocator, 1, sizeof(struct exponential_backoff_retry_token));
    if (backoff_retry_token == NULL) {
        return TAV_OP_ERR;
    }
    EXP_LOGF(TAV_LL_DEBUG, "id=%p: Initializing retry token %p", (void *)retry_strategy, (void *)backoff_retry_token);
    backoff_retry_token->base.allocator = retry_strategy->allocator;
    backoff_retry_token->base.retry_strategy = retry_strategy;
    __atomic_store_n(&backoff_retry_token->base.ref_count, 1, __ATOMIC_SEQ_CST);
    /* Held until s_exponential_backoff_release_token, so the strategy outlives each of its tokens. */
    tav_retry_strategy_acquire(retry_strategy);
    backoff_retry_token->base.impl = backoff_retry_token;

    struct exponential_backoff_strategy *exponential_backoff_strategy = retry_strategy->impl;
    /* Chosen once: all callbacks of this token run on the same loop, and its clock is the base for
       the retry times. */
    backoff_retry_token->bound_loop = tav_event_loop_group_get_next_loop(exponential_backoff_strategy->config.el_group);
    backoff_retry_token->max_retries = exponential_backoff_strategy->config.max_retries;
    backoff_retry_token->backoff_scale_factor_ns =
        (uint64_t)exponential_backoff_strategy->config.backoff_scale_factor_ms * 1000000ULL;
    backoff_retry_token->maximum_backoff_ns =
        (uint64_t)exponential_backoff_strategy->config.max_backoff_secs * 1000000000ULL;
    backoff_retry_token->jitter_mode = exponential_backoff_strategy->config.jitter_mode;
    backoff_retry_token->generate_random = exponential_backoff_strategy->config.generate_random;
    backoff_retry_token->generate_random_impl = exponential_backoff_strategy->config.generate_random_impl;
    backoff_retry_token->generate_random_user_data = exponential_backoff_strategy->config.generate_random_user_data;
    __atomic_store_n(&backoff_retry_token->current_retry_count, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&backoff_retry_token->last_backoff, 0, __ATOMIC_SEQ_CST);

    /* Set without the mutex, as no other thread can see the token before its task is scheduled. */
    backoff_retry_token->thread_data.acquired_fn = on_acquired;
    backoff_retry_token->thread_data.user_data = user_data;
    TAV_FATAL_ASSERT(tav_mutex_init(&backoff_retry_token->thread_data.mutex) == TAV_OP_SUCCESS);
    tav_task_init(
        &backoff_retry_token->thread_data.retry_task,
        s_exponential_retry_task,
        &backoff_retry_token->base,
        "tav_exponential_backoff_retry_task");
    /* From here the loop thread may already be running on_acquired, even before this function
       returns, so the token is not touched again. */
    tav_event_loop_schedule_task_now(backoff_retry_token->bound_loop, &backoff_retry_token->thread_data.retry_task);
    return TAV_OP_SUCCESS;
}

/* Takes its bounds in either order and excludes the upper one. For 500 and 300 with the random
   number 1234, min is 300 and diff 200, so the result is 300 + 1234 % 200 = 334. */
static inline uint64_t s_random_in_range(uint64_t from, uint64_t to, struct exponential_backoff_retry_token *token) {
    uint64_t max = from > to ? from : to;
    uint64_t min = from < to ? from : to;
    uint64_t diff = max - min;
    if (diff == 0) {
        return 0;
    }
    uint64_t random = token->generate_random_impl != NULL
                          ? token->generate_random_impl(token->generate_random_user_data)
                          : token->generate_random();
    return min + random % diff;
}

/* Wrapping around would turn a very long delay into a short one. UINT64_MAX is cut down to the
   configured maximum by the callers. */
static uint64_t s_mul_u64_saturating(uint64_t a, uint64_t b) {
    uint64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) {
        return UINT64_MAX;
    }
    return result;
}

/* Doubles the scale factor per retry up to the maximum. With 500 ms and 20 s, counts 0 to 5 give
   0.5, 1, 2, 4, 8 and 16 s; count 6 would give 32 s and is capped at 20 s. */
static uint64_t s_compute_no_jitter(struct exponential_backoff_retry_token *token) {
    uint64_t retry_count = __atomic_load_n(&token->current_retry_count, __ATOMIC_SEQ_CST);
    /* Shifting a 64-bit value by 64 or more is undefined in C, so 63 is the largest usable
       exponent. */
    if (retry_count > 63) {
        retry_count = 63;
    }
    uint64_t backoff = s_mul_u64_saturating(1ULL << retry_count, token->backoff_scale_factor_ns);
    return backoff < token->maximum_backoff_ns ? backoff : token->maximum_backoff_ns;
}

/* Spreads clients that failed together by drawing from zero up to the plain exponential delay. At
   count 2 with a 500 ms scale, the result lies below 2 s. */
static uint64_t s_compute_full_jitter(struct exponential_backoff_retry_token *token) {
    uint64_t non_jittered = s_compute_no_jitter(token);
    return s_random_in_range(0, non_jittered, token);
}

/* Derives the range from the previous delay instead of the retry count. After a delay of 1 s with
   a 500 ms scale, the next is drawn from 0.5 s up to 3 s. */
static uint64_t s_compute_decorrelated_jitter(struct exponential_backoff_retry_token *token) {
    size_t last_backoff_val = __atomic_load_n(&token->last_backoff, __ATOMIC_SEQ_CST);
    if (!last_backoff_val) {
        return s_compute_full_jitter(token);
    }
    uint64_t upper = s_mul_u64_saturating(last_backoff_val, 3);
    if (upper > token->maximum_backoff_ns) {
        upper = token->maximum_backoff_ns;
    }
    /* The upper value can be the smaller one: after a delay of 100 ms it is 300 ms, below a 500 ms
       scale factor. s_random_in_range sorts the two, giving 300 to 500 ms. */
    return s_random_in_range(token->backoff_scale_factor_ns, upper, token);
}

/* The default mode, and any value not listed, uses full jitter. */
static uint64_t s_compute_backoff(struct exponential_backoff_retry_token *token) {
    switch (token->jitter_mode) {
        case TAV_EXPONENTIAL_BACKOFF_JITTER_NONE:
            return s_compute_no_jitter(token);
        case TAV_EXPONENTIAL_BACKOFF_JITTER_DECORRELATED:
            return s_compute_decorrelated_jitter(token);
        case TAV_EXPONENTIAL_BACKOFF_JITTER_FULL:
        case TAV_EXPONENTIAL_BACKOFF_JITTER_DEFAULT:
        default:
            return s_compute_full_jitter(token);
    }
}

/* Any result other than TAV_OP_SUCCESS means that retry_ready will not be called for this request,
   and that the caller keeps its own reference as before. */
static int s_exponential_retry_schedule_retry(
    struct tav_retry_token *token,
    enum tav_retry_error_type error_type,
    tav_retry_strategy_on_retry_ready_fn *retry_ready,
    void *user_data) {
    struct exponential_backoff_retry_token *backoff_retry_token = token->impl;
    EXP_LOGF(
        TAV_LL_DEBUG,
        "id=%p: Attempting retry on token %p with error type %d",
        (void *)token->retry_strategy,
        (void *)token,
        (int)error_type);
    /* Client errors keep this zero, a time already past, so their retry is due at once. They also
       neither use up a retry nor change the last delay. */
    uint64_t schedule_at = 0;
    if (error_type != TAV_RETRY_ERROR_TYPE_CLIENT_ERROR) {
        size_t retry_count = __atomic_load_n(&backoff_retry_token->current_retry_count, __ATOMIC_SEQ_CST);
        /* The count holds the retries granted so far. With max_retries 3, counts 0, 1 and 2 pass
           and the fourth request fails. */
        if (retry_count >= backoff_retry_token->max_retries) {
            EXP_LOGF(
                TAV_LL_WARN,
                "id=%p: token %p has exhausted allowed retries. Retry count %zu max retries %zu",
                (void *)token->retry_strategy,
                (void *)token,
                retry_count,
                backoff_retry_token->max_retries);
            return tav_raise_error(TAV_IO_MAX_RETRIES_EXCEEDED);
        }
        /* Computed before the count goes up, so the first retry uses 2^0, the bare scale factor,
           as its base. */
        uint64_t backoff = s_compute_backoff(backoff_retry_token);
        uint64_t current_time = 0;
        tav_event_loop_current_clock_time(backoff_retry_token->bound_loop, &current_time);
        schedule_at = backoff + current_time;
        __atomic_store_n(&backoff_retry_token->last_backoff, (size_t)backoff, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&backoff_retry_token->current_retry_count, 1, __ATOMIC_SEQ_CST);
        EXP_LOGF(
            TAV_LL_DEBUG,
            "id=%p: Computed backoff value of %lluns on token %p",
            (void *)token->retry_strategy,
            (unsigned long long)backoff,
            (void *)token);
    }
    bool already_scheduled = false;
    tav_mutex_lock(&backoff_retry_token->thread_data.mutex);
    /* One task struct serves the whole token, so a second request while a callback is pending has
       to be refused: initialising a queued task again would corrupt the loop's bookkeeping. */
    if (backoff_retry_token->thread_data.user_data != NULL || backoff_retry_token->thread_data.retry_ready_fn != NULL ||
        backoff_retry_token->thread_data.acquired_fn != NULL) {
        already_scheduled = true;
    } else {
        backoff_retry_token->thread_data.retry_ready_fn = retry_ready;
        backoff_retry_token->thread_data.user_data = user_data;
        /* Belongs to the pending task, so the caller may drop its own reference while waiting.
           s_exponential_retry_task gives it back after calling retry_ready. */
        tav_retry_token_acquire(token);
        tav_task_init(
            &backoff_retry_token->thread_data.retry_task,
            s_exponential_retry_task,
            token,
            "tav_exponential_backoff_retry_task");
    }
    tav_mutex_unlock(&backoff_retry_token->thread_data.mutex);
    if (already_scheduled) {
        EXP_LOGF(
            TAV_LL_ERROR, "id=%p: retry token %p is already scheduled.", (void *)token->retry_strategy, (void *)token);
        /* Raised after the unlock, so the error path never leaves the mutex held. */
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    /* Needs no mutex: the filled slot already keeps other callers away from retry_task. */
    tav_event_loop_schedule_task_future(
        backoff_retry_token->bound_loop, &backoff_retry_token->thread_data.retry_task, schedule_at);
    return TAV_OP_SUCCESS;
}

/* Successes change nothing here, as this strategy keeps no budget shared between tokens. */
static int s_exponential_backoff_record_success(struct tav_retry_token *token) {
    (void)token;
    return TAV_OP_SUCCESS;
}

static void s_exponential_backoff_release_token(struct tav_retry_token *token) {
    if (token == NULL) {
        return;
    }
    /* This may be the last reference and destroy the strategy, so the memory below is released
       through the token's own allocator field. */
    tav_retry_strategy_release(token->retry_strategy);
    struct exponential_backoff_retry_token *backoff_retry_token = token->impl;
    tav_mutex_clean_up(&backoff_retry_token->thread_data.mutex);
    tav_mem_release(token->allocator, backoff_retry_token);
}

/* One static table shared by all strategies of this kind; the generic entry points reach the
   functions above only through it. */
static struct tav_retry_strategy_vtable s_exponential_retry_vtable = {
    .acquire_token = s_exponential_retry_acquire_token,
    .schedule_retry = s_exponential_retry_schedule_retry,
    .record_success = s_exponential_backoff_record_success,
    .release_token = s_exponential_backoff_release_token,
    .destroy = s_exponential_retry_destroy,
};

/* Fallback random source, with a signature that fits generate_random_impl; the user data is not
   needed. */
static uint64_t s_default_gen_rand(void *user_data) {
    (void)user_data;
    uint64_t res = 0;
    tav_device_random_u64(&res);
    return res;
}

/* Returns a strategy with one reference owned by the caller, or NULL. The config struct itself can
   go away afterwards, as its values are copied. */
struct tav_retry_strategy *tav_retry_strategy_new_exponential_backoff(
    struct tav_allocator *allocator, const struct tav_exponential_backoff_retry_options *config) {
    /* The limit of 63 matches the largest shift in s_compute_no_jitter. */
    if (config->max_retries > 63 || config->el_group == NULL ||
        config->jitter_mode > TAV_EXPONENTIAL_BACKOFF_JITTER_DECORRELATED) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct exponential_backoff_strategy *exponential_backoff_strategy =
        tav_mem_calloc(allocator, 1, sizeof(struct exponential_backoff_strategy));
    if (exponential_backoff_strategy == NULL) {
        return NULL;
    }
    EXP_LOGF(
        TAV_LL_INFO,
        "id=%p: Initializing exponential backoff retry strategy with scale factor: %u jitter mode: %d and max retries "
        "%zu",
        (void *)&exponential_backoff_strategy->base,
        config->backoff_scale_factor_ms,
        (int)config->jitter_mode,
        config->max_retries);
    exponential_backoff_strategy->base.allocator = allocator;
    exponential_backoff_strategy->base.impl = exponential_backoff_strategy;
    exponential_backoff_strategy->base.vtable = &s_exponential_retry_vtable;
    __atomic_store_n(&exponential_backoff_strategy->base.ref_count, 1, __ATOMIC_SEQ_CST);
    exponential_backoff_strategy->config = *config;
    /* The copied pointer gets its own reference, which s_exponential_retry_destroy gives back. */
    exponential_backoff_strategy->config.el_group = tav_event_loop_group_acquire(config->el_group);
    if (exponential_backoff_strategy->config.generate_random == NULL &&
        exponential_backoff_strategy->config.generate_random_impl == NULL) {
        exponential_backoff_strategy->config.generate_random_impl = s_default_gen_rand;
    }
    /* Zero selects a default here and in the next two settings, so max_retries 0 means 5 retries,
       not none. With all three defaults and no jitter the delays are 0.5, 1, 2, 4 and 8 s, which
       stay below the 20 s cap. */
    if (exponential_backoff_strategy->config.max_retries == 0) {
        exponential_backoff_strategy->config.max_retries = 5;
    }
    if (exponential_backoff_strategy->config.backoff_scale_factor_ms == 0) {
        exponential_backoff_strategy->config.backoff_scale_factor_ms = 500;
    }
    if (exponential_backoff_strategy->config.max_backoff_secs == 0) {
        exponential_backoff_strategy->config.max_backoff_secs = 20;
    }
    if (config->shutdown_options != NULL) {
        exponential_backoff_strategy->shutdown_options = *config->shutdown_options;
    }
    /* The options were copied above and the pointer belongs to the caller, so it is cleared rather
       than left to dangle. */
    exponential_backoff_strategy->config.shutdown_options = NULL;
    return &exponential_backoff_strategy->base;
}

/* ---- common entry points ---- */

void tav_retry_strategy_acquire(struct tav_retry_strategy *retry_strategy) {
    /* The caller must already hold a reference; a count that has reached zero cannot be revived. */
    __atomic_fetch_add(&retry_strategy->ref_count, 1, __ATOMIC_SEQ_CST);
}

/* NULL is ignored. The atomic decrement returns the new value, so exactly one of several
   concurrent releases sees zero and destroys the strategy. */
void tav_retry_strategy_release(struct tav_retry_strategy *retry_strategy) {
    if (retry_strategy != NULL && __atomic_sub_fetch(&retry_strategy->ref_count, 1, __ATOMIC_SEQ_CST) == 0) {
        retry_strategy->vtable->destroy(retry_strategy);
    }
}

int tav_retry_strategy_acquire_retry_token(
    struct tav_retry_strategy *retry_strategy,
    const struct tav_byte_cursor *partition_id,
    tav_retry_strategy_on_retry_token_acquired_fn *on_acquired,
    void *user_data,
    uint64_t timeout_ms) {
    return retry_strategy->vtable->acquire_token(retry_strategy, partition_id, on_acquired, user_data, timeout_ms);
}

/* The token finds its own strategy, which is valid because every token holds a reference to it. */
int tav_retry_strategy_schedule_retry(
    struct tav_retry_token *token,
    enum tav_retry_error_type error_type,
    tav_retry_strategy_on_retry_ready_fn *retry_ready,
    void *user_data) {
    return token->retry_strategy->vtable->schedule_retry(token, error_type, retry_ready, user_data);
}

int tav_retry_token_record_success(struct tav_retry_token *token) {
    return token->retry_strategy->vtable->record_success(token);
}

void tav_retry_token_acquire(struct tav_retry_token *token) {
    __atomic_fetch_add(&token->ref_count, 1, __ATOMIC_SEQ_CST);
}

/* The last release hands the token to its strategy's release_token, which frees it and drops the
   strategy reference. The caller must not use the pointer afterwards. */
void tav_retry_token_release(struct tav_retry_token *token) {
    if (token != NULL && __atomic_sub_fetch(&token->ref_count, 1, __ATOMIC_SEQ_CST) == 0) {
        token->retry_strategy->vtable->release_token(token);
    }
}

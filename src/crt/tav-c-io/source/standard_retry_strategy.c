/*
 * Limits retries with a bucket of capacity for each partition and leaves the waiting to a backing
 * exponential backoff strategy. Acquiring a token finds or creates the partition's bucket under
 * the table lock, then asks the backing strategy for a nested token. Scheduling a retry takes
 * units from the bucket and is refused when it is empty; recording a success puts units back.
 * Tokens of one partition share its bucket, guarded by a lock of its own. Each token handed out
 * holds a reference on the strategy, which keeps the buckets alive.
 */
#include <tav/io/retry_strategy.h>

#include <tav/common/hash_table.h>
#include <tav/common/mutex.h>
#include <tav/common/string.h>

#include <string.h>

#define STD_LOGF(level, ...) TAV_LOGF(level, TAV_LS_IO_STANDARD_RETRY_STRATEGY, __VA_ARGS__)

/* Units taken for a transient error: a full bucket of 500 pays for 50 such retries if nothing is
   put back. */
static const size_t s_transient_retry_cost = 10;
/* Also charged for error types other than transient and client errors; 500 units pay for 100 of
   these. */
static const size_t s_throttling_retry_cost = 5;
static const size_t s_standard_retry_default_capacity = 500;

/* Once in the table a bucket stays until the strategy is destroyed. Tokens point to it without
   counting references. */
struct retry_bucket {
    struct tav_allocator *allocator;
    struct tav_retry_strategy *owner;
    struct tav_string *partition;
    /* Serves as the table key and points into partition, so both must live as long as the table
       entry. */
    struct tav_byte_cursor partition_cursor;
    struct {
        size_t current_capacity;
        struct tav_mutex partition_lock;
    } synced_data;
};

struct retry_bucket_token {
    struct tav_retry_token retry_token;
    struct retry_bucket *strategy_bucket;
    /* Nested token from the backing strategy, set when the acquisition succeeds and released
       together with this token. */
    struct tav_retry_token *exp_backoff_token;
    tav_retry_strategy_on_retry_token_acquired_fn *original_on_acquired;
    tav_retry_strategy_on_retry_ready_fn *original_on_ready;
    /* Units that the next recorded success gives back: 1 for a fresh token, the amount charged
       after a scheduled retry, 0 after a success. */
    size_t last_retry_cost;
    /* Holds the acquisition's user data at first; each scheduled retry replaces it with its own. */
    void *original_user_data;
};

struct standard_strategy {
    struct tav_retry_strategy base;
    struct tav_retry_strategy *exponential_backoff_retry_strategy;
    size_t max_capacity;
    struct {
        struct tav_hash_table token_buckets;
        struct tav_mutex lock;
    } synced_data;
};

/* Must agree with s_hash_partition_id on ignoring case. Otherwise ids that compare equal could
   hash differently and end up with two buckets; as it is, "Host" and "host" share one. */
static bool s_partition_id_equals_byte_cur(const void *seated_cursor, const void *cur_ptr) {
    return tav_byte_cursor_eq_ignore_case(seated_cursor, cur_ptr);
}

static uint64_t s_hash_partition_id(const void *seated_partition_ptr) {
    return tav_hash_byte_cursor_ptr_ignore_case(seated_partition_ptr);
}

/* Called by the table for its values, and directly for a new bucket that did not get into the
   table. */
static void s_destroy_standard_retry_bucket(void *retry_bucket) {
    struct retry_bucket *standard_retry_bucket = retry_bucket;
    STD_LOGF(
        TAV_LL_TRACE,
        "id=%p: destroying bucket partition %.*s",
        (void *)standard_retry_bucket->owner,
        (int)standard_retry_bucket->partition_cursor.len,
        (const char *)standard_retry_bucket->partition_cursor.ptr);
    tav_string_destroy(standard_retry_bucket->partition);
    tav_mutex_clean_up(&standard_retry_bucket->synced_data.partition_lock);
    tav_mem_release(standard_retry_bucket->allocator, standard_retry_bucket);
}

/* Runs when the last reference is gone. Since tokens hold references too, no token can still be
   using a bucket when the table clean-up destroys them. */
static void s_standard_retry_destroy(struct tav_retry_strategy *retry_strategy) {
    struct standard_strategy *standard_strategy = retry_strategy->impl;
    STD_LOGF(TAV_LL_TRACE, "id=%p: destroying self", (void *)retry_strategy);
    tav_retry_strategy_release(standard_strategy->exponential_backoff_retry_strategy);
    tav_hash_table_clean_up(&standard_strategy->synced_data.token_buckets);
    tav_mutex_clean_up(&standard_strategy->synced_data.lock);
    tav_mem_release(retry_strategy->allocator, standard_strategy);
}

static void s_on_standard_retry_token_acquired(
    struct tav_retry_strategy *retry_strategy, int error_code, struct tav_retry_token *token, void *user_data) {
    (void)retry_strategy;
    struct retry_bucket_token *retry_token = user_data;
    STD_LOGF(
        TAV_LL_DEBUG,
        "id=%p: token acquired callback invoked with error %s with token %p and nested token %p",
        (void *)retry_token->retry_token.retry_strategy,
        tav_error_str(error_code),
        (void *)&retry_token->retry_token,
        (void *)token);
    STD_LOGF(
        TAV_LL_TRACE,
        "id=%p: invoking on_retry_token_acquired callback",
        (void *)retry_token->retry_token.retry_strategy);
    /* The extra reference keeps the token alive through the callback, which may release its own.
       On success the count goes from 1 to 2 and back to 1, held by the caller; on error both
       references are dropped and the token is freed. */
    tav_retry_token_acquire(&retry_token->retry_token);
    if (error_code) {
        retry_token->original_on_acquired(
            retry_token->retry_token.retry_strategy, error_code, NULL, retry_token->original_user_data);
        /* The token never reaches the caller: its reference from acquisition is dropped here. */
        tav_retry_token_release(&retry_token->retry_token);
    } else {
        /* Stored before the callback runs, because the callback may schedule a retry straight away
           and that needs the nested token. */
        retry_token->exp_backoff_token = token;
        retry_token->original_on_acquired(
            retry_token->retry_token.retry_strategy,
            error_code,
            &retry_token->retry_token,
            retry_token->original_user_data);
    }
    STD_LOGF(
        TAV_LL_TRACE,
        "id=%p: on_retry_token_acquired callback completed",
        (void *)retry_token->retry_token.retry_strategy);
    tav_retry_token_release(&retry_token->retry_token);
}

/* A return of TAV_OP_ERR means that no token was handed out. On success the token arrives through
   on_acquired, which is called from s_on_standard_retry_token_acquired. */
static int s_standard_retry_acquire_token(
    struct tav_retry_strategy *retry_strategy,
    const struct tav_byte_cursor *partition_id,
    tav_retry_strategy_on_retry_token_acquired_fn *on_acquired,
    void *user_data,
    uint64_t timeout_ms) {
    struct standard_strategy *standard_strategy = retry_strategy->impl;
    bool bucket_found = false;
    struct tav_byte_cursor empty_cursor = {.ptr = (uint8_t *)"", .len = 0};
    struct tav_byte_cursor partition_cursor = partition_id != NULL ? *partition_id : empty_cursor;
    /* A missing id and an id with a null pointer are given the same cursor, so such callers share
       one bucket. */
    if (partition_cursor.ptr == NULL) {
        partition_cursor = empty_cursor;
    }
    STD_LOGF(
        TAV_LL_DEBUG,
        "id=%p: attempting to acquire retry token for partition_id %.*s",
        (void *)retry_strategy,
        (int)partition_cursor.len,
        (const char *)partition_cursor.ptr);

    struct retry_bucket_token *token = tav_mem_calloc(retry_strategy->allocator, 1, sizeof(struct retry_bucket_token));
    if (token == NULL) {
        return TAV_OP_ERR;
    }
    token->original_user_data = user_data;
    token->original_on_acquired = on_acquired;

    /* The lock spans both lookup and insertion; if it were dropped in between, two threads could
       each create a bucket for the same partition. */
    tav_mutex_lock(&standard_strategy->synced_data.lock);
    struct tav_hash_element *element = NULL;
    if (tav_hash_table_find(&standard_strategy->synced_data.token_buckets, &partition_cursor, &element)) {
        tav_mutex_unlock(&standard_strategy->synced_data.lock);
        tav_mem_release(retry_strategy->allocator, token);
        return TAV_OP_ERR;
    }
    if (element != NULL) {
        bucket_found = true;
        token->strategy_bucket = element->value;
        STD_LOGF(
            TAV_LL_DEBUG,
            "id=%p: bucket %p for partition_id %.*s found",
            (void *)retry_strategy,
            (void *)token->strategy_bucket,
            (int)partition_cursor.len,
            (const char *)partition_cursor.ptr);
    } else {
        STD_LOGF(
            TAV_LL_DEBUG,
            "id=%p: bucket for partition_id %.*s does not exist, attempting to create one",
            (void *)retry_strategy,
            (int)partition_cursor.len,
            (const char *)partition_cursor.ptr);
        token->strategy_bucket = tav_mem_calloc(retry_strategy->allocator, 1, sizeof(struct retry_bucket));
        if (token->strategy_bucket == NULL) {
            STD_LOGF(
                TAV_LL_ERROR,
                "id=%p: error when allocating bucket %s",
                (void *)retry_strategy,
                tav_error_debug_str(tav_last_error()));
            goto table_locked;
        }
        token->strategy_bucket->allocator = retry_strategy->allocator;
        token->strategy_bucket->owner = retry_strategy;
        /* A new bucket starts full. */
        token->strategy_bucket->synced_data.current_capacity = standard_strategy->max_capacity;
        /* Done before the steps that can fail, because the clean-up at table_locked destroys the
           bucket along with its mutex. */
        TAV_FATAL_ASSERT(tav_mutex_init(&token->strategy_bucket->synced_data.partition_lock) == TAV_OP_SUCCESS);
        token->strategy_bucket->partition = tav_string_new_from_cursor(retry_strategy->allocator, &partition_cursor);
        if (token->strategy_bucket->partition == NULL) {
            STD_LOGF(
                TAV_LL_ERROR,
                "id=%p: error when allocating partition_id %s",
                (void *)retry_strategy,
                tav_error_debug_str(tav_last_error()));
            goto table_locked;
        }
        token->strategy_bucket->partition_cursor = tav_byte_cursor_from_string(token->strategy_bucket->partition);
        /* The key is the cursor inside the bucket, not the local partition_cursor, which is gone
           when this function returns. */
        if (tav_hash_table_put(
                &standard_strategy->synced_data.token_buckets,
                &token->strategy_bucket->partition_cursor,
                token->strategy_bucket,
                NULL)) {
            STD_LOGF(
                TAV_LL_ERROR,
                "id=%p: error when putting bucket to token_bucket table %s",
                (void *)retry_strategy,
                tav_error_debug_str(tav_last_error()));
            goto table_locked;
        }
        STD_LOGF(
            TAV_LL_DEBUG,
            "id=%p: bucket %p for partition_id %.*s created",
            (void *)retry_strategy,
            (void *)token->strategy_bucket,
            (int)partition_cursor.len,
            (const char *)partition_cursor.ptr);
    }
    /* Released before the backing strategy is called: a callback that asked for another token
       would need this lock. */
    tav_mutex_unlock(&standard_strategy->synced_data.lock);

    token->retry_token.allocator = retry_strategy->allocator;
    token->retry_token.retry_strategy = retry_strategy;
    __atomic_store_n(&token->retry_token.ref_count, 1, __ATOMIC_SEQ_CST);
    /* Matched by the release in s_standard_retry_strategy_release_token. It keeps the strategy,
       and with it the bucket, alive as long as the token. */
    tav_retry_strategy_acquire(retry_strategy);
    token->retry_token.impl = token;
    /* An operation that succeeds without any retry thus gives one unit back: a bucket at 490 goes
       to 491. */
    token->last_retry_cost = 1;
    STD_LOGF(
        TAV_LL_TRACE,
        "id=%p: allocated token %p for partition_id %.*s",
        (void *)retry_strategy,
        (void *)&token->retry_token,
        (int)partition_cursor.len,
        (const char *)partition_cursor.ptr);

    if (tav_retry_strategy_acquire_retry_token(
            standard_strategy->exponential_backoff_retry_strategy,
            &partition_cursor,
            s_on_standard_retry_token_acquired,
            token,
            timeout_ms)) {
        STD_LOGF(
            TAV_LL_ERROR,
            "id=%p: error when acquiring retry token from backing retry strategy %p: %s",
            (void *)retry_strategy,
            (void *)standard_strategy->exponential_backoff_retry_strategy,
            tav_error_debug_str(tav_last_error()));
        /* The token now holds a strategy reference, so it goes through the normal release rather
           than a plain free. The bucket remains in the table for later tokens. */
        tav_retry_token_release(&token->retry_token);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;

/* Jumps to this label come with the table lock held and before the token has taken a strategy
   reference, so freeing its memory is enough. */
table_locked:
    /* A bucket that is in the table stays there: other tokens of the partition may use it. */
    if (!bucket_found && token->strategy_bucket != NULL) {
        s_destroy_standard_retry_bucket(token->strategy_bucket);
    }
    tav_mem_release(retry_strategy->allocator, token);
    tav_mutex_unlock(&standard_strategy->synced_data.lock);
    return TAV_OP_ERR;
}

static void s_standard_retry_strategy_on_retry_ready(struct tav_retry_token *token, int error_code, void *user_data) {
    (void)token;
    struct retry_bucket_token *retry_token = user_data;
    STD_LOGF(
        TAV_LL_TRACE,
        "id=%p: invoking on_retry_ready callback with error %s, token %p, and nested token %p",
        (void *)retry_token->retry_token.retry_strategy,
        tav_error_str(error_code),
        (void *)&retry_token->retry_token,
        (void *)retry_token->exp_backoff_token);
    struct tav_retry_strategy *retry_strategy = retry_token->retry_token.retry_strategy;
    /* The callback may release the caller's reference or schedule the next retry; the reference
       taken in s_standard_retry_strategy_schedule_retry keeps the token valid until the release
       below. */
    retry_token->original_on_ready(&retry_token->retry_token, error_code, retry_token->original_user_data);
    STD_LOGF(TAV_LL_TRACE, "id=%p: on_retry_ready callback completed", (void *)retry_strategy);
    tav_retry_token_release(&retry_token->retry_token);
}

static int s_standard_retry_strategy_schedule_retry(
    struct tav_retry_token *token,
    enum tav_retry_error_type error_type,
    tav_retry_strategy_on_retry_ready_fn *retry_ready,
    void *user_data) {
    /* Client errors are refused before the bucket is looked at, so they cost nothing. */
    if (error_type == TAV_RETRY_ERROR_TYPE_CLIENT_ERROR) {
        return tav_raise_error(TAV_IO_RETRY_PERMISSION_DENIED);
    }
    struct retry_bucket_token *retry_token = token->impl;
    size_t capacity_consumed = 0;
    tav_mutex_lock(&retry_token->strategy_bucket->synced_data.partition_lock);
    size_t current_capacity = retry_token->strategy_bucket->synced_data.current_capacity;
    /* Only an empty bucket refuses. One with too little for the full cost still allows the retry
       and is drained: at 7 units a transient error takes 7, and the next request is turned down. */
    if (current_capacity == 0) {
        tav_mutex_unlock(&retry_token->strategy_bucket->synced_data.partition_lock);
        STD_LOGF(
            TAV_LL_INFO,
            "token_id=%p: requested to schedule retry but the bucket capacity is empty. Rejecting retry request.",
            (void *)token);
        return tav_raise_error(TAV_IO_RETRY_PERMISSION_DENIED);
    }
    if (error_type == TAV_RETRY_ERROR_TYPE_TRANSIENT) {
        capacity_consumed = TAV_MIN(current_capacity, s_transient_retry_cost);
    } else {
        capacity_consumed = TAV_MIN(current_capacity, s_throttling_retry_cost);
    }
    STD_LOGF(
        TAV_LL_DEBUG,
        "token_id=%p: reducing retry capacity by %zu from %zu and scheduling retry.",
        (void *)token,
        capacity_consumed,
        current_capacity);
    retry_token->original_user_data = user_data;
    retry_token->original_on_ready = retry_ready;
    /* Remembered so that a failure to schedule can put the token back to its earlier cost. */
    size_t previous_cost = retry_token->last_retry_cost;
    retry_token->last_retry_cost = capacity_consumed;
    retry_token->strategy_bucket->synced_data.current_capacity -= capacity_consumed;
    tav_mutex_unlock(&retry_token->strategy_bucket->synced_data.partition_lock);

    /* Reference for the pending ready callback. It is taken before scheduling, since the callback
       could run and drop it before the call below returns. */
    tav_retry_token_acquire(token);
    if (tav_retry_strategy_schedule_retry(
            retry_token->exp_backoff_token, error_type, s_standard_retry_strategy_on_retry_ready, retry_token)) {
        /* Saved first, as the release and the logging that follow may change the last error. */
        int error = tav_last_error();
        /* Drops the reference meant for the callback, which will not come. The caller's own
           reference keeps the token usable below. */
        tav_retry_token_release(token);
        STD_LOGF(
            TAV_LL_ERROR,
            "token_id=%p: error occurred while scheduling retry: %s.",
            (void *)token,
            tav_error_debug_str(error));
        struct standard_strategy *standard_strategy = token->retry_strategy->impl;
        tav_mutex_lock(&retry_token->strategy_bucket->synced_data.partition_lock);
        retry_token->last_retry_cost = previous_cost;
        /* The lock was free in the meantime, so other tokens may have refilled the bucket. With a
           maximum of 500, a charge of 10 leaves 490; if another success brings it to 500, the
           refund would make 510 and is cut to 500. */
        size_t desired_capacity = retry_token->strategy_bucket->synced_data.current_capacity + capacity_consumed;
        retry_token->strategy_bucket->synced_data.current_capacity =
            desired_capacity < standard_strategy->max_capacity ? desired_capacity : standard_strategy->max_capacity;
        tav_mutex_unlock(&retry_token->strategy_bucket->synced_data.partition_lock);
        return tav_raise_error(error);
    }
    return TAV_OP_SUCCESS;
}

static int s_standard_retry_strategy_record_success(struct tav_retry_token *token) {
    struct retry_bucket_token *retry_token = token->impl;
    struct standard_strategy *standard_strategy = token->retry_strategy->impl;
    tav_mutex_lock(&retry_token->strategy_bucket->synced_data.partition_lock);
    STD_LOGF(
        TAV_LL_DEBUG,
        "token_id=%p: partition=%.*s: recording successful operation and adding %zu units of capacity back to the "
        "bucket.",
        (void *)token,
        (int)retry_token->strategy_bucket->partition_cursor.len,
        (const char *)retry_token->strategy_bucket->partition_cursor.ptr,
        retry_token->last_retry_cost);
    /* Only the last charge comes back. After three transient retries a bucket of 500 is at 470,
       and the success raises it to 480, so repeated retries still drain it. */
    size_t capacity = retry_token->strategy_bucket->synced_data.current_capacity + retry_token->last_retry_cost;
    retry_token->strategy_bucket->synced_data.current_capacity =
        capacity < standard_strategy->max_capacity ? capacity : standard_strategy->max_capacity;
    /* A second success recorded on the same token without a new retry adds nothing. */
    retry_token->last_retry_cost = 0;
    STD_LOGF(
        TAV_LL_TRACE,
        "bucket_id=%p: partition=%.*s : new capacity is %zu.",
        (void *)retry_token->strategy_bucket,
        (int)retry_token->strategy_bucket->partition_cursor.len,
        (const char *)retry_token->strategy_bucket->partition_cursor.ptr,
        retry_token->strategy_bucket->synced_data.current_capacity);
    tav_mutex_unlock(&retry_token->strategy_bucket->synced_data.partition_lock);
    return TAV_OP_SUCCESS;
}

static void s_standard_retry_strategy_release_token(struct tav_retry_token *token) {
    if (token == NULL) {
        return;
    }
    struct retry_bucket_token *retry_token = token->impl;
    STD_LOGF(TAV_LL_TRACE, "id=%p: releasing token", (void *)token);
    /* The nested token goes first, while the reference on this strategy still keeps the backing
       strategy alive. */
    tav_retry_token_release(retry_token->exp_backoff_token);
    /* This may be the last reference and destroy the strategy, so the next line takes the
       allocator from the token and not from the strategy. */
    tav_retry_strategy_release(token->retry_strategy);
    tav_mem_release(token->allocator, retry_token);
}

static struct tav_retry_strategy_vtable s_standard_retry_vtable = {
    .schedule_retry = s_standard_retry_strategy_schedule_retry,
    .acquire_token = s_standard_retry_acquire_token,
    .release_token = s_standard_retry_strategy_release_token,
    .destroy = s_standard_retry_destroy,
    .record_success = s_standard_retry_strategy_record_success,
};

/* Returns a strategy with one reference, owned by the caller, or NULL on failure. Zero in
   max_retries or initial_bucket_capacity selects the default. */
struct tav_retry_strategy *
tav_retry_strategy_new_standard(struct tav_allocator *allocator, const struct tav_standard_retry_options *config) {
    STD_LOGF(TAV_LL_INFO, "static: creating new standard retry strategy");
    struct standard_strategy *standard_strategy = tav_mem_calloc(allocator, 1, sizeof(struct standard_strategy));
    if (standard_strategy == NULL) {
        STD_LOGF(TAV_LL_ERROR, "static: allocation of new standard retry strategy failed");
        return NULL;
    }
    __atomic_store_n(&standard_strategy->base.ref_count, 1, __ATOMIC_SEQ_CST);
    /* A copy is changed because the caller's config is const. */
    struct tav_exponential_backoff_retry_options config_cpy = config->backoff_retry_options;
    if (config_cpy.max_retries == 0) {
        config_cpy.max_retries = 3;
    }
    STD_LOGF(
        TAV_LL_INFO,
        "id=%p: creating backing exponential backoff strategy with max_retries of %zu",
        (void *)&standard_strategy->base,
        config_cpy.max_retries);
    standard_strategy->exponential_backoff_retry_strategy =
        tav_retry_strategy_new_exponential_backoff(allocator, &config_cpy);
    if (standard_strategy->exponential_backoff_retry_strategy == NULL) {
        STD_LOGF(
            TAV_LL_ERROR,
            "id=%p: allocation of new exponential backoff retry strategy failed: %s",
            (void *)&standard_strategy->base,
            tav_error_debug_str(tav_last_error()));
        goto error;
    }
    /* There is no key destructor because the keys lie inside the buckets; the value destructor
       frees key and bucket together. */
    if (tav_hash_table_init(
            &standard_strategy->synced_data.token_buckets,
            allocator,
            16,
            s_hash_partition_id,
            s_partition_id_equals_byte_cur,
            NULL,
            s_destroy_standard_retry_bucket)) {
        STD_LOGF(
            TAV_LL_ERROR,
            "id=%p: token bucket table creation failed: %s",
            (void *)&standard_strategy->base,
            tav_error_debug_str(tav_last_error()));
        goto error;
    }
    /* Both the starting level of each new bucket and the ceiling for what is given back. */
    standard_strategy->max_capacity =
        config->initial_bucket_capacity ? config->initial_bucket_capacity : s_standard_retry_default_capacity;
    STD_LOGF(
        TAV_LL_DEBUG,
        "id=%p: maximum bucket capacity set to %zu",
        (void *)&standard_strategy->base,
        standard_strategy->max_capacity);
    TAV_FATAL_ASSERT(tav_mutex_init(&standard_strategy->synced_data.lock) == TAV_OP_SUCCESS);
    standard_strategy->base.allocator = allocator;
    standard_strategy->base.vtable = &s_standard_retry_vtable;
    standard_strategy->base.impl = standard_strategy;
    return &standard_strategy->base;

/* Reached before the mutex is set up and without a usable table, so just the backing strategy and
   the struct itself need freeing. The base has no vtable yet, which rules out the normal release. */
error:
    if (standard_strategy->exponential_backoff_retry_strategy != NULL) {
        tav_retry_strategy_release(standard_strategy->exponential_backoff_retry_strategy);
    }
    tav_mem_release(allocator, standard_strategy);
    return NULL;
}

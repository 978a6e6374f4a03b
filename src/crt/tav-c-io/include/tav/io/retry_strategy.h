#ifndef TAV_IO_RETRY_STRATEGY_H
#define TAV_IO_RETRY_STRATEGY_H
/*
 * Retry strategies: acquire a token for a partition, run the operation, on failure ask the token to
 * schedule a retry (the strategy refuses with an error or calls back after the back-off), record a
 * success, release the token.
 *
 * Callbacks never run inside the call that requested them: they run as tasks on an event-loop thread
 * (TAV_ERROR_IO_OPERATION_CANCELLED when the loop shuts down first). The token given to on_acquired
 * carries one reference that the caller releases. Strategies and tokens are reference counted
 * atomically; schedule_retry may be called from any thread.
 *
 * Exponential back-off (nanoseconds, n = retries so far, s = scale, m = maximum, saturating):
 * none: min(2^n * s, m); full (and default): random mod that value; decorrelated: as full while no
 * back-off was taken yet, then min(s, h) + random mod |h - s| with h = min(3 * last back-off, m).
 * The standard strategy puts a token bucket per partition (ASCII case ignored) in front: a transient
 * error costs 10, throttling or server errors 5, client errors are refused; a success gives back the
 * last cost.
 */
#include <tav/common/byte_buf.h>
#include <tav/common/ref_count.h>
#include <tav/io/event_loop.h>
#include <tav/io/io.h>

TAV_EXTERN_C_BEGIN

struct tav_retry_strategy;
struct tav_retry_token;

typedef void(tav_retry_strategy_on_retry_token_acquired_fn)(
    struct tav_retry_strategy *retry_strategy, int error_code, struct tav_retry_token *token, void *user_data);
typedef void(tav_retry_strategy_on_retry_ready_fn)(struct tav_retry_token *token, int error_code, void *user_data);
typedef uint64_t(tav_generate_random_fn)(void *user_data);

enum tav_retry_error_type {
    TAV_RETRY_ERROR_TYPE_TRANSIENT = 0,
    TAV_RETRY_ERROR_TYPE_THROTTLING = 1,
    TAV_RETRY_ERROR_TYPE_SERVER_ERROR = 2,
    TAV_RETRY_ERROR_TYPE_CLIENT_ERROR = 3,
};

struct tav_retry_strategy_vtable {
    void (*destroy)(struct tav_retry_strategy *retry_strategy);
    int (*acquire_token)(
        struct tav_retry_strategy *retry_strategy,
        const struct tav_byte_cursor *partition_id,
        tav_retry_strategy_on_retry_token_acquired_fn *on_acquired,
        void *user_data,
        uint64_t timeout_ms);
    int (*schedule_retry)(
        struct tav_retry_token *token,
        enum tav_retry_error_type error_type,
        tav_retry_strategy_on_retry_ready_fn *retry_ready,
        void *user_data);
    int (*record_success)(struct tav_retry_token *token);
    void (*release_token)(struct tav_retry_token *token);
};

struct tav_retry_strategy {
    struct tav_allocator *allocator;
    struct tav_retry_strategy_vtable *vtable;
    /* Changed only through atomic operations. */
    size_t ref_count;
    void *impl;
};

struct tav_retry_token {
    struct tav_allocator *allocator;
    struct tav_retry_strategy *retry_strategy;
    /* Changed only through atomic operations. */
    size_t ref_count;
    void *impl;
};

enum tav_exponential_backoff_jitter_mode {
    TAV_EXPONENTIAL_BACKOFF_JITTER_DEFAULT = 0,
    TAV_EXPONENTIAL_BACKOFF_JITTER_NONE = 1,
    TAV_EXPONENTIAL_BACKOFF_JITTER_FULL = 2,
    TAV_EXPONENTIAL_BACKOFF_JITTER_DECORRELATED = 3,
};

struct tav_exponential_backoff_retry_options {
    /* Required; a reference is held. */
    struct tav_event_loop_group *el_group;
    /* At most 63; 0: 5. */
    size_t max_retries;
    /* 0: 500. */
    uint32_t backoff_scale_factor_ms;
    /* 0: 20. */
    uint32_t max_backoff_secs;
    enum tav_exponential_backoff_jitter_mode jitter_mode;
    /* Random sources; neither: the system's secure random source. */
    uint64_t (*generate_random)(void);
    tav_generate_random_fn *generate_random_impl;
    void *generate_random_user_data;
    const struct tav_shutdown_callback_options *shutdown_options;
};

struct tav_standard_retry_options {
    /* max_retries 0 means 3 here. */
    struct tav_exponential_backoff_retry_options backoff_retry_options;
    /* 0: 500. */
    size_t initial_bucket_capacity;
};

void tav_retry_strategy_acquire(struct tav_retry_strategy *retry_strategy);
void tav_retry_strategy_release(struct tav_retry_strategy *retry_strategy);
/* 0 when on_acquired will be called. The partition id and time-out are ignored by exponential
 * back-off. */
int tav_retry_strategy_acquire_retry_token(
    struct tav_retry_strategy *retry_strategy,
    const struct tav_byte_cursor *partition_id,
    tav_retry_strategy_on_retry_token_acquired_fn *on_acquired,
    void *user_data,
    uint64_t timeout_ms);
/* 0 when retry_ready will be called; -1 (TAV_IO_MAX_RETRIES_EXCEEDED, TAV_IO_RETRY_PERMISSION_DENIED,
 * TAV_ERROR_INVALID_STATE for a retry already pending) otherwise. */
int tav_retry_strategy_schedule_retry(
    struct tav_retry_token *token,
    enum tav_retry_error_type error_type,
    tav_retry_strategy_on_retry_ready_fn *retry_ready,
    void *user_data);
int tav_retry_token_record_success(struct tav_retry_token *token);
void tav_retry_token_acquire(struct tav_retry_token *token);
void tav_retry_token_release(struct tav_retry_token *token);

struct tav_retry_strategy *tav_retry_strategy_new_exponential_backoff(
    struct tav_allocator *allocator, const struct tav_exponential_backoff_retry_options *config);
struct tav_retry_strategy *
tav_retry_strategy_new_standard(struct tav_allocator *allocator, const struct tav_standard_retry_options *config);

TAV_EXTERN_C_END

#endif /* TAV_IO_RETRY_STRATEGY_H */

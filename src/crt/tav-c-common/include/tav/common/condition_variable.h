#ifndef TAV_COMMON_CONDITION_VARIABLE_H
#define TAV_COMMON_CONDITION_VARIABLE_H
/*
 * Condition variables over POSIX condition variables, with waits under a predicate and waits with a
 * relative time-out in nanoseconds.
 *
 * Thread safety: any thread may notify; a waiter holds the mutex when it calls a wait, and holds it
 * again when the wait returns, also on failure. Plain waits may wake spuriously; only the predicate
 * forms absorb that.
 * Errors: TAV_ERROR_COND_VARIABLE_INIT_FAILED (init), TAV_ERROR_OOM (ENOMEM),
 * TAV_ERROR_COND_VARIABLE_TIMED_OUT (a timed wait reached its deadline),
 * TAV_ERROR_COND_VARIABLE_ERROR_UNKNOWN (anything else); a failing clock read passes its own error.
 */
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <tav/common/mutex.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_condition_variable {
    pthread_cond_t condition_handle;
    bool initialized;
};

#define TAV_CONDITION_VARIABLE_INIT                                                                                    \
    { .condition_handle = PTHREAD_COND_INITIALIZER, .initialized = true }

/* A predicate over the caller's data: true ends the wait. */
typedef bool(tav_condition_predicate_fn)(void *user_data);

int tav_condition_variable_init(struct tav_condition_variable *condition_variable);

/* Destroys the platform object when initialised, then zeroes the record. Never fails. */
void tav_condition_variable_clean_up(struct tav_condition_variable *condition_variable);

int tav_condition_variable_notify_one(struct tav_condition_variable *condition_variable);
int tav_condition_variable_notify_all(struct tav_condition_variable *condition_variable);

/* One wait; the caller holds the mutex. */
int tav_condition_variable_wait(struct tav_condition_variable *condition_variable, struct tav_mutex *mutex);

/* One wait that ends at the latest `time_to_wait` nanoseconds from now (wall clock); reaching the
 * deadline fails with TAV_ERROR_COND_VARIABLE_TIMED_OUT. */
int tav_condition_variable_wait_for(
    struct tav_condition_variable *condition_variable, struct tav_mutex *mutex, uint64_t time_to_wait);

/* Waits until the predicate holds; asks it before the first wait, so a predicate that already holds
 * returns 0 at once. A failed wait ends the loop with -1. */
int tav_condition_variable_wait_pred(
    struct tav_condition_variable *condition_variable,
    struct tav_mutex *mutex,
    tav_condition_predicate_fn *pred,
    void *pred_ctx);

/* Like tav_condition_variable_wait_pred, but every single wait gets the whole `time_to_wait`; the
 * first wait that times out ends the loop with -1 (TAV_ERROR_COND_VARIABLE_TIMED_OUT). */
int tav_condition_variable_wait_for_pred(
    struct tav_condition_variable *condition_variable,
    struct tav_mutex *mutex,
    uint64_t time_to_wait,
    tav_condition_predicate_fn *pred,
    void *pred_ctx);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_CONDITION_VARIABLE_H */

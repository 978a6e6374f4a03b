/*
 * Wraps pthread condition variables and turns their error numbers into library errors. A flag set
 * by a successful init tells clean-up whether there is a handle to destroy. The timed wait turns a
 * relative duration into an absolute wall-clock deadline, and the predicate variants loop over the
 * plain waits so that a wake-up without the condition being met sends the thread back to sleep.
 */
#define _GNU_SOURCE
#include <tav/common/condition_variable.h>

#include <errno.h>
#include <string.h>
#include <time.h>

#include <tav/common/clock.h>
#include <tav/common/error.h>

/* Callers pass nonzero codes; zero would land in the default case and be reported as an error. */
static int s_raise_cond_error(int err) {
    switch (err) {
        case ENOMEM:
            return tav_raise_error(TAV_ERROR_OOM);
        case ETIMEDOUT:
            return tav_raise_error(TAV_ERROR_COND_VARIABLE_TIMED_OUT);
        default:
            return tav_raise_error(TAV_ERROR_COND_VARIABLE_ERROR_UNKNOWN);
    }
}

int tav_condition_variable_init(struct tav_condition_variable *condition_variable) {
    if (pthread_cond_init(&condition_variable->condition_handle, NULL)) {
        /* Clearing leaves initialized false, so a later clean-up skips the destroy. */
        memset(condition_variable, 0, sizeof(*condition_variable));
        return tav_raise_error(TAV_ERROR_COND_VARIABLE_INIT_FAILED);
    }
    condition_variable->initialized = true;
    return 0;
}

void tav_condition_variable_clean_up(struct tav_condition_variable *condition_variable) {
    if (condition_variable->initialized) {
        pthread_cond_destroy(&condition_variable->condition_handle);
    }
    /* Resets the flag too, which makes a second clean-up harmless. */
    memset(condition_variable, 0, sizeof(*condition_variable));
}

int tav_condition_variable_notify_one(struct tav_condition_variable *condition_variable) {
    int err = pthread_cond_signal(&condition_variable->condition_handle);
    return err ? s_raise_cond_error(err) : 0;
}

int tav_condition_variable_notify_all(struct tav_condition_variable *condition_variable) {
    int err = pthread_cond_broadcast(&condition_variable->condition_handle);
    return err ? s_raise_cond_error(err) : 0;
}

/* The caller must hold the mutex. It is released during the sleep and held again on return, and a
   return may be spurious, so the condition must be tested again. */
int tav_condition_variable_wait(struct tav_condition_variable *condition_variable, struct tav_mutex *mutex) {
    int err = pthread_cond_wait(&condition_variable->condition_handle, &mutex->mutex_handle);
    return err ? s_raise_cond_error(err) : 0;
}

int tav_condition_variable_wait_for(
    struct tav_condition_variable *condition_variable, struct tav_mutex *mutex, uint64_t time_to_wait) {

    uint64_t now = 0;
    /* The realtime clock is the one a condition variable with default attributes measures its
       deadline against. */
    if (tav_sys_clock_get_ticks(&now)) {
        return -1;
    }
    /* A deadline past the representable range waits as long as the clock allows. */
    uint64_t deadline = (now > UINT64_MAX - time_to_wait) ? UINT64_MAX : now + time_to_wait;
    struct timespec ts;
    /* tv_nsec must stay below one second: 10.9 s plus 300 ms gives 11 s and 200000000 ns. */
    ts.tv_sec = (time_t)(deadline / 1000000000ULL);
    ts.tv_nsec = (long)(deadline % 1000000000ULL);

    int err = pthread_cond_timedwait(&condition_variable->condition_handle, &mutex->mutex_handle, &ts);
    return err ? s_raise_cond_error(err) : 0;
}

int tav_condition_variable_wait_pred(
    struct tav_condition_variable *condition_variable,
    struct tav_mutex *mutex,
    tav_condition_predicate_fn *pred,
    void *pred_ctx) {

    /* Tested before the first wait, so a condition that already holds costs no sleep. The
       predicate runs with the mutex held. */
    while (!pred(pred_ctx)) {
        if (tav_condition_variable_wait(condition_variable, mutex)) {
            return -1;
        }
    }
    return 0;
}

int tav_condition_variable_wait_for_pred(
    struct tav_condition_variable *condition_variable,
    struct tav_mutex *mutex,
    uint64_t time_to_wait,
    tav_condition_predicate_fn *pred,
    void *pred_ctx) {

    while (!pred(pred_ctx)) {
        /* wait_for computes a new deadline on every pass, so time_to_wait bounds a single sleep. A
           timeout ends the loop with -1. */
        if (tav_condition_variable_wait_for(condition_variable, mutex, time_to_wait)) {
            return -1;
        }
    }
    return 0;
}

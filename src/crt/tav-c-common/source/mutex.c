/*
 * Wraps a pthread mutex and turns its error numbers into the library's own errors. Lock, try-lock
 * and unlock return 0 on success and otherwise raise the translated error.
 */
#define _GNU_SOURCE
#include <tav/common/mutex.h>

#include <errno.h>
#include <string.h>

#include <tav/common/error.h>

static int s_raise_mutex_error(int err) {
    switch (err) {
        case EPERM:
            return tav_raise_error(TAV_ERROR_MUTEX_CALLER_NOT_OWNER);
        case EDEADLK:
            return tav_raise_error(TAV_ERROR_THREAD_DEADLOCK_DETECTED);
        case ENOMEM:
            return tav_raise_error(TAV_ERROR_OOM);
        case EBUSY:
            /* pthread_mutex_trylock gives EBUSY when the mutex is held, so a failed try-lock shows
               up as a timeout although nothing waited. */
            return tav_raise_error(TAV_ERROR_MUTEX_TIMEOUT);
        case EINVAL:
            return tav_raise_error(TAV_ERROR_MUTEX_NOT_INIT);
        default:
            return tav_raise_error(TAV_ERROR_MUTEX_FAILED);
    }
}

int tav_mutex_init(struct tav_mutex *mutex) {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err) {
        mutex->initialized = false;
        return s_raise_mutex_error(err);
    }
    /* A normal mutex does not detect relocking, so a thread that locks it twice blocks itself. */
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
    if (!err) {
        err = pthread_mutex_init(&mutex->mutex_handle, &attr);
    }
    /* The finished mutex does not depend on the attributes, so they go on success and failure
       alike. */
    pthread_mutexattr_destroy(&attr);
    if (err) {
        mutex->initialized = false;
        return s_raise_mutex_error(err);
    }
    mutex->initialized = true;
    return 0;
}

/* The flag lets this run after a failed init, and the memset clears it, so a second call skips the
   destroy. No thread may hold the lock. */
void tav_mutex_clean_up(struct tav_mutex *mutex) {
    if (mutex->initialized) {
        pthread_mutex_destroy(&mutex->mutex_handle);
    }
    memset(mutex, 0, sizeof(*mutex));
}

int tav_mutex_lock(struct tav_mutex *mutex) {
    int err = pthread_mutex_lock(&mutex->mutex_handle);
    return err ? s_raise_mutex_error(err) : 0;
}

int tav_mutex_try_lock(struct tav_mutex *mutex) {
    int err = pthread_mutex_trylock(&mutex->mutex_handle);
    return err ? s_raise_mutex_error(err) : 0;
}

int tav_mutex_unlock(struct tav_mutex *mutex) {
    int err = pthread_mutex_unlock(&mutex->mutex_handle);
    return err ? s_raise_mutex_error(err) : 0;
}

#ifndef TAV_COMMON_MUTEX_H
#define TAV_COMMON_MUTEX_H
/*
 * Mutexes: thin wrappers over POSIX mutexes of the normal kind (not recursive, no error checking)
 * that report failures as runtime error codes.
 *
 * Thread safety: a mutex is owned by the thread that locked it; every operation may be called from
 * any thread. Every function returns 0 or -1 after raising a code:
 *   TAV_ERROR_MUTEX_CALLER_NOT_OWNER (EPERM), TAV_ERROR_THREAD_DEADLOCK_DETECTED (EDEADLK),
 *   TAV_ERROR_OOM (ENOMEM), TAV_ERROR_MUTEX_TIMEOUT (EBUSY: a try-lock on a held mutex),
 *   TAV_ERROR_MUTEX_NOT_INIT (EINVAL), TAV_ERROR_MUTEX_FAILED (anything else).
 * A failed call leaves the mutex as it was.
 */
#include <pthread.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_mutex {
    pthread_mutex_t mutex_handle;
    bool initialized;
};

/* Static initialiser: `struct tav_mutex m = TAV_MUTEX_INIT;` needs no tav_mutex_init. */
#define TAV_MUTEX_INIT                                                                                                 \
    { .mutex_handle = PTHREAD_MUTEX_INITIALIZER, .initialized = true }

/* Initialises the mutex; on failure the record has `initialized` cleared. */
int tav_mutex_init(struct tav_mutex *mutex);

/* Destroys the platform mutex when it was initialised, then zeroes the record. Never fails; safe
 * after a failed init. The mutex must not be held. */
void tav_mutex_clean_up(struct tav_mutex *mutex);

int tav_mutex_lock(struct tav_mutex *mutex);

/* Does not block: a mutex held elsewhere fails with TAV_ERROR_MUTEX_TIMEOUT. */
int tav_mutex_try_lock(struct tav_mutex *mutex);

int tav_mutex_unlock(struct tav_mutex *mutex);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_MUTEX_H */

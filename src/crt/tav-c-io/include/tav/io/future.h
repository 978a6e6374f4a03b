/*
 * Gives asynchronous code one generic completion slot and two layers of macros that put a typed
 * face on it. A producer creates a future through a constructor that fixes how results are stored
 * and disposed of, and hands references to consumers. The producer then completes it with a result
 * or an error, and a consumer learns of this by callback, polling or waiting. A consumer looks at
 * the error before the result, because reading the result of a failed future is fatal. The typed
 * functions hold no state of their own: they cast to the generic future and forward, so typed and
 * generic calls act on the same object.
 */
#ifndef TAV_IO_FUTURE_H
#define TAV_IO_FUTURE_H
/*
 * Futures: reference-counted, thread-safe slots for one outcome (a result or an error), set once.
 *
 * The first completion wins; a later result is disposed of by the future's kind, a later error
 * dropped. One completion callback may be registered (a second registration before completion is a
 * fatal assertion); it runs on the completing thread (immediate kind), as a task on an event loop, or
 * as a task on a channel (the channel is held until the callback has run). Loop and channel callbacks
 * run even when their task is canceled. No lock is held while a callback runs.
 *
 * Reading the error before completion, a result of a failed future or a moved-out result stops the
 * process (fatal assertion).
 */
#include <tav/io/io.h>

#include <stdbool.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

struct tav_channel;
/* A forward declaration is enough because only pointers to loops and channels pass through here,
   which spares users of futures the event-loop and channel headers. */
struct tav_event_loop;
/* Left incomplete, so code including this header can neither allocate a future nor touch its
   fields; it has to go through the functions below. */
struct tav_future_impl;

/* Receives only user_data, not the future or its outcome. A callback that reads the outcome must
   therefore reach the future through user_data, and a reference has to be held for as long as it
   does so. */
typedef void(tav_future_callback_fn)(void *user_data);
/* Gets the address of the stored value, not the value, so it cleans up what the value owns and
   must not free the address itself. */
typedef void(tav_future_impl_result_clean_up_fn)(void *result_addr);
/* Gets the stored pointer itself, unlike the clean-up function above, which gets an address of the
   storage. */
typedef void(tav_future_impl_result_destroy_fn)(void *result);
/* Same argument as the destroy function, but with a pointer return, the shape of release functions
   such as tav_future_impl_release. */
typedef void *(tav_future_impl_result_release_fn)(void *result);

/* result_size is the number of bytes later moved in and out, so source and destination buffers
   must be at least that large. With no clean-up function, this suits plain values such as numbers
   and flags. */
struct tav_future_impl *tav_future_impl_new_by_value(struct tav_allocator *alloc, size_t result_size);
/* For values that own something: result_clean_up is how the future disposes of a result that
   nobody took over, such as one that arrives after the first completion. */
struct tav_future_impl *tav_future_impl_new_by_value_with_clean_up(
    struct tav_allocator *alloc, size_t result_size, tav_future_impl_result_clean_up_fn *result_clean_up);
/* The result is one pointer, and no function is given to dispose of what it points to, so the
   lifetime of that object must be managed elsewhere. */
struct tav_future_impl *tav_future_impl_new_pointer(struct tav_allocator *alloc);
/* For pointers with a single owner, which result_destroy ends. */
struct tav_future_impl *tav_future_impl_new_pointer_with_destroy(
    struct tav_allocator *alloc, tav_future_impl_result_destroy_fn *result_destroy);
/* For reference-counted results: the future owns one reference and gives it up through
   result_release. */
struct tav_future_impl *tav_future_impl_new_pointer_with_release(
    struct tav_allocator *alloc, tav_future_impl_result_release_fn *result_release);

/* Each acquire needs its own release. The returned pointer lets a reference be taken and stored in
   one expression. */
struct tav_future_impl *tav_future_impl_acquire(struct tav_future_impl *future);
/* Null accepted; returns null. */
struct tav_future_impl *tav_future_impl_release(struct tav_future_impl *future);

/* Competes with the result setters for the single completion. If error 5 is set first and a result
   follows, tav_future_impl_get_error gives 5 and the result is disposed of. */
void tav_future_impl_set_error(struct tav_future_impl *future, int error_code);
/* Completes with the result_size bytes at src_address, then zeroes them there (ownership moved). */
void tav_future_impl_set_result_by_move(struct tav_future_impl *future, void *src_address);
/* True is final, since a future completes once; false may be outdated by the time the caller acts
   on it. To register only while pending, use tav_future_impl_register_callback_if_not_done instead
   of testing here first. */
bool tav_future_impl_is_done(const struct tav_future_impl *future);
int tav_future_impl_get_error(const struct tav_future_impl *future);
/* Ownership stays with the future. For pointer kinds this is the address of the stored pointer, so
   it takes one more dereference to reach the object, as the typed peek does. */
void *tav_future_impl_get_result_address(const struct tav_future_impl *future);
/* dst_address needs room for the whole result; for pointer kinds that is one pointer. The caller
   owns the result afterwards, and a second read is fatal. */
void tav_future_impl_get_result_by_move(struct tav_future_impl *future, void *dst_address);

/* May run on whichever thread completes the future, so on_done must not assume the registering
   thread. Use the loop or channel variant when the callback touches thread-bound state. */
void tav_future_impl_register_callback(
    struct tav_future_impl *future, tav_future_callback_fn *on_done, void *user_data);
/* False (and no registration, no call) when the future is already done. */
bool tav_future_impl_register_callback_if_not_done(
    struct tav_future_impl *future, tav_future_callback_fn *on_done, void *user_data);
/* The loop has no reference count, so the caller must keep it alive until on_done has run. If the
   loop is destroyed first, on_done runs on the destroying thread as part of the canceled tasks. */
void tav_future_impl_register_event_loop_callback(
    struct tav_future_impl *future,
    struct tav_event_loop *event_loop,
    tav_future_callback_fn *on_done,
    void *user_data);
/* For callbacks that work with channel state. Since a canceled task still calls on_done, it may
   find the channel already shutting down. */
void tav_future_impl_register_channel_callback(
    struct tav_future_impl *future, struct tav_channel *channel, tav_future_callback_fn *on_done, void *user_data);
/* True when done within the time-out. */
bool tav_future_impl_wait(const struct tav_future_impl *future, uint64_t timeout_ns);

/* The common functions of a typed family, forwarding to the generic ones. */
#define TAV_FUTURE_T_DECLARATION_BEGIN(FUTURE)                                                                         \
    struct FUTURE;                                                                                                     \
    struct FUTURE *FUTURE##_acquire(struct FUTURE *future);                                                            \
    struct FUTURE *FUTURE##_release(struct FUTURE *future);                                                            \
    void FUTURE##_set_error(struct FUTURE *future, int error_code);                                                    \
    bool FUTURE##_is_done(const struct FUTURE *future);                                                                \
    int FUTURE##_get_error(const struct FUTURE *future);                                                               \
    void FUTURE##_register_callback(struct FUTURE *future, tav_future_callback_fn *on_done, void *user_data);          \
    bool FUTURE##_register_callback_if_not_done(                                                                       \
        struct FUTURE *future, tav_future_callback_fn *on_done, void *user_data);                                      \
    void FUTURE##_register_event_loop_callback(                                                                        \
        struct FUTURE *future, struct tav_event_loop *event_loop, tav_future_callback_fn *on_done, void *user_data);   \
    void FUTURE##_register_channel_callback(                                                                           \
        struct FUTURE *future, struct tav_channel *channel, tav_future_callback_fn *on_done, void *user_data);         \
    bool FUTURE##_wait(struct FUTURE *future, uint64_t timeout_ns);

/* Expands to function definitions with external linkage, so use it in just one source file per
   family or the linker sees duplicates. The casts hold only if the family's constructor really
   returns a generic future; that constructor is not generated and must be written separately. */
#define TAV_FUTURE_T_IMPLEMENTATION_BEGIN(FUTURE)                                                                      \
    struct FUTURE *FUTURE##_acquire(struct FUTURE *future) {                                                           \
        return (struct FUTURE *)tav_future_impl_acquire((struct tav_future_impl *)future);                             \
    }                                                                                                                  \
    struct FUTURE *FUTURE##_release(struct FUTURE *future) {                                                           \
        return (struct FUTURE *)tav_future_impl_release((struct tav_future_impl *)future);                             \
    }                                                                                                                  \
    void FUTURE##_set_error(struct FUTURE *future, int error_code) {                                                   \
        tav_future_impl_set_error((struct tav_future_impl *)future, error_code);                                       \
    }                                                                                                                  \
    bool FUTURE##_is_done(const struct FUTURE *future) {                                                               \
        return tav_future_impl_is_done((const struct tav_future_impl *)future);                                        \
    }                                                                                                                  \
    int FUTURE##_get_error(const struct FUTURE *future) {                                                              \
        return tav_future_impl_get_error((const struct tav_future_impl *)future);                                      \
    }                                                                                                                  \
    void FUTURE##_register_callback(struct FUTURE *future, tav_future_callback_fn *on_done, void *user_data) {         \
        tav_future_impl_register_callback((struct tav_future_impl *)future, on_done, user_data);                       \
    }                                                                                                                  \
    bool FUTURE##_register_callback_if_not_done(                                                                       \
        struct FUTURE *future, tav_future_callback_fn *on_done, void *user_data) {                                     \
        return tav_future_impl_register_callback_if_not_done((struct tav_future_impl *)future, on_done, user_data);    \
    }                                                                                                                  \
    void FUTURE##_register_event_loop_callback(                                                                        \
        struct FUTURE *future, struct tav_event_loop *event_loop, tav_future_callback_fn *on_done, void *user_data) {  \
        tav_future_impl_register_event_loop_callback(                                                                  \
            (struct tav_future_impl *)future, event_loop, on_done, user_data);                                         \
    }                                                                                                                  \
    void FUTURE##_register_channel_callback(                                                                           \
        struct FUTURE *future, struct tav_channel *channel, tav_future_callback_fn *on_done, void *user_data) {        \
        tav_future_impl_register_channel_callback((struct tav_future_impl *)future, channel, on_done, user_data);      \
    }                                                                                                                  \
    bool FUTURE##_wait(struct FUTURE *future, uint64_t timeout_ns) {                                                   \
        return tav_future_impl_wait((struct tav_future_impl *)future, timeout_ns);                                     \
    }

/* Pointer families: result by move, and a peek that does not move. */
#define TAV_FUTURE_T_POINTER_DECLARATION(FUTURE, T)                                                                    \
    TAV_FUTURE_T_DECLARATION_BEGIN(FUTURE)                                                                             \
    void FUTURE##_set_result_by_move(struct FUTURE *future, T **pointer_address);                                      \
    T *FUTURE##_get_result_by_move(struct FUTURE *future);                                                             \
    T *FUTURE##_peek_result(const struct FUTURE *future);

/* The setter takes the address of the caller's pointer so that the move can null it: after setting
   from &p, p is NULL and the object belongs to the future. The getter hands that ownership to its
   caller, while peek leaves it with the future, so a peeked pointer must not be freed. */
#define TAV_FUTURE_T_POINTER_IMPLEMENTATION(FUTURE, T)                                                                 \
    TAV_FUTURE_T_IMPLEMENTATION_BEGIN(FUTURE)                                                                          \
    void FUTURE##_set_result_by_move(struct FUTURE *future, T **pointer_address) {                                     \
        tav_future_impl_set_result_by_move((struct tav_future_impl *)future, pointer_address);                         \
    }                                                                                                                  \
    T *FUTURE##_get_result_by_move(struct FUTURE *future) {                                                            \
        T *value = NULL;                                                                                               \
        tav_future_impl_get_result_by_move((struct tav_future_impl *)future, &value);                                  \
        return value;                                                                                                  \
    }                                                                                                                  \
    T *FUTURE##_peek_result(const struct FUTURE *future) {                                                             \
        return *(T **)tav_future_impl_get_result_address((const struct tav_future_impl *)future);                      \
    }

/* The macro supplies its own semicolons and the struct declaration, so the lines after it add only
   the constructor and the accessors that depend on the value type. */
TAV_FUTURE_T_DECLARATION_BEGIN(tav_future_bool)
struct tav_future_bool *tav_future_bool_new(struct tav_allocator *alloc);
/* Takes a plain value, so nothing of the caller's is zeroed as it is in a move. */
void tav_future_bool_set_result(struct tav_future_bool *future, bool result);
bool tav_future_bool_get_result(const struct tav_future_bool *future);

TAV_FUTURE_T_DECLARATION_BEGIN(tav_future_size)
struct tav_future_size *tav_future_size_new(struct tav_allocator *alloc);
void tav_future_size_set_result(struct tav_future_size *future, size_t result);
size_t tav_future_size_get_result(const struct tav_future_size *future);

/* No result getter exists in this family: success or failure is read through
   tav_future_void_get_error. */
TAV_FUTURE_T_DECLARATION_BEGIN(tav_future_void)
struct tav_future_void *tav_future_void_new(struct tav_allocator *alloc);
/* Signals success without a value; failure goes through tav_future_void_set_error. */
void tav_future_void_set_result(struct tav_future_void *future);

TAV_EXTERN_C_END

#endif /* TAV_IO_FUTURE_H */

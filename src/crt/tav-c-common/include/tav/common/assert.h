#ifndef TAV_COMMON_ASSERT_H
#define TAV_COMMON_ASSERT_H
/*
 * Fatal assertions. A failed assertion is a programming error (a null required argument, a
 * broken invariant, an impossible size): it writes the failed condition with its source place
 * and the current stack trace to standard error and aborts the process. It never becomes an
 * error code. Thread-safe.
 */
#include <tav/common/macros.h>

TAV_EXTERN_C_BEGIN

/* Writes "Fatal error condition occurred in FILE:LINE: COND", the stack trace, then aborts. */
TAV_NO_RETURN void tav_fatal_assert(const char *cond_str, const char *file, int line);

/* Does nothing in this build; kept as the hook a debugger build can use. */
void tav_debug_break(void);

TAV_EXTERN_C_END

#define TAV_FATAL_ASSERT(cond)                                                                                         \
    do {                                                                                                               \
        if (TAV_UNLIKELY(!(cond))) {                                                                                   \
            tav_fatal_assert(#cond, __FILE__, __LINE__);                                                               \
        }                                                                                                              \
    } while (0)

/* Preconditions and invariants: always checked. */
#define TAV_FATAL_PRECONDITION(cond) TAV_FATAL_ASSERT(cond)
#define TAV_PRECONDITION(cond) TAV_FATAL_ASSERT(cond)
#define TAV_ASSERT(cond) TAV_FATAL_ASSERT(cond)

#endif /* TAV_COMMON_ASSERT_H */

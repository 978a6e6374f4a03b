#ifndef TAV_COMMON_COMMON_H
#define TAV_COMMON_COMMON_H
/*
 * Start-up and clean-up of the common runtime library. Every other runtime library calls the start-up
 * first in its own start-up and the clean-up last in its own clean-up.
 *
 * The start-up registers the common error table and log subjects, prepares the managed-thread
 * bookkeeping and starts the JSON module with the given allocator; the clean-up joins every managed
 * thread and undoes the rest. Both are idempotent through one flag (no reference count: the first
 * clean-up undoes everything) and must be serialised by their callers.
 */
#include <tav/common/allocator.h>

#ifdef __cplusplus
extern "C" {
#endif

void tav_common_library_init(struct tav_allocator *allocator);
void tav_common_library_clean_up(void);

/* Ends the process when the library has not been started. */
void tav_common_fatal_assert_library_initialized(void);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_COMMON_H */

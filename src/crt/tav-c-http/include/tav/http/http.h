#ifndef TAV_HTTP_HTTP_H
#define TAV_HTTP_HTTP_H
/*
 * The HTTP library's start-up and clean-up.
 *
 * Minimal for now: only the start-up chain (the I/O and compression libraries, the managed-thread
 * join at clean-up). The HTTP error table (slot 2), its log subjects, the method, header-name and
 * status-text tables and the HTTP/2 static header table join here with the HTTP client.
 *
 * Both calls are idempotent through one process-wide flag (no reference count) and are meant to run
 * on one thread at process start and end.
 */
#include <tav/common/allocator.h>
#include <tav/common/macros.h>

TAV_EXTERN_C_BEGIN

/* Starts the I/O and compression libraries. Does not fail. */
void tav_http_library_init(struct tav_allocator *allocator);
/* Joins the managed threads, then cleans up the compression and I/O libraries. */
void tav_http_library_clean_up(void);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_HTTP_H */

#ifndef TAV_IO_IO_H
#define TAV_IO_IO_H
/*
 * The I/O library's start-up and clean-up.
 *
 * Minimal for now: only the start-up chain that the libraries above it rely on (the common and crypto
 * libraries, the managed-thread join at clean-up). The I/O error table (slot 1), its log subjects, the
 * TLS layer's process-wide state and the I/O tracing join here when the event loops, sockets and TLS
 * arrive.
 *
 * Both calls are idempotent through one process-wide flag (no reference count) and are meant to run
 * on one thread at process start and end.
 */
#include <tav/common/allocator.h>
#include <tav/common/macros.h>

TAV_EXTERN_C_BEGIN

/* Starts the common and crypto libraries. Does not fail. */
void tav_io_library_init(struct tav_allocator *allocator);
/* Joins the managed threads, then cleans up the crypto and common libraries. */
void tav_io_library_clean_up(void);

TAV_EXTERN_C_END

#endif /* TAV_IO_IO_H */

#ifndef TAV_COMPRESSION_COMPRESSION_H
#define TAV_COMPRESSION_COMPRESSION_H
/*
 * The compression library: its error codes (slot 3) and its start-up.
 *
 * tav_compression_library_init starts the common library and registers the compression error table;
 * tav_compression_library_clean_up undoes it. Both are idempotent (one process-wide flag, no
 * reference count) and are meant to run on one thread at process start and end.
 */
#include <tav/common/allocator.h>
#include <tav/common/error.h>
#include <tav/common/macros.h>

TAV_EXTERN_C_BEGIN

enum tav_compression_error {
    TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_COMPRESSION_PACKAGE_ID),

    TAV_ERROR_END_COMPRESSION_RANGE = TAV_ERROR_ENUM_END_RANGE(TAV_C_COMPRESSION_PACKAGE_ID),
};

void tav_compression_library_init(struct tav_allocator *alloc);
void tav_compression_library_clean_up(void);

TAV_EXTERN_C_END

#endif /* TAV_COMPRESSION_COMPRESSION_H */

#ifndef TAV_SDKUTILS_RESOURCE_NAME_H
#define TAV_SDKUTILS_RESOURCE_NAME_H
/*
 * Resource names: "locus:" partition ":" service ":" region ":" account id ":" resource id, the
 * resource id keeping any further ":". A parsed name holds cursors into the text it was parsed from,
 * which must outlive it. Stateless; any thread.
 */
#include <tav/common/byte_buf.h>
#include <tav/common/macros.h>

TAV_EXTERN_C_BEGIN

struct tav_resource_name {
    struct tav_byte_cursor partition;
    struct tav_byte_cursor service;
    struct tav_byte_cursor region;
    struct tav_byte_cursor account_id;
    struct tav_byte_cursor resource_id;
};

/* 0, or -1 with TAV_ERROR_MALFORMED_INPUT_STRING when the text does not start with the piece "locus"
 * or has fewer than six pieces. Any piece after the first may be empty. */
int tav_resource_name_init_from_cur(struct tav_resource_name *resource_name, const struct tav_byte_cursor *input);

/* The length of the written form (what tav_byte_buf_append_resource_name appends), so that a caller
 * can size the buffer first. 0, or -1 with TAV_ERROR_INVALID_ARGUMENT for null arguments. */
int tav_resource_name_length(const struct tav_resource_name *resource_name, size_t *size);

/* Appends the written form to a buffer that already has room (it does not grow): 0, or -1 with
 * TAV_ERROR_SHORT_BUFFER and the buffer unchanged. */
int tav_byte_buf_append_resource_name(struct tav_byte_buf *buf, const struct tav_resource_name *resource_name);

TAV_EXTERN_C_END

#endif /* TAV_SDKUTILS_RESOURCE_NAME_H */

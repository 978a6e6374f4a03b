/*
 * Splits a colon-separated name that starts with "locus" into five fields, and writes such a
 * struct back as text. Parsing copies nothing: the fields are cursors into the input, so the
 * input's bytes must outlive the struct. Appending first asks the length method for the exact
 * size, so that method and the list of parts must agree on prefix, fields and separators.
 */
#include <tav/sdkutils/resource_name.h>

#include <tav/common/array_list.h>
#include <tav/common/error.h>

#define S_PIECE_COUNT 6

static const char s_prefix[] = "locus";

int tav_resource_name_init_from_cur(struct tav_resource_name *resource_name, const struct tav_byte_cursor *input) {
    struct tav_byte_cursor pieces[S_PIECE_COUNT];
    struct tav_array_list list;
    tav_array_list_init_static(&list, pieces, S_PIECE_COUNT, sizeof(struct tav_byte_cursor));
    /* Five splits give at most six pieces, as many as the fixed array behind the list can hold. */
    if (tav_byte_cursor_split_on_char_n(input, ':', S_PIECE_COUNT - 1, &list)) {
        return tav_raise_error(TAV_ERROR_MALFORMED_INPUT_STRING);
    }
    /* The length test comes first because pieces[0] is not set when the list is empty. */
    if (tav_array_list_length(&list) == 0 || !tav_byte_cursor_eq_c_str(&pieces[0], s_prefix) ||
        tav_array_list_length(&list) < S_PIECE_COUNT) {
        return tav_raise_error(TAV_ERROR_MALFORMED_INPUT_STRING);
    }
    resource_name->partition = pieces[1];
    resource_name->service = pieces[2];
    resource_name->region = pieces[3];
    resource_name->account_id = pieces[4];
    resource_name->resource_id = pieces[5];
    return TAV_OP_SUCCESS;
}

/* The size has no terminator: "locus:a:b:c:d:e" gives 5 for the prefix, 5 for the fields and 5 for
   the colons, 15 in all. */
int tav_resource_name_length(const struct tav_resource_name *resource_name, size_t *size) {
    if (resource_name == NULL || size == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    *size = (sizeof(s_prefix) - 1) + resource_name->partition.len + resource_name->service.len +
            resource_name->region.len + resource_name->account_id.len + resource_name->resource_id.len +
            (S_PIECE_COUNT - 1);
    return TAV_OP_SUCCESS;
}

int tav_byte_buf_append_resource_name(struct tav_byte_buf *buf, const struct tav_resource_name *resource_name) {
    size_t needed = 0;
    if (tav_resource_name_length(resource_name, &needed)) {
        return TAV_OP_ERR;
    }
    /* Checking the whole size up front leaves a short buffer untouched instead of holding half a
       name. */
    if (buf->capacity - buf->len < needed) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    const struct tav_byte_cursor colon = tav_byte_cursor_from_c_str(":");
    const struct tav_byte_cursor prefix = tav_byte_cursor_from_c_str(s_prefix);
    const struct tav_byte_cursor *parts[] = {
        &prefix,
        &colon,
        &resource_name->partition,
        &colon,
        &resource_name->service,
        &colon,
        &resource_name->region,
        &colon,
        &resource_name->account_id,
        &colon,
        &resource_name->resource_id,
    };
    for (size_t i = 0; i < sizeof(parts) / sizeof(parts[0]); ++i) {
        if (tav_byte_buf_append(buf, parts[i])) {
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

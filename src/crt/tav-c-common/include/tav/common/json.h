#ifndef TAV_COMMON_JSON_H
#define TAV_COMMON_JSON_H
/*
 * JSON values: a thin layer over the cJSON document model that routes its memory through the runtime
 * allocator, takes keys and texts as byte cursors, reports with runtime error codes and prints into
 * byte buffers.
 *
 * A tav_json_value is one node (object, array, string, number, boolean or null). A value added to an
 * object or array belongs to that container from then on; tav_json_value_destroy frees a whole tree.
 * A null handle counts as invalid everywhere.
 *
 * The module must be started (tav_json_module_init, done by the common library's start-up) before any
 * value is made. Values are not shared between threads without the caller's own locking.
 * Errors: TAV_ERROR_INVALID_ARGUMENT for type mismatches and invalid values, TAV_ERROR_INVALID_INDEX
 * for array indices out of range. Duplicate and missing keys and parse failures answer -1 or null
 * without raising.
 */
#include <stdbool.h>
#include <stddef.h>

#include <tav/common/allocator.h>
#include <tav/common/byte_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tav_json_value;

/* Module. */
void tav_json_module_init(struct tav_allocator *allocator);
void tav_json_module_cleanup(void);

/* Creation. The allocator is used for temporary copies only; nodes come from the module's allocator. */
struct tav_json_value *tav_json_value_new_string(struct tav_allocator *allocator, struct tav_byte_cursor string);
struct tav_json_value *tav_json_value_new_number(struct tav_allocator *allocator, double number);
struct tav_json_value *tav_json_value_new_array(struct tav_allocator *allocator);
struct tav_json_value *tav_json_value_new_boolean(struct tav_allocator *allocator, bool boolean);
struct tav_json_value *tav_json_value_new_null(struct tav_allocator *allocator);
struct tav_json_value *tav_json_value_new_object(struct tav_allocator *allocator);
/* The parsed tree, or null (no error raised) when the text is not JSON. */
struct tav_json_value *tav_json_value_new_from_string(struct tav_allocator *allocator, struct tav_byte_cursor string);
/* A deep copy; null with TAV_ERROR_INVALID_ARGUMENT. */
struct tav_json_value *tav_json_value_duplicate(const struct tav_json_value *value);

/* Reading. */
/* The cursor points into the node's own text. */
int tav_json_value_get_string(const struct tav_json_value *value, struct tav_byte_cursor *output);
int tav_json_value_get_number(const struct tav_json_value *value, double *output);
int tav_json_value_get_boolean(const struct tav_json_value *value, bool *output);
bool tav_json_value_is_string(const struct tav_json_value *value);
bool tav_json_value_is_number(const struct tav_json_value *value);
bool tav_json_value_is_array(const struct tav_json_value *value);
bool tav_json_value_is_boolean(const struct tav_json_value *value);
bool tav_json_value_is_null(const struct tav_json_value *value);
bool tav_json_value_is_object(const struct tav_json_value *value);
bool tav_json_value_compare(const struct tav_json_value *a, const struct tav_json_value *b, bool is_case_sensitive);

/* Objects. Key lookups ignore ASCII letter case. */
/* A key already present fails with -1 (nothing raised) and adds nothing. */
int tav_json_value_add_to_object(
    struct tav_json_value *object, struct tav_byte_cursor key, struct tav_json_value *value);
/* An absent key gives null without raising. */
struct tav_json_value *tav_json_value_get_from_object(const struct tav_json_value *object, struct tav_byte_cursor key);
bool tav_json_value_has_key(const struct tav_json_value *object, struct tav_byte_cursor key);
/* An absent key fails with -1 without raising; otherwise the member and its subtree are freed. */
int tav_json_value_remove_from_object(struct tav_json_value *object, struct tav_byte_cursor key);

/* Called per member in document order; a non-zero answer ends the iteration with -1, clearing
 * *out_should_continue ends it with 0. */
typedef int(tav_json_on_member_encountered_const_fn)(
    const struct tav_byte_cursor *key, const struct tav_json_value *value, bool *out_should_continue, void *user_data);
int tav_json_const_iterate_object(
    const struct tav_json_value *object, tav_json_on_member_encountered_const_fn *on_member, void *user_data);

/* Arrays. */
int tav_json_value_add_array_element(struct tav_json_value *array, struct tav_json_value *value);
struct tav_json_value *tav_json_get_array_element(const struct tav_json_value *array, size_t index);
size_t tav_json_get_array_size(const struct tav_json_value *array);
int tav_json_value_remove_array_element(struct tav_json_value *array, size_t index);

typedef int(tav_json_on_value_encountered_const_fn)(
    size_t index, const struct tav_json_value *value, bool *out_should_continue, void *user_data);
int tav_json_const_iterate_array(
    const struct tav_json_value *array, tav_json_on_value_encountered_const_fn *on_value, void *user_data);

/* Destroying and printing. */
void tav_json_value_destroy(struct tav_json_value *value);
/* Compact text appended to the buffer (grown with zeroing of moved storage). */
int tav_byte_buf_append_json_string(const struct tav_json_value *value, struct tav_byte_buf *output);
/* The same with indentation and line breaks. */
int tav_byte_buf_append_json_string_formatted(const struct tav_json_value *value, struct tav_byte_buf *output);

#ifdef __cplusplus
}
#endif

#endif /* TAV_COMMON_JSON_H */

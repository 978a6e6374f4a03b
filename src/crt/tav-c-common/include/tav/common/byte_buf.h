#ifndef TAV_COMMON_BYTE_BUF_H
#define TAV_COMMON_BYTE_BUF_H
/*
 * Byte buffers and byte cursors.
 *
 * tav_byte_buf owns its storage when it has an allocator (and may then grow) or wraps foreign
 * storage (no allocator, fixed capacity). Two write families exist: the "append" family returns
 * 0/-1 and raises (TAV_ERROR_DEST_COPY_TOO_SMALL when a fixed append does not fit,
 * TAV_ERROR_INVALID_ARGUMENT for a dynamic append without allocator, TAV_ERROR_OVERFLOW_DETECTED
 * when size arithmetic overflows), its "dynamic" members growing the buffer; the "write" family
 * answers a boolean, never raises and never grows (false: nothing written).
 *
 * tav_byte_cursor is a non-owning view of bytes, passed by value; reading and advancing
 * operations take its address and move it forward in place; on failure they leave it unchanged.
 * Lengths and counts of 2^63 or more are treated as "too few bytes".
 *
 * Case folding and character classes are ASCII-only and do not depend on the locale.
 * Thread-safety: none of these objects locks; share them across threads only read-only.
 */
#include <tav/common/allocator.h>
#include <tav/common/error.h>

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

TAV_EXTERN_C_BEGIN

struct tav_array_list;

struct tav_byte_buf {
    size_t len;
    uint8_t *buffer;
    size_t capacity;
    struct tav_allocator *allocator;
};

struct tav_byte_cursor {
    size_t len;
    uint8_t *ptr;
};

typedef bool(tav_byte_predicate_fn)(uint8_t value);

/* ---- buffers: creation and release ---- */

bool tav_byte_buf_is_valid(const struct tav_byte_buf *buf);

/* len 0, storage of `capacity` bytes (none for 0); the allocator is recorded. Returns 0. */
int tav_byte_buf_init(struct tav_byte_buf *buf, struct tav_allocator *allocator, size_t capacity);
/* Copies len and capacity and the used bytes; an empty source gives an empty buffer.
 * Null or invalid source: TAV_ERROR_INVALID_ARGUMENT. */
int tav_byte_buf_init_copy(struct tav_byte_buf *dest, struct tav_allocator *allocator, const struct tav_byte_buf *src);
/* len = capacity = the cursor's length. A cursor with a length but no pointer: INVALID_ARGUMENT. */
int tav_byte_buf_init_copy_from_cursor(
    struct tav_byte_buf *dest, struct tav_allocator *allocator, struct tav_byte_cursor src);
/* One buffer holding copies of all cursors (addresses, ending with NULL), each cursor re-pointed
 * at its copy. Overflowing total: TAV_ERROR_OVERFLOW_DETECTED (dest stays zeroed). */
int tav_byte_buf_init_cache_and_update_cursors(struct tav_byte_buf *dest, struct tav_allocator *allocator, ...);

/* Buffers over foreign storage (no allocator; buffer is null when the size is 0). */
struct tav_byte_buf tav_byte_buf_from_c_str(const char *c_str);
struct tav_byte_buf tav_byte_buf_from_array(const void *bytes, size_t len);
struct tav_byte_buf tav_byte_buf_from_empty_array(void *bytes, size_t capacity);

/* Releases owned storage and zeroes the record. The secure form zeroes the whole capacity first. */
void tav_byte_buf_clean_up(struct tav_byte_buf *buf);
void tav_byte_buf_clean_up_secure(struct tav_byte_buf *buf);
/* len = 0; with zero_contents the whole capacity is zeroed first. */
void tav_byte_buf_reset(struct tav_byte_buf *buf, bool zero_contents);
/* Zeroes the whole capacity and sets len to 0. */
void tav_byte_buf_secure_zero(struct tav_byte_buf *buf);
/* Zeroes n bytes in a way the compiler cannot drop; nothing for null or 0. */
void tav_secure_zero(void *pBuf, size_t bufsize);

/* ---- capacity ---- */

/* Makes capacity at least `requested_capacity` (exactly that when it grows; never doubles).
 * No allocator or invalid buffer: TAV_ERROR_INVALID_ARGUMENT. */
int tav_byte_buf_reserve(struct tav_byte_buf *buffer, size_t requested_capacity);
/* Reserves len + additional; overflow: TAV_ERROR_OVERFLOW_DETECTED. */
int tav_byte_buf_reserve_relative(struct tav_byte_buf *buffer, size_t additional_length);

/* ---- appends that raise (fixed capacity) ---- */

int tav_byte_buf_append(struct tav_byte_buf *to, const struct tav_byte_cursor *from);
/* Each byte b is written as lookup_table[b] (256 entries). */
int tav_byte_buf_append_with_lookup(
    struct tav_byte_buf *to, const struct tav_byte_cursor *from, const uint8_t *lookup_table);
/* Appends and re-points *from at the copy. */
int tav_byte_buf_append_and_update(struct tav_byte_buf *to, struct tav_byte_cursor *from);
/* Appends `number_of_args` buffers (addresses) in order; the first that does not fit raises
 * TAV_ERROR_DEST_COPY_TOO_SMALL, earlier ones stay appended. */
int tav_byte_buf_cat(struct tav_byte_buf *dest, size_t number_of_args, ...);

/* ---- dynamic appends (grow: max(len + n, 2 x capacity)) ---- */

int tav_byte_buf_append_dynamic(struct tav_byte_buf *to, const struct tav_byte_cursor *from);
/* As above; old storage is zeroed before release when the buffer grows. */
int tav_byte_buf_append_dynamic_secure(struct tav_byte_buf *to, const struct tav_byte_cursor *from);
int tav_byte_buf_append_byte_dynamic(struct tav_byte_buf *buffer, uint8_t value);
int tav_byte_buf_append_byte_dynamic_secure(struct tav_byte_buf *buffer, uint8_t value);
/* Appends one zero byte (counted in len). */
int tav_byte_buf_append_null_terminator(struct tav_byte_buf *buf);

/* ---- writes that answer a boolean ---- */

bool tav_byte_buf_write(struct tav_byte_buf *buf, const uint8_t *src, size_t len);
bool tav_byte_buf_write_from_whole_buffer(struct tav_byte_buf *buf, struct tav_byte_buf src);
bool tav_byte_buf_write_from_whole_cursor(struct tav_byte_buf *buf, struct tav_byte_cursor src);
bool tav_byte_buf_write_u8(struct tav_byte_buf *buf, uint8_t c);
bool tav_byte_buf_write_u8_n(struct tav_byte_buf *buf, uint8_t c, size_t count);
bool tav_byte_buf_write_be16(struct tav_byte_buf *buf, uint16_t x);
bool tav_byte_buf_write_be24(struct tav_byte_buf *buf, uint32_t x);
bool tav_byte_buf_write_be32(struct tav_byte_buf *buf, uint32_t x);
bool tav_byte_buf_write_float_be32(struct tav_byte_buf *buf, float x);
bool tav_byte_buf_write_be64(struct tav_byte_buf *buf, uint64_t x);
bool tav_byte_buf_write_float_be64(struct tav_byte_buf *buf, double x);
/* Writes as many of the cursor's bytes as fit, advances *advancing_cursor past them and returns a
 * cursor over the bytes taken. */
struct tav_byte_cursor
tav_byte_buf_write_to_capacity(struct tav_byte_buf *buf, struct tav_byte_cursor *advancing_cursor);
/* Hands out the next `len` free bytes as a separate non-owning buffer and advances buf->len. */
bool tav_byte_buf_advance(struct tav_byte_buf *buffer, struct tav_byte_buf *output, size_t len);

/* ---- buffer comparisons ---- */

bool tav_byte_buf_eq(const struct tav_byte_buf *a, const struct tav_byte_buf *b);
bool tav_byte_buf_eq_ignore_case(const struct tav_byte_buf *a, const struct tav_byte_buf *b);
bool tav_byte_buf_eq_c_str(const struct tav_byte_buf *buf, const char *c_str);
bool tav_byte_buf_eq_c_str_ignore_case(const struct tav_byte_buf *buf, const char *c_str);

/* ---- cursors ---- */

bool tav_byte_cursor_is_valid(const struct tav_byte_cursor *cursor);
struct tav_byte_cursor tav_byte_cursor_from_c_str(const char *c_str);
struct tav_byte_cursor tav_byte_cursor_from_array(const void *bytes, size_t len);
struct tav_byte_cursor tav_byte_cursor_from_buf(const struct tav_byte_buf *buf);

/* All-ones when index < bound (both below 2^63), else 0; without a branch. */
size_t tav_nospec_mask(size_t index, size_t bound);

/* Returns a cursor over the first len bytes and moves *cursor past them; when len exceeds the
 * cursor's length returns the empty cursor and leaves *cursor unchanged. */
struct tav_byte_cursor tav_byte_cursor_advance(struct tav_byte_cursor *cursor, size_t len);
struct tav_byte_cursor tav_byte_cursor_advance_nospec(struct tav_byte_cursor *cursor, size_t len);

bool tav_byte_cursor_read(struct tav_byte_cursor *cur, void *dest, size_t len);
bool tav_byte_cursor_read_and_fill_buffer(struct tav_byte_cursor *cur, struct tav_byte_buf *dest);
bool tav_byte_cursor_read_u8(struct tav_byte_cursor *cur, uint8_t *var);
bool tav_byte_cursor_read_be16(struct tav_byte_cursor *cur, uint16_t *var);
bool tav_byte_cursor_read_be24(struct tav_byte_cursor *cur, uint32_t *var);
bool tav_byte_cursor_read_be32(struct tav_byte_cursor *cur, uint32_t *var);
bool tav_byte_cursor_read_be64(struct tav_byte_cursor *cur, uint64_t *var);
bool tav_byte_cursor_read_float_be32(struct tav_byte_cursor *cur, float *var);
bool tav_byte_cursor_read_float_be64(struct tav_byte_cursor *cur, double *var);
bool tav_byte_cursor_read_hex_u8(struct tav_byte_cursor *cur, uint8_t *var);

/* Iterates the pieces between separators; *substr must start as the empty cursor {0, NULL}. */
bool tav_byte_cursor_next_split(const struct tav_byte_cursor *input_str, char split_on, struct tav_byte_cursor *substr);
/* Pushes the pieces onto a list of tav_byte_cursor; at most n splits (0: no limit). A full
 * static list gives TAV_ERROR_LIST_EXCEEDS_MAX_SIZE. */
int tav_byte_cursor_split_on_char_n(
    const struct tav_byte_cursor *input_str, char split_on, size_t n, struct tav_array_list *output);
int tav_byte_cursor_split_on_char(
    const struct tav_byte_cursor *input_str, char split_on, struct tav_array_list *output);
/* First occurrence of to_find; *first_find runs from the match to the input's end.
 * Not found: TAV_ERROR_STRING_MATCH_NOT_FOUND; empty needle: TAV_ERROR_SHORT_BUFFER. */
int tav_byte_cursor_find_exact(
    const struct tav_byte_cursor *input_str, const struct tav_byte_cursor *to_find, struct tav_byte_cursor *first_find);

struct tav_byte_cursor
tav_byte_cursor_left_trim_pred(const struct tav_byte_cursor *source, tav_byte_predicate_fn *predicate);
struct tav_byte_cursor
tav_byte_cursor_right_trim_pred(const struct tav_byte_cursor *source, tav_byte_predicate_fn *predicate);
struct tav_byte_cursor
tav_byte_cursor_trim_pred(const struct tav_byte_cursor *source, tav_byte_predicate_fn *predicate);
bool tav_byte_cursor_satisfies_pred(const struct tav_byte_cursor *source, tav_byte_predicate_fn *predicate);

bool tav_byte_cursor_eq(const struct tav_byte_cursor *a, const struct tav_byte_cursor *b);
bool tav_byte_cursor_eq_ignore_case(const struct tav_byte_cursor *a, const struct tav_byte_cursor *b);
bool tav_byte_cursor_eq_byte_buf(const struct tav_byte_cursor *a, const struct tav_byte_buf *b);
bool tav_byte_cursor_eq_byte_buf_ignore_case(const struct tav_byte_cursor *a, const struct tav_byte_buf *b);
bool tav_byte_cursor_eq_c_str(const struct tav_byte_cursor *cursor, const char *c_str);
bool tav_byte_cursor_eq_c_str_ignore_case(const struct tav_byte_cursor *cursor, const char *c_str);
bool tav_byte_cursor_starts_with(const struct tav_byte_cursor *input, const struct tav_byte_cursor *prefix);
bool tav_byte_cursor_starts_with_ignore_case(const struct tav_byte_cursor *input, const struct tav_byte_cursor *prefix);

bool tav_array_eq(const void *array_a, size_t len_a, const void *array_b, size_t len_b);
bool tav_array_eq_ignore_case(const void *array_a, size_t len_a, const void *array_b, size_t len_b);
bool tav_array_eq_c_str(const void *array, size_t array_len, const char *c_str);
bool tav_array_eq_c_str_ignore_case(const void *array, size_t array_len, const char *c_str);

int tav_byte_cursor_compare_lexical(const struct tav_byte_cursor *lhs, const struct tav_byte_cursor *rhs);
int tav_byte_cursor_compare_lookup(
    const struct tav_byte_cursor *lhs, const struct tav_byte_cursor *rhs, const uint8_t *lookup_table);

/* 256-entry tables: ASCII upper case to lower case; hex digit to value (255 otherwise). */
const uint8_t *tav_lookup_table_to_lower_get(void);
const uint8_t *tav_lookup_table_hex_to_num_get(void);

bool tav_isdigit(uint8_t ch);
bool tav_isalpha(uint8_t ch);
bool tav_isalnum(uint8_t ch);
bool tav_isxdigit(uint8_t ch);
bool tav_isspace(uint8_t ch);

/* Decimal digits only (no sign, no spaces). Empty or bad digit: TAV_ERROR_INVALID_ARGUMENT;
 * above 2^64 - 1: TAV_ERROR_OVERFLOW_DETECTED. *dst is 0 on failure. */
int tav_byte_cursor_utf8_parse_u64(struct tav_byte_cursor cursor, uint64_t *dst);
/* Hex digits of either case, no "0x"; at most 16 significant digits. */
int tav_byte_cursor_utf8_parse_u64_hex(struct tav_byte_cursor cursor, uint64_t *dst);

TAV_EXTERN_C_END

/* A cursor over a string literal (length without the NUL). */
#define tav_byte_cursor_from_literal(literal)                                                                          \
    tav_byte_cursor_from_array((const void *)("" literal ""), sizeof(literal) - 1)

#endif /* TAV_COMMON_BYTE_BUF_H */

#ifndef TAV_COMMON_STRING_H
#define TAV_COMMON_STRING_H
/*
 * Immutable counted strings. A dynamic string is one allocation holding its allocator, its
 * length and its bytes followed by a NUL (the content may itself contain NUL bytes; len is
 * authoritative). A static string is a constant record with no allocator, made with
 * TAV_STATIC_STRING_FROM_LITERAL, and is never freed. Strings never change after creation and may
 * be read from any thread.
 */
#include <tav/common/byte_buf.h>

TAV_EXTERN_C_BEGIN

struct tav_string {
    struct tav_allocator *const allocator;
    const size_t len;
    const uint8_t bytes[];
};

/* Constructors: a new dynamic string, or null with TAV_ERROR_OVERFLOW_DETECTED when the size
 * does not fit. */
struct tav_string *tav_string_new_from_c_str(struct tav_allocator *allocator, const char *c_str);
struct tav_string *tav_string_new_from_array(struct tav_allocator *allocator, const uint8_t *bytes, size_t len);
struct tav_string *tav_string_new_from_string(struct tav_allocator *allocator, const struct tav_string *str);
struct tav_string *tav_string_new_from_cursor(struct tav_allocator *allocator, const struct tav_byte_cursor *cursor);
struct tav_string *tav_string_new_from_buf(struct tav_allocator *allocator, const struct tav_byte_buf *buf);

/* Frees a dynamic string; nothing for null or a static string. */
void tav_string_destroy(struct tav_string *str);
/* Zeroes the bytes, then frees; nothing for null or a static string. */
void tav_string_destroy_secure(struct tav_string *str);

/* A static string is returned as is; a dynamic one is copied with `allocator`. */
struct tav_string *tav_string_clone_or_reuse(struct tav_allocator *allocator, const struct tav_string *str);

static inline const uint8_t *tav_string_bytes(const struct tav_string *str) {
    return str->bytes;
}
static inline const char *tav_string_c_str(const struct tav_string *str) {
    return (const char *)str->bytes;
}

struct tav_byte_cursor tav_byte_cursor_from_string(const struct tav_string *src);
/* Writes into free capacity (no growth); false when an argument is null or it does not fit. */
bool tav_byte_buf_write_from_whole_string(struct tav_byte_buf *buf, const struct tav_string *src);

int tav_string_compare(const struct tav_string *a, const struct tav_string *b);
/* qsort comparator over the addresses of two `const struct tav_string *` items. */
int tav_array_list_comparator_string(const void *a, const void *b);

bool tav_string_eq(const struct tav_string *a, const struct tav_string *b);
bool tav_string_eq_ignore_case(const struct tav_string *a, const struct tav_string *b);
bool tav_string_eq_byte_cursor(const struct tav_string *str, const struct tav_byte_cursor *cur);
bool tav_string_eq_byte_cursor_ignore_case(const struct tav_string *str, const struct tav_byte_cursor *cur);
bool tav_string_eq_byte_buf(const struct tav_string *str, const struct tav_byte_buf *buf);
bool tav_string_eq_byte_buf_ignore_case(const struct tav_string *str, const struct tav_byte_buf *buf);
bool tav_string_eq_c_str(const struct tav_string *str, const char *c_str);
bool tav_string_eq_c_str_ignore_case(const struct tav_string *str, const char *c_str);

/* Length of NUL-terminated text within the first max_read_len bytes. Null argument:
 * TAV_ERROR_INVALID_ARGUMENT; no NUL found: TAV_ERROR_C_STRING_BUFFER_NOT_NULL_TERMINATED. */
int tav_secure_strlen(const char *str, size_t max_read_len, size_t *str_len);

TAV_EXTERN_C_END

/* Declares `static const struct tav_string *name` over a literal, with no allocator. */
#define TAV_STATIC_STRING_FROM_LITERAL(name, literal)                                                                  \
    static const struct {                                                                                              \
        struct tav_allocator *const allocator;                                                                         \
        const size_t len;                                                                                              \
        const uint8_t bytes[sizeof(literal)];                                                                          \
    } name##_s = {NULL, sizeof(literal) - 1, literal};                                                                 \
    static const struct tav_string *name = (const struct tav_string *)(&name##_s)

#endif /* TAV_COMMON_STRING_H */

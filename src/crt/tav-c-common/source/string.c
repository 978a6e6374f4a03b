/* Immutable counted strings. */
#include <tav/common/string.h>

/* Layout used while building: the public record declares its fields const. */
struct s_string_writable {
    /* Null marks a static string: the destroy functions leave it alone and
       tav_string_clone_or_reuse hands it back uncopied. */
    struct tav_allocator *allocator;
    /* Counts the content only, not the zero byte that follows it. */
    size_t len;
    uint8_t bytes[];
};

/* The other constructors below end up here and differ only in where they find the pointer and
   length. The bytes are copied, so the source need not outlive the string. */
struct tav_string *tav_string_new_from_array(struct tav_allocator *allocator, const uint8_t *bytes, size_t len) {
    TAV_PRECONDITION(allocator != NULL);
    TAV_PRECONDITION(len == 0 || bytes != NULL);
    size_t size;
    /* Header, content and the closing zero byte are added with overflow checks, because a wrapped
       size would give a block smaller than what is written below. A len of 5 asks for the header
       plus 6 bytes. */
    if (__builtin_add_overflow(sizeof(struct s_string_writable), len, &size) ||
        __builtin_add_overflow(size, (size_t)1, &size)) {
        tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        return NULL;
    }
    struct s_string_writable *str = tav_mem_acquire(allocator, size);
    str->allocator = allocator;
    str->len = len;
    /* bytes may be null when len is 0, and memcpy must not be given a null pointer even for zero
       bytes. */
    if (len > 0) {
        memcpy(str->bytes, bytes, len);
    }
    /* Lets the content be read as a C string, although it may itself contain zero bytes, in which
       case only len tells the true end. */
    str->bytes[len] = 0;
    return (struct tav_string *)str;
}

struct tav_string *tav_string_new_from_c_str(struct tav_allocator *allocator, const char *c_str) {
    TAV_PRECONDITION(c_str != NULL);
    return tav_string_new_from_array(allocator, (const uint8_t *)c_str, strlen(c_str));
}

struct tav_string *tav_string_new_from_string(struct tav_allocator *allocator, const struct tav_string *str) {
    TAV_PRECONDITION(str != NULL);
    /* Copies by len rather than by strlen, so zero bytes inside the content survive. */
    return tav_string_new_from_array(allocator, str->bytes, str->len);
}

struct tav_string *tav_string_new_from_cursor(struct tav_allocator *allocator, const struct tav_byte_cursor *cursor) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(cursor));
    return tav_string_new_from_array(allocator, cursor->ptr, cursor->len);
}

struct tav_string *tav_string_new_from_buf(struct tav_allocator *allocator, const struct tav_byte_buf *buf) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(buf));
    return tav_string_new_from_array(allocator, buf->buffer, buf->len);
}

void tav_string_destroy(struct tav_string *str) {
    if (str && str->allocator) {
        tav_mem_release(str->allocator, str);
    }
}

void tav_string_destroy_secure(struct tav_string *str) {
    /* A static string lives in read-only storage: zeroing it would fault, and it is never freed. */
    if (!str || !str->allocator) {
        return;
    }
    /* The wipe has to come before the release, while the block and its len are still owned. A
       plain memset could be dropped by the compiler as a write to memory about to be freed. */
    tav_secure_zero((void *)str->bytes, str->len);
    tav_mem_release(str->allocator, str);
}

/* A static string comes back as the same pointer and needs no allocator. The caller may pass
   either kind of result to the destroy functions, since they ignore static strings. */
struct tav_string *tav_string_clone_or_reuse(struct tav_allocator *allocator, const struct tav_string *str) {
    TAV_PRECONDITION(str != NULL);
    if (str->allocator == NULL) {
        return (struct tav_string *)str;
    }
    return tav_string_new_from_string(allocator, str);
}

struct tav_byte_cursor tav_byte_cursor_from_string(const struct tav_string *src) {
    return tav_byte_cursor_from_array(src->bytes, src->len);
}

bool tav_byte_buf_write_from_whole_string(struct tav_byte_buf *buf, const struct tav_string *src) {
    if (buf == NULL || src == NULL) {
        return false;
    }
    return tav_byte_buf_write(buf, src->bytes, src->len);
}

/* Gives a total order for sorting: null comes before any string, then bytes decide, then length.
   For "ab" and "abc" the 2 common bytes match and 2 < 3 gives -1. Only the sign of the result has
   meaning, as memcmp may return any magnitude. */
int tav_string_compare(const struct tav_string *a, const struct tav_string *b) {
    if (a == b) {
        return 0;
    }
    if (a == NULL) {
        return -1;
    }
    if (b == NULL) {
        return 1;
    }
    size_t common = a->len < b->len ? a->len : b->len;
    if (common > 0) {
        int result = memcmp(a->bytes, b->bytes, common);
        if (result != 0) {
            return result;
        }
    }
    if (a->len == b->len) {
        return 0;
    }
    return a->len < b->len ? -1 : 1;
}

int tav_array_list_comparator_string(const void *a, const void *b) {
    if (a == b) {
        return 0;
    }
    if (a == NULL) {
        return -1;
    }
    if (b == NULL) {
        return 1;
    }
    /* The arguments point at list elements, and the elements are themselves string pointers, hence
       the extra dereference. */
    const struct tav_string *str_a = *(const struct tav_string *const *)a;
    const struct tav_string *str_b = *(const struct tav_string *const *)b;
    return tav_string_compare(str_a, str_b);
}

/* Compares a string with bytes from another record: two absent records are equal, one absent is not. */
static bool
s_string_eq_array(const struct tav_string *str, bool other_present, const void *bytes, size_t len, bool ignore_case) {
    /* Presence is passed apart from bytes because an empty cursor or buffer may hold a null
       pointer and still be a present record. */
    if (str == NULL || !other_present) {
        return str == NULL && !other_present;
    }
    if (ignore_case) {
        return tav_array_eq_ignore_case(str->bytes, str->len, bytes, len);
    }
    return tav_array_eq(str->bytes, str->len, bytes, len);
}

bool tav_string_eq(const struct tav_string *a, const struct tav_string *b) {
    /* Identity also settles the case of two nulls; the conditionals keep a null b from being
       dereferenced. */
    return a == b || s_string_eq_array(a, b != NULL, b ? b->bytes : NULL, b ? b->len : 0, false);
}

bool tav_string_eq_ignore_case(const struct tav_string *a, const struct tav_string *b) {
    return a == b || s_string_eq_array(a, b != NULL, b ? b->bytes : NULL, b ? b->len : 0, true);
}

bool tav_string_eq_byte_cursor(const struct tav_string *str, const struct tav_byte_cursor *cur) {
    return s_string_eq_array(str, cur != NULL, cur ? cur->ptr : NULL, cur ? cur->len : 0, false);
}

bool tav_string_eq_byte_cursor_ignore_case(const struct tav_string *str, const struct tav_byte_cursor *cur) {
    return s_string_eq_array(str, cur != NULL, cur ? cur->ptr : NULL, cur ? cur->len : 0, true);
}

bool tav_string_eq_byte_buf(const struct tav_string *str, const struct tav_byte_buf *buf) {
    return s_string_eq_array(str, buf != NULL, buf ? buf->buffer : NULL, buf ? buf->len : 0, false);
}

bool tav_string_eq_byte_buf_ignore_case(const struct tav_string *str, const struct tav_byte_buf *buf) {
    return s_string_eq_array(str, buf != NULL, buf ? buf->buffer : NULL, buf ? buf->len : 0, true);
}

bool tav_string_eq_c_str(const struct tav_string *str, const char *c_str) {
    if (str == NULL || c_str == NULL) {
        return str == NULL && c_str == NULL;
    }
    return tav_array_eq_c_str(str->bytes, str->len, c_str);
}

bool tav_string_eq_c_str_ignore_case(const struct tav_string *str, const char *c_str) {
    if (str == NULL || c_str == NULL) {
        return str == NULL && c_str == NULL;
    }
    return tav_array_eq_c_str_ignore_case(str->bytes, str->len, c_str);
}

/* Reads at most max_read_len bytes, and the zero byte must be among them: "abc" gives 3 with a
   limit of 4 but fails with a limit of 3. On failure str_len is left unwritten. */
int tav_secure_strlen(const char *str, size_t max_read_len, size_t *str_len) {
    if (str == NULL || str_len == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    const char *nul = memchr(str, 0, max_read_len);
    if (nul == NULL) {
        return tav_raise_error(TAV_ERROR_C_STRING_BUFFER_NOT_NULL_TERMINATED);
    }
    *str_len = (size_t)(nul - str);
    return TAV_OP_SUCCESS;
}

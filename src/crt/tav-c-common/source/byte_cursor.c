/* Byte cursors: reading, splitting, searching, trimming, comparisons, tables and number parsing. */
#include <tav/common/byte_buf.h>

#include <tav/common/array_list.h>

#define S_SIZE_BITS_LIMIT ((size_t)1 << 63)

bool tav_byte_cursor_is_valid(const struct tav_byte_cursor *cursor) {
    return cursor && (cursor->len == 0 || cursor->ptr != NULL);
}

struct tav_byte_cursor tav_byte_cursor_from_c_str(const char *c_str) {
    struct tav_byte_cursor cursor = {
        .len = c_str ? strlen(c_str) : 0,
        .ptr = (uint8_t *)c_str,
    };
    return cursor;
}

struct tav_byte_cursor tav_byte_cursor_from_array(const void *bytes, size_t len) {
    struct tav_byte_cursor cursor = {.len = len, .ptr = (uint8_t *)bytes};
    return cursor;
}

struct tav_byte_cursor tav_byte_cursor_from_buf(const struct tav_byte_buf *buf) {
    struct tav_byte_cursor cursor = {.len = buf->len, .ptr = buf->buffer};
    return cursor;
}

size_t tav_nospec_mask(size_t index, size_t bound) {
    /* Both below 2^63: (index - bound) has its top bit set exactly when index < bound. The
     * other two terms clear the mask when either value has its top bit set. */
    size_t negative_mask = index | bound;
    size_t difference = index - bound;
    size_t combined = ~negative_mask & difference;
    /* Arithmetic shift of the top bit across the word, without a branch. */
    return (size_t)((int64_t)combined >> 63);
}

struct tav_byte_cursor tav_byte_cursor_advance(struct tav_byte_cursor *cursor, size_t len) {
    struct tav_byte_cursor result = {0, NULL};
    if (cursor->len >= S_SIZE_BITS_LIMIT || len >= S_SIZE_BITS_LIMIT || len > cursor->len) {
        return result;
    }
    result.ptr = cursor->ptr;
    result.len = len;
    cursor->ptr = cursor->ptr ? cursor->ptr + len : NULL;
    cursor->len -= len;
    return result;
}

struct tav_byte_cursor tav_byte_cursor_advance_nospec(struct tav_byte_cursor *cursor, size_t len) {
    struct tav_byte_cursor result = {0, NULL};
    if (len <= cursor->len && len < S_SIZE_BITS_LIMIT && cursor->len < S_SIZE_BITS_LIMIT) {
        /* The mask is all ones here unless the branch above was speculated past: then len and
         * the pointers collapse to zero so no out-of-bounds address is formed. */
        size_t mask = tav_nospec_mask(len, cursor->len + 1);
        len &= mask;
        uintptr_t base = (uintptr_t)cursor->ptr & mask;
        result.ptr = cursor->ptr ? (uint8_t *)base : NULL;
        result.len = len;
        cursor->ptr = cursor->ptr ? (uint8_t *)(base + len) : NULL;
        cursor->len -= len;
    }
    return result;
}

bool tav_byte_cursor_read(struct tav_byte_cursor *cur, void *dest, size_t len) {
    if (len == 0) {
        return true;
    }
    struct tav_byte_cursor slice = tav_byte_cursor_advance_nospec(cur, len);
    if (slice.ptr == NULL) {
        return false;
    }
    memcpy(dest, slice.ptr, len);
    return true;
}

bool tav_byte_cursor_read_and_fill_buffer(struct tav_byte_cursor *cur, struct tav_byte_buf *dest) {
    if (dest->capacity == 0) {
        dest->len = 0;
        return true;
    }
    if (tav_byte_cursor_read(cur, dest->buffer, dest->capacity)) {
        dest->len = dest->capacity;
        return true;
    }
    return false;
}

bool tav_byte_cursor_read_u8(struct tav_byte_cursor *cur, uint8_t *var) {
    return tav_byte_cursor_read(cur, var, 1);
}

static bool s_read_be(struct tav_byte_cursor *cur, size_t n, uint64_t *out) {
    uint8_t bytes[8];
    if (!tav_byte_cursor_read(cur, bytes, n)) {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        value = (value << 8) | bytes[i];
    }
    *out = value;
    return true;
}

bool tav_byte_cursor_read_be16(struct tav_byte_cursor *cur, uint16_t *var) {
    uint64_t value;
    if (!s_read_be(cur, 2, &value)) {
        return false;
    }
    *var = (uint16_t)value;
    return true;
}

bool tav_byte_cursor_read_be24(struct tav_byte_cursor *cur, uint32_t *var) {
    uint64_t value;
    if (!s_read_be(cur, 3, &value)) {
        return false;
    }
    *var = (uint32_t)value;
    return true;
}

bool tav_byte_cursor_read_be32(struct tav_byte_cursor *cur, uint32_t *var) {
    uint64_t value;
    if (!s_read_be(cur, 4, &value)) {
        return false;
    }
    *var = (uint32_t)value;
    return true;
}

bool tav_byte_cursor_read_be64(struct tav_byte_cursor *cur, uint64_t *var) {
    return s_read_be(cur, 8, var);
}

bool tav_byte_cursor_read_float_be32(struct tav_byte_cursor *cur, float *var) {
    uint32_t bits;
    if (!tav_byte_cursor_read_be32(cur, &bits)) {
        return false;
    }
    memcpy(var, &bits, sizeof(bits));
    return true;
}

bool tav_byte_cursor_read_float_be64(struct tav_byte_cursor *cur, double *var) {
    uint64_t bits;
    if (!tav_byte_cursor_read_be64(cur, &bits)) {
        return false;
    }
    memcpy(var, &bits, sizeof(bits));
    return true;
}

bool tav_byte_cursor_read_hex_u8(struct tav_byte_cursor *cur, uint8_t *var) {
    if (cur->len < 2 || cur->len >= S_SIZE_BITS_LIMIT) {
        return false;
    }
    const uint8_t *table = tav_lookup_table_hex_to_num_get();
    uint8_t hi = table[cur->ptr[0]];
    uint8_t lo = table[cur->ptr[1]];
    if (hi == 255 || lo == 255) {
        return false;
    }
    *var = (uint8_t)(hi * 16 + lo);
    tav_byte_cursor_advance(cur, 2);
    return true;
}

/* ---- split and search ---- */

static const uint8_t s_empty_text[1] = {0};

bool tav_byte_cursor_next_split(
    const struct tav_byte_cursor *input_str, char split_on, struct tav_byte_cursor *substr) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(input_str));
    TAV_PRECONDITION(substr != NULL);

    if (input_str->ptr == NULL) {
        if (substr->ptr == NULL) {
            substr->ptr = (uint8_t *)s_empty_text;
            substr->len = 0;
            return true;
        }
        substr->ptr = NULL;
        substr->len = 0;
        return false;
    }

    const uint8_t *input_end = input_str->ptr + input_str->len;
    const uint8_t *start;
    if (substr->ptr == NULL) {
        start = input_str->ptr;
    } else {
        /* Computed as an offset so that no pointer beyond the input is formed. */
        if (substr->ptr < input_str->ptr || substr->ptr > input_end ||
            substr->len > (size_t)(input_end - substr->ptr) || (size_t)(input_end - substr->ptr) - substr->len < 1) {
            substr->ptr = NULL;
            substr->len = 0;
            return false;
        }
        start = substr->ptr + substr->len + 1;
    }

    size_t remaining = (size_t)(input_end - start);
    const uint8_t *found = remaining ? memchr(start, (uint8_t)split_on, remaining) : NULL;
    substr->ptr = (uint8_t *)start;
    substr->len = found ? (size_t)(found - start) : remaining;
    return true;
}

int tav_byte_cursor_split_on_char_n(
    const struct tav_byte_cursor *input_str, char split_on, size_t n, struct tav_array_list *output) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(input_str));
    TAV_PRECONDITION(output != NULL);
    TAV_PRECONDITION(output->item_size >= sizeof(struct tav_byte_cursor));

    size_t split_count = 0;
    struct tav_byte_cursor piece = {0, NULL};
    while (tav_byte_cursor_next_split(input_str, split_on, &piece)) {
        if (n != 0 && split_count == n && input_str->ptr != NULL) {
            piece.len = (size_t)(input_str->ptr + input_str->len - piece.ptr);
        }
        if (tav_array_list_push_back(output, &piece)) {
            if (tav_last_error() == TAV_ERROR_INVALID_INDEX) {
                tav_raise_error(TAV_ERROR_LIST_EXCEEDS_MAX_SIZE);
            }
            return TAV_OP_ERR;
        }
        if (n != 0 && split_count == n) {
            break;
        }
        ++split_count;
    }
    return TAV_OP_SUCCESS;
}

int tav_byte_cursor_split_on_char(
    const struct tav_byte_cursor *input_str, char split_on, struct tav_array_list *output) {
    return tav_byte_cursor_split_on_char_n(input_str, split_on, 0, output);
}

int tav_byte_cursor_find_exact(
    const struct tav_byte_cursor *input_str,
    const struct tav_byte_cursor *to_find,
    struct tav_byte_cursor *first_find) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(input_str));
    TAV_PRECONDITION(tav_byte_cursor_is_valid(to_find));
    TAV_PRECONDITION(first_find != NULL);

    if (to_find->len > input_str->len || input_str->len >= S_SIZE_BITS_LIMIT) {
        return tav_raise_error(TAV_ERROR_STRING_MATCH_NOT_FOUND);
    }
    if (to_find->len < 1) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }

    struct tav_byte_cursor working = *input_str;
    while (working.len) {
        size_t skip = 0;
        while (skip < working.len && working.ptr[skip] != to_find->ptr[0]) {
            ++skip;
        }
        if (skip == working.len) {
            return tav_raise_error(TAV_ERROR_STRING_MATCH_NOT_FOUND);
        }
        tav_byte_cursor_advance(&working, skip);
        if (working.len < to_find->len) {
            return tav_raise_error(TAV_ERROR_STRING_MATCH_NOT_FOUND);
        }
        if (memcmp(working.ptr, to_find->ptr, to_find->len) == 0) {
            *first_find = working;
            return TAV_OP_SUCCESS;
        }
        tav_byte_cursor_advance(&working, 1);
    }
    return tav_raise_error(TAV_ERROR_STRING_MATCH_NOT_FOUND);
}

/* ---- trimming ---- */

struct tav_byte_cursor
tav_byte_cursor_left_trim_pred(const struct tav_byte_cursor *source, tav_byte_predicate_fn *predicate) {
    struct tav_byte_cursor trimmed = *source;
    while (trimmed.len > 0 && predicate(*trimmed.ptr)) {
        --trimmed.len;
        ++trimmed.ptr;
    }
    return trimmed;
}

struct tav_byte_cursor
tav_byte_cursor_right_trim_pred(const struct tav_byte_cursor *source, tav_byte_predicate_fn *predicate) {
    struct tav_byte_cursor trimmed = *source;
    while (trimmed.len > 0 && predicate(trimmed.ptr[trimmed.len - 1])) {
        --trimmed.len;
    }
    return trimmed;
}

struct tav_byte_cursor
tav_byte_cursor_trim_pred(const struct tav_byte_cursor *source, tav_byte_predicate_fn *predicate) {
    struct tav_byte_cursor left = tav_byte_cursor_left_trim_pred(source, predicate);
    return tav_byte_cursor_right_trim_pred(&left, predicate);
}

bool tav_byte_cursor_satisfies_pred(const struct tav_byte_cursor *source, tav_byte_predicate_fn *predicate) {
    struct tav_byte_cursor trimmed = tav_byte_cursor_left_trim_pred(source, predicate);
    return trimmed.len == 0;
}

/* ---- tables ---- */

static const uint8_t s_tolower_table[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,
    22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,
    44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  'a',
    'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w',
    'x', 'y', 'z', 91,  92,  93,  94,  95,  96,  'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
    'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', 123, 124, 125, 126, 127, 128, 129, 130, 131,
    132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153,
    154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,
    176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194, 195, 196, 197,
    198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219,
    220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240, 241,
    242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255,
};

static const uint8_t s_hex_to_num_table[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0x00 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0x10 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0x20 */
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   255, 255, 255, 255, 255, 255, /* 0x30 */
    255, 10,  11,  12,  13,  14,  15,  255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0x40 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0x50 */
    255, 10,  11,  12,  13,  14,  15,  255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0x60 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0x70 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0x80 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0x90 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0xA0 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0xB0 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0xC0 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0xD0 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0xE0 */
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, /* 0xF0 */
};

const uint8_t *tav_lookup_table_to_lower_get(void) {
    return s_tolower_table;
}

const uint8_t *tav_lookup_table_hex_to_num_get(void) {
    return s_hex_to_num_table;
}

bool tav_isdigit(uint8_t ch) {
    return ch >= '0' && ch <= '9';
}

bool tav_isalpha(uint8_t ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool tav_isalnum(uint8_t ch) {
    return tav_isalpha(ch) || tav_isdigit(ch);
}

bool tav_isxdigit(uint8_t ch) {
    return tav_isdigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

bool tav_isspace(uint8_t ch) {
    return ch == ' ' || (ch >= 9 && ch <= 13);
}

/* ---- equality and order ---- */

bool tav_array_eq(const void *array_a, size_t len_a, const void *array_b, size_t len_b) {
    if (len_a != len_b) {
        return false;
    }
    if (len_a == 0) {
        return true;
    }
    return memcmp(array_a, array_b, len_a) == 0;
}

bool tav_array_eq_ignore_case(const void *array_a, size_t len_a, const void *array_b, size_t len_b) {
    if (len_a != len_b) {
        return false;
    }
    const uint8_t *a = array_a;
    const uint8_t *b = array_b;
    for (size_t i = 0; i < len_a; ++i) {
        if (s_tolower_table[a[i]] != s_tolower_table[b[i]]) {
            return false;
        }
    }
    return true;
}

bool tav_array_eq_c_str(const void *array, size_t array_len, const char *c_str) {
    const uint8_t *bytes = array;
    const uint8_t *text = (const uint8_t *)c_str;
    for (size_t i = 0; i < array_len; ++i) {
        if (text[i] == 0 || text[i] != bytes[i]) {
            return false;
        }
    }
    return text[array_len] == 0;
}

bool tav_array_eq_c_str_ignore_case(const void *array, size_t array_len, const char *c_str) {
    const uint8_t *bytes = array;
    const uint8_t *text = (const uint8_t *)c_str;
    for (size_t i = 0; i < array_len; ++i) {
        if (text[i] == 0 || s_tolower_table[text[i]] != s_tolower_table[bytes[i]]) {
            return false;
        }
    }
    return text[array_len] == 0;
}

bool tav_byte_cursor_eq(const struct tav_byte_cursor *a, const struct tav_byte_cursor *b) {
    return tav_array_eq(a->ptr, a->len, b->ptr, b->len);
}

bool tav_byte_cursor_eq_ignore_case(const struct tav_byte_cursor *a, const struct tav_byte_cursor *b) {
    return tav_array_eq_ignore_case(a->ptr, a->len, b->ptr, b->len);
}

bool tav_byte_cursor_eq_byte_buf(const struct tav_byte_cursor *a, const struct tav_byte_buf *b) {
    return tav_array_eq(a->ptr, a->len, b->buffer, b->len);
}

bool tav_byte_cursor_eq_byte_buf_ignore_case(const struct tav_byte_cursor *a, const struct tav_byte_buf *b) {
    return tav_array_eq_ignore_case(a->ptr, a->len, b->buffer, b->len);
}

bool tav_byte_cursor_eq_c_str(const struct tav_byte_cursor *cursor, const char *c_str) {
    return tav_array_eq_c_str(cursor->ptr, cursor->len, c_str);
}

bool tav_byte_cursor_eq_c_str_ignore_case(const struct tav_byte_cursor *cursor, const char *c_str) {
    return tav_array_eq_c_str_ignore_case(cursor->ptr, cursor->len, c_str);
}

bool tav_byte_buf_eq(const struct tav_byte_buf *a, const struct tav_byte_buf *b) {
    return tav_array_eq(a->buffer, a->len, b->buffer, b->len);
}

bool tav_byte_buf_eq_ignore_case(const struct tav_byte_buf *a, const struct tav_byte_buf *b) {
    return tav_array_eq_ignore_case(a->buffer, a->len, b->buffer, b->len);
}

bool tav_byte_buf_eq_c_str(const struct tav_byte_buf *buf, const char *c_str) {
    return tav_array_eq_c_str(buf->buffer, buf->len, c_str);
}

bool tav_byte_buf_eq_c_str_ignore_case(const struct tav_byte_buf *buf, const char *c_str) {
    return tav_array_eq_c_str_ignore_case(buf->buffer, buf->len, c_str);
}

bool tav_byte_cursor_starts_with(const struct tav_byte_cursor *input, const struct tav_byte_cursor *prefix) {
    if (input->len < prefix->len) {
        return false;
    }
    return tav_array_eq(input->ptr, prefix->len, prefix->ptr, prefix->len);
}

bool tav_byte_cursor_starts_with_ignore_case(
    const struct tav_byte_cursor *input, const struct tav_byte_cursor *prefix) {
    if (input->len < prefix->len) {
        return false;
    }
    return tav_array_eq_ignore_case(input->ptr, prefix->len, prefix->ptr, prefix->len);
}

int tav_byte_cursor_compare_lexical(const struct tav_byte_cursor *lhs, const struct tav_byte_cursor *rhs) {
    size_t common = lhs->len < rhs->len ? lhs->len : rhs->len;
    if (common > 0) {
        int result = memcmp(lhs->ptr, rhs->ptr, common);
        if (result != 0) {
            return result;
        }
    }
    if (lhs->len == rhs->len) {
        return 0;
    }
    return lhs->len < rhs->len ? -1 : 1;
}

int tav_byte_cursor_compare_lookup(
    const struct tav_byte_cursor *lhs, const struct tav_byte_cursor *rhs, const uint8_t *lookup_table) {
    if (lhs->len == 0) {
        return rhs->len == 0 ? 0 : -1;
    }
    if (rhs->len == 0) {
        return 1;
    }
    size_t common = lhs->len < rhs->len ? lhs->len : rhs->len;
    for (size_t i = 0; i < common; ++i) {
        uint8_t a = lookup_table[lhs->ptr[i]];
        uint8_t b = lookup_table[rhs->ptr[i]];
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (lhs->len == rhs->len) {
        return 0;
    }
    return lhs->len < rhs->len ? -1 : 1;
}

/* ---- numbers ---- */

int tav_byte_cursor_utf8_parse_u64(struct tav_byte_cursor cursor, uint64_t *dst) {
    *dst = 0;
    if (cursor.len == 0) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    uint64_t value = 0;
    for (size_t i = 0; i < cursor.len; ++i) {
        uint8_t digit = s_hex_to_num_table[cursor.ptr[i]];
        if (digit >= 10) {
            return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        }
        if (__builtin_mul_overflow(value, (uint64_t)10, &value) || __builtin_add_overflow(value, digit, &value)) {
            return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        }
    }
    *dst = value;
    return TAV_OP_SUCCESS;
}

int tav_byte_cursor_utf8_parse_u64_hex(struct tav_byte_cursor cursor, uint64_t *dst) {
    *dst = 0;
    if (cursor.len == 0) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    uint64_t value = 0;
    for (size_t i = 0; i < cursor.len; ++i) {
        uint8_t digit = s_hex_to_num_table[cursor.ptr[i]];
        if (digit >= 16) {
            return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        }
        if (value > 0x0FFFFFFFFFFFFFFFull) {
            return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        }
        value = value * 16 + digit;
    }
    *dst = value;
    return TAV_OP_SUCCESS;
}

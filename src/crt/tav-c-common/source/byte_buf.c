/* Byte buffers: creation, growth, appends and the boolean write family. */
#include <tav/common/byte_buf.h>

#include <stdarg.h>

#define S_SIZE_BITS_LIMIT ((size_t)1 << 63)

bool tav_byte_buf_is_valid(const struct tav_byte_buf *buf) {
    if (!buf) {
        return false;
    }
    if (buf->capacity == 0) {
        return buf->len == 0 && buf->buffer == NULL;
    }
    return buf->len <= buf->capacity && buf->buffer != NULL;
}

int tav_byte_buf_init(struct tav_byte_buf *buf, struct tav_allocator *allocator, size_t capacity) {
    TAV_PRECONDITION(buf != NULL);
    TAV_PRECONDITION(allocator != NULL);
    buf->buffer = capacity > 0 ? tav_mem_acquire(allocator, capacity) : NULL;
    buf->len = 0;
    buf->capacity = capacity;
    buf->allocator = allocator;
    return TAV_OP_SUCCESS;
}

int tav_byte_buf_init_copy(struct tav_byte_buf *dest, struct tav_allocator *allocator, const struct tav_byte_buf *src) {
    TAV_PRECONDITION(dest != NULL);
    TAV_PRECONDITION(allocator != NULL);
    if (!tav_byte_buf_is_valid(src)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (src->buffer == NULL) {
        tav_byte_buf_init(dest, allocator, 0);
        return TAV_OP_SUCCESS;
    }
    dest->buffer = tav_mem_acquire(allocator, src->capacity);
    dest->capacity = src->capacity;
    dest->len = src->len;
    dest->allocator = allocator;
    if (src->len > 0) {
        memcpy(dest->buffer, src->buffer, src->len);
    }
    return TAV_OP_SUCCESS;
}

int tav_byte_buf_init_copy_from_cursor(
    struct tav_byte_buf *dest, struct tav_allocator *allocator, struct tav_byte_cursor src) {
    TAV_PRECONDITION(dest != NULL);
    TAV_PRECONDITION(allocator != NULL);
    if (!tav_byte_cursor_is_valid(&src)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    tav_byte_buf_init(dest, allocator, src.len);
    if (src.len > 0) {
        memcpy(dest->buffer, src.ptr, src.len);
        dest->len = src.len;
    }
    return TAV_OP_SUCCESS;
}

int tav_byte_buf_init_cache_and_update_cursors(struct tav_byte_buf *dest, struct tav_allocator *allocator, ...) {
    TAV_PRECONDITION(dest != NULL);
    TAV_PRECONDITION(allocator != NULL);
    memset(dest, 0, sizeof(*dest));

    size_t total = 0;
    va_list args;
    va_start(args, allocator);
    struct tav_byte_cursor *cursor;
    while ((cursor = va_arg(args, struct tav_byte_cursor *)) != NULL) {
        if (__builtin_add_overflow(total, cursor->len, &total)) {
            va_end(args);
            return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        }
    }
    va_end(args);

    tav_byte_buf_init(dest, allocator, total);

    va_start(args, allocator);
    while ((cursor = va_arg(args, struct tav_byte_cursor *)) != NULL) {
        tav_byte_buf_append_and_update(dest, cursor);
    }
    va_end(args);
    return TAV_OP_SUCCESS;
}

struct tav_byte_buf tav_byte_buf_from_c_str(const char *c_str) {
    size_t len = c_str ? strlen(c_str) : 0;
    struct tav_byte_buf buf = {
        .len = len,
        .buffer = len > 0 ? (uint8_t *)c_str : NULL,
        .capacity = len,
        .allocator = NULL,
    };
    return buf;
}

struct tav_byte_buf tav_byte_buf_from_array(const void *bytes, size_t len) {
    struct tav_byte_buf buf = {
        .len = len,
        .buffer = len > 0 ? (uint8_t *)bytes : NULL,
        .capacity = len,
        .allocator = NULL,
    };
    return buf;
}

struct tav_byte_buf tav_byte_buf_from_empty_array(void *bytes, size_t capacity) {
    struct tav_byte_buf buf = {
        .len = 0,
        .buffer = capacity > 0 ? (uint8_t *)bytes : NULL,
        .capacity = capacity,
        .allocator = NULL,
    };
    return buf;
}

void tav_byte_buf_clean_up(struct tav_byte_buf *buf) {
    TAV_PRECONDITION(buf != NULL);
    if (buf->allocator && buf->buffer) {
        tav_mem_release(buf->allocator, buf->buffer);
    }
    buf->allocator = NULL;
    buf->buffer = NULL;
    buf->len = 0;
    buf->capacity = 0;
}

void tav_byte_buf_clean_up_secure(struct tav_byte_buf *buf) {
    TAV_PRECONDITION(buf != NULL);
    tav_secure_zero(buf->buffer, buf->capacity);
    tav_byte_buf_clean_up(buf);
}

void tav_byte_buf_reset(struct tav_byte_buf *buf, bool zero_contents) {
    TAV_PRECONDITION(buf != NULL);
    if (zero_contents) {
        tav_secure_zero(buf->buffer, buf->capacity);
    }
    buf->len = 0;
}

void tav_byte_buf_secure_zero(struct tav_byte_buf *buf) {
    TAV_PRECONDITION(buf != NULL);
    tav_secure_zero(buf->buffer, buf->capacity);
    buf->len = 0;
}

void tav_secure_zero(void *pBuf, size_t bufsize) {
    if (pBuf == NULL || bufsize == 0) {
        return;
    }
    memset(pBuf, 0, bufsize);
    /* The barrier tells the compiler the zeroed memory is observed, so the store stays. */
    __asm__ __volatile__("" : : "r"(pBuf) : "memory");
}

int tav_byte_buf_reserve(struct tav_byte_buf *buffer, size_t requested_capacity) {
    if (!buffer || !buffer->allocator || !tav_byte_buf_is_valid(buffer)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (buffer->capacity >= requested_capacity) {
        return TAV_OP_SUCCESS;
    }
    if (buffer->buffer == NULL && buffer->capacity == 0) {
        buffer->buffer = tav_mem_acquire(buffer->allocator, requested_capacity);
        buffer->capacity = requested_capacity;
        buffer->len = 0;
        return TAV_OP_SUCCESS;
    }
    void *storage = buffer->buffer;
    tav_mem_realloc(buffer->allocator, &storage, buffer->capacity, requested_capacity);
    buffer->buffer = storage;
    buffer->capacity = requested_capacity;
    return TAV_OP_SUCCESS;
}

int tav_byte_buf_reserve_relative(struct tav_byte_buf *buffer, size_t additional_length) {
    if (!buffer || !buffer->allocator || !tav_byte_buf_is_valid(buffer)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    size_t requested;
    if (__builtin_add_overflow(buffer->len, additional_length, &requested)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    return tav_byte_buf_reserve(buffer, requested);
}

int tav_byte_buf_append(struct tav_byte_buf *to, const struct tav_byte_cursor *from) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(to));
    TAV_PRECONDITION(tav_byte_cursor_is_valid(from));
    if (to->capacity - to->len < from->len) {
        return tav_raise_error(TAV_ERROR_DEST_COPY_TOO_SMALL);
    }
    if (from->len > 0) {
        memmove(to->buffer + to->len, from->ptr, from->len);
        to->len += from->len;
    }
    return TAV_OP_SUCCESS;
}

int tav_byte_buf_append_with_lookup(
    struct tav_byte_buf *to, const struct tav_byte_cursor *from, const uint8_t *lookup_table) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(to));
    TAV_PRECONDITION(tav_byte_cursor_is_valid(from));
    TAV_PRECONDITION(lookup_table != NULL);
    if (to->capacity - to->len < from->len) {
        return tav_raise_error(TAV_ERROR_DEST_COPY_TOO_SMALL);
    }
    for (size_t i = 0; i < from->len; ++i) {
        to->buffer[to->len + i] = lookup_table[from->ptr[i]];
    }
    to->len += from->len;
    return TAV_OP_SUCCESS;
}

int tav_byte_buf_append_and_update(struct tav_byte_buf *to, struct tav_byte_cursor *from) {
    TAV_PRECONDITION(from != NULL);
    size_t offset = to->len;
    if (tav_byte_buf_append(to, from)) {
        return TAV_OP_ERR;
    }
    from->ptr = to->buffer ? to->buffer + offset : NULL;
    return TAV_OP_SUCCESS;
}

int tav_byte_buf_cat(struct tav_byte_buf *dest, size_t number_of_args, ...) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(dest));
    va_list args;
    va_start(args, number_of_args);
    for (size_t i = 0; i < number_of_args; ++i) {
        struct tav_byte_buf *buffer = va_arg(args, struct tav_byte_buf *);
        struct tav_byte_cursor cursor = tav_byte_cursor_from_buf(buffer);
        if (tav_byte_buf_append(dest, &cursor)) {
            va_end(args);
            return TAV_OP_ERR;
        }
    }
    va_end(args);
    return TAV_OP_SUCCESS;
}

static int s_append_dynamic(struct tav_byte_buf *to, const struct tav_byte_cursor *from, bool clear_released_memory) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(from));
    if (to == NULL || to->allocator == NULL || !tav_byte_buf_is_valid(to)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (to->capacity - to->len >= from->len) {
        if (from->len > 0) {
            memmove(to->buffer + to->len, from->ptr, from->len);
            to->len += from->len;
        }
        return TAV_OP_SUCCESS;
    }

    size_t missing_capacity = from->len - (to->capacity - to->len);
    size_t required_capacity;
    if (__builtin_add_overflow(to->capacity, missing_capacity, &required_capacity)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    size_t doubled = to->capacity > SIZE_MAX / 2 ? SIZE_MAX : to->capacity * 2;
    size_t new_capacity = doubled > required_capacity ? doubled : required_capacity;

    uint8_t *new_buffer = tav_mem_acquire(to->allocator, new_capacity);
    if (to->len > 0) {
        memcpy(new_buffer, to->buffer, to->len);
    }
    memcpy(new_buffer + to->len, from->ptr, from->len);

    if (clear_released_memory) {
        tav_secure_zero(to->buffer, to->capacity);
    }
    tav_mem_release(to->allocator, to->buffer);

    to->buffer = new_buffer;
    to->capacity = new_capacity;
    to->len += from->len;
    return TAV_OP_SUCCESS;
}

int tav_byte_buf_append_dynamic(struct tav_byte_buf *to, const struct tav_byte_cursor *from) {
    return s_append_dynamic(to, from, false);
}

int tav_byte_buf_append_dynamic_secure(struct tav_byte_buf *to, const struct tav_byte_cursor *from) {
    return s_append_dynamic(to, from, true);
}

int tav_byte_buf_append_byte_dynamic(struct tav_byte_buf *buffer, uint8_t value) {
    struct tav_byte_cursor cursor = {.len = 1, .ptr = &value};
    return s_append_dynamic(buffer, &cursor, false);
}

int tav_byte_buf_append_byte_dynamic_secure(struct tav_byte_buf *buffer, uint8_t value) {
    struct tav_byte_cursor cursor = {.len = 1, .ptr = &value};
    return s_append_dynamic(buffer, &cursor, true);
}

static uint8_t s_null_terminator_byte = 0;

int tav_byte_buf_append_null_terminator(struct tav_byte_buf *buf) {
    struct tav_byte_cursor cursor = {.len = 1, .ptr = &s_null_terminator_byte};
    return s_append_dynamic(buf, &cursor, false);
}

/* ---- boolean writes ---- */

static bool s_has_room(const struct tav_byte_buf *buf, size_t n) {
    if (buf->len >= S_SIZE_BITS_LIMIT || n >= S_SIZE_BITS_LIMIT) {
        return false;
    }
    return buf->len + n <= buf->capacity;
}

bool tav_byte_buf_write(struct tav_byte_buf *buf, const uint8_t *src, size_t len) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(buf));
    if (len == 0) {
        return true;
    }
    if (!s_has_room(buf, len)) {
        return false;
    }
    memcpy(buf->buffer + buf->len, src, len);
    buf->len += len;
    return true;
}

bool tav_byte_buf_write_from_whole_buffer(struct tav_byte_buf *buf, struct tav_byte_buf src) {
    return tav_byte_buf_write(buf, src.buffer, src.len);
}

bool tav_byte_buf_write_from_whole_cursor(struct tav_byte_buf *buf, struct tav_byte_cursor src) {
    return tav_byte_buf_write(buf, src.ptr, src.len);
}

bool tav_byte_buf_write_u8(struct tav_byte_buf *buf, uint8_t c) {
    return tav_byte_buf_write(buf, &c, 1);
}

bool tav_byte_buf_write_u8_n(struct tav_byte_buf *buf, uint8_t c, size_t count) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(buf));
    if (!s_has_room(buf, count)) {
        return false;
    }
    if (count > 0) {
        memset(buf->buffer + buf->len, c, count);
        buf->len += count;
    }
    return true;
}

bool tav_byte_buf_write_be16(struct tav_byte_buf *buf, uint16_t x) {
    uint8_t bytes[2] = {(uint8_t)(x >> 8), (uint8_t)x};
    return tav_byte_buf_write(buf, bytes, sizeof(bytes));
}

bool tav_byte_buf_write_be24(struct tav_byte_buf *buf, uint32_t x) {
    if (x > 0xFFFFFFu) {
        return false;
    }
    uint8_t bytes[3] = {(uint8_t)(x >> 16), (uint8_t)(x >> 8), (uint8_t)x};
    return tav_byte_buf_write(buf, bytes, sizeof(bytes));
}

bool tav_byte_buf_write_be32(struct tav_byte_buf *buf, uint32_t x) {
    uint8_t bytes[4] = {(uint8_t)(x >> 24), (uint8_t)(x >> 16), (uint8_t)(x >> 8), (uint8_t)x};
    return tav_byte_buf_write(buf, bytes, sizeof(bytes));
}

bool tav_byte_buf_write_float_be32(struct tav_byte_buf *buf, float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof(bits));
    return tav_byte_buf_write_be32(buf, bits);
}

bool tav_byte_buf_write_be64(struct tav_byte_buf *buf, uint64_t x) {
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i) {
        bytes[i] = (uint8_t)x;
        x >>= 8;
    }
    return tav_byte_buf_write(buf, bytes, sizeof(bytes));
}

bool tav_byte_buf_write_float_be64(struct tav_byte_buf *buf, double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof(bits));
    return tav_byte_buf_write_be64(buf, bits);
}

struct tav_byte_cursor
tav_byte_buf_write_to_capacity(struct tav_byte_buf *buf, struct tav_byte_cursor *advancing_cursor) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(buf));
    TAV_PRECONDITION(tav_byte_cursor_is_valid(advancing_cursor));
    size_t available = buf->capacity - buf->len;
    size_t to_write = available < advancing_cursor->len ? available : advancing_cursor->len;
    struct tav_byte_cursor taken = tav_byte_cursor_advance(advancing_cursor, to_write);
    tav_byte_buf_write_from_whole_cursor(buf, taken);
    return taken;
}

bool tav_byte_buf_advance(struct tav_byte_buf *buffer, struct tav_byte_buf *output, size_t len) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(buffer));
    TAV_PRECONDITION(output != NULL);
    if (!s_has_room(buffer, len)) {
        memset(output, 0, sizeof(*output));
        return false;
    }
    *output = tav_byte_buf_from_empty_array(len > 0 ? buffer->buffer + buffer->len : NULL, len);
    buffer->len += len;
    return true;
}

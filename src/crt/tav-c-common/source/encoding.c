/* Hex, base64 (scalar path and dispatch) and UTF-8 decoding. */
#include <tav/common/encoding.h>

#include <tav/common/cpuid.h>

/* Lengths from 2^63 upward cannot be doubled in a 64-bit size_t. */
#define S_SIZE_BITS_LIMIT ((size_t)1 << 63)

/* ---- hex ---- */

static const char s_hex_digits[] = "0123456789abcdef";

/* Two digits per byte plus one terminating zero, so 3 bytes need 7. Both steps are checked because
   either can wrap for a huge length. */
int tav_hex_compute_encoded_len(size_t to_encode_len, size_t *encoded_length) {
    TAV_PRECONDITION(encoded_length != NULL);
    size_t doubled;
    if (__builtin_mul_overflow(to_encode_len, (size_t)2, &doubled) ||
        __builtin_add_overflow(doubled, (size_t)1, encoded_length)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    return TAV_OP_SUCCESS;
}

/* Writes from the start of the buffer, replacing earlier content, and the final len includes the
   terminating zero. tav_hex_encode_append_dynamic differs on both points. */
int tav_hex_encode(const struct tav_byte_cursor *to_encode, struct tav_byte_buf *output) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(to_encode));
    TAV_PRECONDITION(tav_byte_buf_is_valid(output));
    size_t encoded_len;
    if (tav_hex_compute_encoded_len(to_encode->len, &encoded_len)) {
        return TAV_OP_ERR;
    }
    if (output->capacity < encoded_len) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    for (size_t i = 0; i < to_encode->len; ++i) {
        /* The high nibble comes first, so byte 0x3F becomes '3' and then 'f'. */
        output->buffer[2 * i] = (uint8_t)s_hex_digits[to_encode->ptr[i] >> 4];
        output->buffer[2 * i + 1] = (uint8_t)s_hex_digits[to_encode->ptr[i] & 0x0F];
    }
    /* encoded_len is 2n + 1, so this index is valid even for empty input, which yields just the
       zero byte. */
    output->buffer[encoded_len - 1] = 0;
    output->len = encoded_len;
    return TAV_OP_SUCCESS;
}

/* Appends the digits after the existing content, growing the buffer when needed. No terminator is
   written, so repeated calls join into one continuous hex string. */
int tav_hex_encode_append_dynamic(const struct tav_byte_cursor *to_encode, struct tav_byte_buf *output) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(to_encode));
    TAV_PRECONDITION(tav_byte_buf_is_valid(output));
    /* Guards the doubling below, which has no overflow check of its own. */
    if (to_encode->len >= S_SIZE_BITS_LIMIT) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    size_t encoded_len = to_encode->len * 2;
    if (tav_byte_buf_reserve_relative(output, encoded_len)) {
        return TAV_OP_ERR;
    }
    /* Taken only after the reserve, since growing the buffer may move its storage. */
    uint8_t *out = output->buffer + output->len;
    for (size_t i = 0; i < to_encode->len; ++i) {
        out[2 * i] = (uint8_t)s_hex_digits[to_encode->ptr[i] >> 4];
        out[2 * i + 1] = (uint8_t)s_hex_digits[to_encode->ptr[i] & 0x0F];
    }
    output->len += encoded_len;
    return TAV_OP_SUCCESS;
}

/* Rounds up because an odd number of digits is read as if a leading zero were present: 3 digits
   give (3 + 1) / 2 = 2 bytes. */
int tav_hex_compute_decoded_len(size_t to_decode_len, size_t *decoded_len) {
    TAV_PRECONDITION(decoded_len != NULL);
    /* Adding 1 to SIZE_MAX would wrap to 0 and report a length of 0. */
    if (to_decode_len == SIZE_MAX) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    *decoded_len = (to_decode_len + 1) / 2;
    return TAV_OP_SUCCESS;
}

/* Decodes to the start of the buffer. len changes only on success, but after an invalid digit the
   bytes decoded before it have already been written there. */
int tav_hex_decode(const struct tav_byte_cursor *to_decode, struct tav_byte_buf *output) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(to_decode));
    TAV_PRECONDITION(tav_byte_buf_is_valid(output));
    size_t decoded_len;
    if (tav_hex_compute_decoded_len(to_decode->len, &decoded_len)) {
        return TAV_OP_ERR;
    }
    if (output->capacity < decoded_len) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    const uint8_t *table = tav_lookup_table_hex_to_num_get();
    size_t in = 0;
    size_t out = 0;
    /* The lone first digit becomes a byte of its own, which leaves an even number for the pair
       loop: "abc" gives 0x0A, then 0xBC. */
    if (to_decode->len % 2 == 1) {
        uint8_t value = table[to_decode->ptr[0]];
        if (value == 255) {
            return tav_raise_error(TAV_ERROR_INVALID_HEX_STR);
        }
        output->buffer[out++] = value;
        in = 1;
    }
    for (; in < to_decode->len; in += 2) {
        uint8_t hi = table[to_decode->ptr[in]];
        uint8_t lo = table[to_decode->ptr[in + 1]];
        /* 255 is the table's mark for a non-hex character; real digits give 0 to 15. */
        if (hi == 255 || lo == 255) {
            return tav_raise_error(TAV_ERROR_INVALID_HEX_STR);
        }
        output->buffer[out++] = (uint8_t)(hi << 4 | lo);
    }
    output->len = decoded_len;
    return TAV_OP_SUCCESS;
}

/* ---- base64 ---- */

static const uint8_t s_base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Alphabet bytes map to 0..63, '=' to 255, byte 0 to 64, everything else to 221. */
static const uint8_t s_base64_decoding_table[256] = {
    64,  221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0x00 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0x10 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 62,  221, 221, 221, 63,  /* 0x20 */
    52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  221, 221, 221, 255, 221, 221, /* 0x30 */
    221, 0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  /* 0x40 */
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  221, 221, 221, 221, 221, /* 0x50 */
    221, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  /* 0x60 */
    41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  221, 221, 221, 221, 221, /* 0x70 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0x80 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0x90 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0xA0 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0xB0 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0xC0 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0xD0 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0xE0 */
    221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, 221, /* 0xF0 */
};

/* Each started group of 3 bytes becomes 4 characters, plus one for the terminator: 4 bytes make 2
   groups, so 8 + 1 = 9. */
int tav_base64_compute_encoded_len(size_t to_encode_len, size_t *encoded_len) {
    TAV_PRECONDITION(encoded_len != NULL);
    /* For these two largest lengths, adding 2 for the rounding below would wrap around. */
    if (to_encode_len >= SIZE_MAX - 1) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    size_t groups = (to_encode_len + 2) / 3;
    size_t text;
    if (__builtin_mul_overflow(groups, (size_t)4, &text) || __builtin_add_overflow(text, (size_t)1, encoded_len)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    return TAV_OP_SUCCESS;
}

/* Packs 3 bytes into 24 bits and emits them as four 6-bit alphabet indexes, highest first. The
   caller must supply room for the padded text; the terminator is left to tav_base64_encode. */
void tav_common_private_base64_encode_scalar(const uint8_t *in, size_t len, uint8_t *out) {
    size_t i = 0;
    /* Comparing i + 3 with len, rather than i with len - 3, keeps inputs shorter than 3 bytes from
       wrapping below zero. */
    for (; i + 3 <= len; i += 3) {
        uint32_t block = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        *out++ = s_base64_alphabet[(block >> 18) & 0x3F];
        *out++ = s_base64_alphabet[(block >> 12) & 0x3F];
        *out++ = s_base64_alphabet[(block >> 6) & 0x3F];
        *out++ = s_base64_alphabet[block & 0x3F];
    }
    /* 0, 1 or 2 bytes remain. With 0 neither branch runs and no padding is added. */
    size_t rest = len - i;
    if (rest == 1) {
        uint32_t block = (uint32_t)in[i] << 16;
        *out++ = s_base64_alphabet[(block >> 18) & 0x3F];
        *out++ = s_base64_alphabet[(block >> 12) & 0x3F];
        *out++ = '=';
        *out++ = '=';
    } else if (rest == 2) {
        /* The missing third byte counts as zero bits. "Ma" (0x4D, 0x61) gives indexes 19, 22 and
           4, hence "TWE=". */
        uint32_t block = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8;
        *out++ = s_base64_alphabet[(block >> 18) & 0x3F];
        *out++ = s_base64_alphabet[(block >> 12) & 0x3F];
        *out++ = s_base64_alphabet[(block >> 6) & 0x3F];
        *out++ = '=';
    }
}

/* Appends after the existing content, unlike tav_hex_encode, and checks for space before writing
   anything. */
int tav_base64_encode(const struct tav_byte_cursor *to_encode, struct tav_byte_buf *output) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(to_encode));
    TAV_PRECONDITION(tav_byte_buf_is_valid(output));
    size_t encoded_len;
    if (tav_base64_compute_encoded_len(to_encode->len, &encoded_len)) {
        return TAV_OP_ERR;
    }
    size_t needed;
    if (__builtin_add_overflow(output->len, encoded_len, &needed)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    if (output->capacity < needed) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    uint8_t *out = output->buffer + output->len;
    if (tav_common_private_has_avx2()) {
        tav_common_private_base64_encode_avx2(to_encode->ptr, to_encode->len, out);
    } else {
        tav_common_private_base64_encode_scalar(to_encode->ptr, to_encode->len, out);
    }
    /* The terminator needs capacity but is not counted in len, so a following append overwrites it
       and the text stays continuous. */
    out[encoded_len - 1] = 0;
    output->len += encoded_len - 1;
    return TAV_OP_SUCCESS;
}

/* Works out the size from the length and the last two characters alone. Other characters are not
   validated until decoding, so success here does not mean the text is valid. */
int tav_base64_compute_decoded_len(const struct tav_byte_cursor *to_decode, size_t *decoded_len) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(to_decode));
    TAV_PRECONDITION(decoded_len != NULL);
    size_t len = to_decode->len;
    if (len == 0) {
        *decoded_len = 0;
        return TAV_OP_SUCCESS;
    }
    /* Unpadded text is rejected: the length must be a multiple of 4, which also makes the reads at
       len - 1 and len - 2 valid. */
    if (len % 4 != 0) {
        return tav_raise_error(TAV_ERROR_INVALID_BASE64_STR);
    }
    size_t padding = 0;
    /* Each trailing '=' removes one byte: 8 characters ending in "==" give 8 / 4 * 3 - 2 = 4. */
    if (to_decode->ptr[len - 1] == '=') {
        padding = to_decode->ptr[len - 2] == '=' ? 2 : 1;
    }
    *decoded_len = len / 4 * 3 - padding;
    return TAV_OP_SUCCESS;
}

/* Needs a nonzero len that is a multiple of 4, and room in out for the decoded size;
   tav_base64_decode ensures both. It returns false at the first bad group, leaving earlier groups
   already written. */
bool tav_common_private_base64_decode_scalar(const uint8_t *in, size_t len, uint8_t *out, size_t decoded_len) {
    (void)decoded_len;
    const uint8_t *table = s_base64_decoding_table;
    size_t groups = len / 4;
    /* Stops before the last group, the only one where '=' is allowed. */
    for (size_t g = 0; g + 1 < groups; ++g) {
        const uint8_t *q = in + 4 * g;
        uint8_t a = table[q[0]], b = table[q[1]], c = table[q[2]], d = table[q[3]];
        /* Only alphabet characters: no '=', no byte 0, nothing else. */
        if ((a | b | c | d) & 0xC0) {
            return false;
        }
        *out++ = (uint8_t)(a << 2 | b >> 4);
        *out++ = (uint8_t)(b << 4 | c >> 2);
        *out++ = (uint8_t)(c << 6 | d);
    }
    /* With len 0, groups - 1 would wrap, so empty input must not get this far. */
    const uint8_t *q = in + 4 * (groups - 1);
    uint8_t a = table[q[0]], b = table[q[1]], c = table[q[2]], d = table[q[3]];
    /* Valid indexes stay below 64, while the other table values (64, 221 and 255) have a bit of
       0xC0 set. The first two characters must be real ones even in a padded group. */
    if ((a | b) & 0xC0) {
        return false;
    }
    bool c_pad = q[2] == '=';
    bool d_pad = q[3] == '=';
    /* '=' maps to 255 and would fail the mask, so padded positions are exempt from it. The last
       test refuses '=' in third place followed by a normal character, as in "QQ=A". */
    if ((!c_pad && (c & 0xC0)) || (!d_pad && (d & 0xC0)) || (c_pad && !d_pad)) {
        return false;
    }
    *out++ = (uint8_t)(a << 2 | b >> 4);
    /* One '=' leaves two output bytes and two leave one, matching tav_base64_compute_decoded_len.
       "TWE=" gives 77 and 97, which is "Ma". */
    if (!c_pad) {
        *out++ = (uint8_t)(b << 4 | c >> 2);
        if (!d_pad) {
            *out++ = (uint8_t)(c << 6 | d);
        }
    }
    return true;
}

/* Overwrites the buffer from its start, whereas tav_base64_encode appends. len is set only once
   the whole text has been accepted, but a failed decode may have changed the bytes. */
int tav_base64_decode(const struct tav_byte_cursor *to_decode, struct tav_byte_buf *output) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(to_decode));
    TAV_PRECONDITION(tav_byte_buf_is_valid(output));
    /* Returns early because the scalar decoder cannot take zero groups. */
    if (to_decode->len == 0) {
        output->len = 0;
        return TAV_OP_SUCCESS;
    }
    size_t decoded_len;
    if (tav_base64_compute_decoded_len(to_decode, &decoded_len)) {
        return TAV_OP_ERR;
    }
    if (output->capacity < decoded_len) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    bool ok =
        tav_common_private_has_avx2()
            ? tav_common_private_base64_decode_avx2(to_decode->ptr, to_decode->len, output->buffer, decoded_len)
            : tav_common_private_base64_decode_scalar(to_decode->ptr, to_decode->len, output->buffer, decoded_len);
    if (!ok) {
        return tav_raise_error(TAV_ERROR_INVALID_BASE64_STR);
    }
    output->len = decoded_len;
    return TAV_OP_SUCCESS;
}

/* ---- UTF-8 ---- */

struct tav_utf8_decoder {
    /* Kept so that destroy can release the decoder; it stays NULL for the stack decoder in
       tav_decode_utf8. */
    struct tav_allocator *alloc;
    /* Bits of the current character gathered so far. */
    uint32_t codepoint;
    /* Smallest value that justifies the current sequence length; anything lower is an overlong
       form. */
    uint32_t min;
    /* Continuation bytes still expected; 0 means the decoder is between characters. */
    uint8_t remaining;
    struct tav_utf8_decoder_options options;
};

/* Runs the byte-by-byte state machine shared by the one-shot and streaming calls. All progress
   lives in the decoder, so a character may be split between two calls. A sequence cut off at the
   end of bytes is not an error here; the callers check remaining for that. */
static int s_utf8_feed(struct tav_utf8_decoder *decoder, struct tav_byte_cursor bytes) {
    for (size_t i = 0; i < bytes.len; ++i) {
        uint8_t byte = bytes.ptr[i];
        if (decoder->remaining == 0) {
            /* ASCII is complete in one byte, so it skips the continues below and goes straight to
               the callback. */
            if (byte <= 0x7F) {
                decoder->codepoint = byte;
                decoder->min = 0;
            } else if (byte >= 0xC0 && byte <= 0xDF) {
                decoder->codepoint = byte & 0x1F;
                decoder->min = 0x80;
                decoder->remaining = 1;
                continue;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                decoder->codepoint = byte & 0x0F;
                decoder->min = 0x800;
                decoder->remaining = 2;
                continue;
            } else if (byte >= 0xF0 && byte <= 0xF7) {
                decoder->codepoint = byte & 0x07;
                decoder->min = 0x10000;
                decoder->remaining = 3;
                continue;
            } else {
                return tav_raise_error(TAV_ERROR_INVALID_UTF8);
            }
        } else {
            /* Continuation bytes must look like 10xxxxxx; a new lead byte in this place means the
               previous character was cut short. */
            if ((byte & 0xC0) != 0x80) {
                return tav_raise_error(TAV_ERROR_INVALID_UTF8);
            }
            decoder->codepoint = decoder->codepoint << 6 | (byte & 0x3F);
            if (--decoder->remaining > 0) {
                continue;
            }
            /* Overlong forms, surrogates and values past the last Unicode code point are invalid. */
            if (decoder->codepoint < decoder->min || (decoder->codepoint >= 0xD800 && decoder->codepoint <= 0xDFFF) ||
                decoder->codepoint > 0x10FFFF) {
                return tav_raise_error(TAV_ERROR_INVALID_UTF8);
            }
        }
        /* The callback is optional; without one the input is only validated. A nonzero return
           stops decoding, and since nothing is raised here, the last error is whatever the
           callback left. */
        if (decoder->options.on_codepoint &&
            decoder->options.on_codepoint(decoder->codepoint, decoder->options.user_data)) {
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Decodes a complete text with a decoder on the stack. NULL options mean validation only. */
int tav_decode_utf8(struct tav_byte_cursor bytes, const struct tav_utf8_decoder_options *options) {
    TAV_PRECONDITION(tav_byte_cursor_is_valid(&bytes));
    struct tav_utf8_decoder decoder;
    memset(&decoder, 0, sizeof(decoder));
    if (options) {
        decoder.options = *options;
    }
    if (s_utf8_feed(&decoder, bytes)) {
        return TAV_OP_ERR;
    }
    /* Here the end of the input is the end of the text, so a half-read character is an error. */
    if (decoder.remaining != 0) {
        return tav_raise_error(TAV_ERROR_INVALID_UTF8);
    }
    return TAV_OP_SUCCESS;
}

/* The zeroed memory is already a valid start state, between characters and with no callback.
   Release the result with tav_utf8_decoder_destroy. */
struct tav_utf8_decoder *
tav_utf8_decoder_new(struct tav_allocator *allocator, const struct tav_utf8_decoder_options *options) {
    TAV_PRECONDITION(allocator != NULL);
    struct tav_utf8_decoder *decoder = tav_mem_calloc(allocator, 1, sizeof(struct tav_utf8_decoder));
    decoder->alloc = allocator;
    if (options) {
        decoder->options = *options;
    }
    return decoder;
}

void tav_utf8_decoder_destroy(struct tav_utf8_decoder *decoder) {
    if (decoder) {
        tav_mem_release(decoder->alloc, decoder);
    }
}

/* Drops a partly read character but keeps the allocator and options, so the decoder can be used
   again. */
void tav_utf8_decoder_reset(struct tav_utf8_decoder *decoder) {
    decoder->codepoint = 0;
    decoder->min = 0;
    decoder->remaining = 0;
}

/* May be called repeatedly with consecutive pieces. Finish with tav_utf8_decoder_finalize, as an
   incomplete last character is only reported there. */
int tav_utf8_decoder_update(struct tav_utf8_decoder *decoder, struct tav_byte_cursor bytes) {
    TAV_PRECONDITION(decoder != NULL);
    TAV_PRECONDITION(tav_byte_cursor_is_valid(&bytes));
    return s_utf8_feed(decoder, bytes);
}

int tav_utf8_decoder_finalize(struct tav_utf8_decoder *decoder) {
    /* Read before the reset clears it. The reset happens on both outcomes, leaving the decoder
       ready for a new text. */
    bool incomplete = decoder->remaining != 0;
    tav_utf8_decoder_reset(decoder);
    if (incomplete) {
        return tav_raise_error(TAV_ERROR_INVALID_UTF8);
    }
    return TAV_OP_SUCCESS;
}

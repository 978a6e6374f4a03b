/*
 * Turns DER-encoded ASN.1 into a flat list of elements and builds DER output through a stack of
 * nested buffers. Decoding happens entirely at creation: s_parse and s_parse_element call each
 * other to descend into constructed elements, and tav_der_decoder_next then steps an index over
 * the finished list for the accessors to read. Entries point into the input, so those bytes must
 * outlive the decoder. The encoder writes to its current buffer; opening a container switches to a
 * new one, and closing it copies the collected bytes, whose length is now known, into the
 * enclosing buffer.
 */
#include <tav/cal/der.h>

#include <tav/common/assert.h>

#include <string.h>

/* Bounds the recursion between s_parse and s_parse_element. The top level counts as depth 1, so 15
   nested containers parse and a 16th is refused. */
#define S_MAX_DEPTH 16

/* ---- decoder ---- */

static int s_parse(struct tav_der_decoder *decoder, struct tav_byte_cursor in);

/* Reads a short or long form length and moves the cursor past it. A first byte below 0x80 is the
   length itself; otherwise its low seven bits say how many big-endian length bytes follow, so 82
   01 00 yields 256. */
static int s_read_length(struct tav_byte_cursor *in, uint32_t *length) {
    uint8_t first = 0;
    if (!tav_byte_cursor_read_u8(in, &first)) {
        return tav_raise_error(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED);
    }
    if (first < 0x80) {
        *length = first;
        return TAV_OP_SUCCESS;
    }
    switch (first & 0x7F) {
        case 1: {
            uint8_t v = 0;
            if (tav_byte_cursor_read_u8(in, &v)) {
                *length = v;
                return TAV_OP_SUCCESS;
            }
            break;
        }
        case 2: {
            uint16_t v = 0;
            if (tav_byte_cursor_read_be16(in, &v)) {
                *length = v;
                return TAV_OP_SUCCESS;
            }
            break;
        }
        case 4: {
            uint32_t v = 0;
            if (tav_byte_cursor_read_be32(in, &v)) {
                *length = v;
                return TAV_OP_SUCCESS;
            }
            break;
        }
        /* Reached by 0x80, the indefinite form that DER forbids, and by byte counts other than 1,
           2 and 4. */
        default:
            break;
    }
    return tav_raise_error(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED);
}

/* Appends the element at the cursor to the list, then its children if it is constructed, so a
   parent precedes its contents. For 30 03 02 01 05 the list holds a sequence with length 3 and
   count 1, then an integer with length 1. */
static int s_parse_element(struct tav_der_decoder *decoder, struct tav_byte_cursor *in) {
    uint8_t tag = 0;
    if (!tav_byte_cursor_read_u8(in, &tag)) {
        return tav_raise_error(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED);
    }
    uint32_t length = 0;
    if (s_read_length(in, &length)) {
        return TAV_OP_ERR;
    }
    /* The cursor covers just the enclosing container's contents, so this also stops a child from
       reaching past its parent. */
    if (length > in->len) {
        return tav_raise_error(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED);
    }
    struct tav_der_tlv tlv = {.tag = tag, .length = length, .count = 0, .value = in->ptr};
    /* Keeps the full content range for the recursion, since the switch below may trim the value
       and length in the entry. */
    struct tav_byte_cursor contents = tav_byte_cursor_from_array(in->ptr, length);
    switch (tag) {
        case TAV_DER_NULL:
            tlv.value = NULL;
            break;
        case TAV_DER_BIT_STRING:
            /* The unused-bits byte must be present; with length 0 the subtraction below would wrap
               around to 4294967295. */
            if (length == 0) {
                return tav_raise_error(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED);
            }
            /* The unused-bits count is skipped, not examined. */
            tlv.value += 1;
            tlv.length -= 1;
            break;
        case TAV_DER_INTEGER:
            if (length == 0) {
                return tav_raise_error(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED);
            }
            /* Integers are two's complement, so a set top bit in the first byte means a negative
               number. */
            if (tlv.value[0] & 0x80) {
                return tav_raise_error(TAV_ERROR_CAL_DER_UNSUPPORTED_NEGATIVE_INT);
            }
            /* Removes one sign-padding zero: content 00 80 becomes 80 with length 1, while a lone
               00 stays as the value zero. */
            if (length > 1 && tlv.value[0] == 0x00) {
                tlv.value += 1;
                tlv.length -= 1;
            }
            break;
        default:
            break;
    }
    /* Steps by the encoded length, not by tlv.length, which may have been reduced above. */
    tav_byte_cursor_advance(in, length);
    /* Line ends between elements are tolerated. */
    while (in->len > 0 && in->ptr[0] == 0x0A) {
        tav_byte_cursor_advance(in, 1);
    }
    /* The entry goes in before its children are parsed, because its index serves as their
       container. */
    if (tav_array_list_push_back(&decoder->tlvs, &tlv)) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    if (decoder->container >= 0) {
        struct tav_der_tlv *parent = NULL;
        /* The parent is looked up by index after the push, as growing the list can move its
           entries and leave an older pointer dangling. */
        tav_array_list_get_at_ptr(&decoder->tlvs, (void **)&parent, (size_t)decoder->container);
        parent->count++;
    }
    if (tag & TAV_DER_FORM_CONSTRUCTED) {
        const int outer = decoder->container;
        /* While the contents are parsed, the entry just pushed is the container. Restoring the
           outer index afterwards keeps count limited to direct children. */
        decoder->container = (int)tav_array_list_length(&decoder->tlvs) - 1;
        int result = s_parse(decoder, contents);
        decoder->container = outer;
        if (result) {
            /* This replaces the error raised inside: a negative integer within a sequence is
               reported as malformed, while one at the top level keeps its own code. */
            return tav_raise_error(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED);
        }
    }
    return TAV_OP_SUCCESS;
}

/* Parses sibling elements until the range is used up. The cursor is a copy, so the caller's
   position does not move. Depth is not lowered on failure, as tav_der_decoder_new then destroys
   the decoder. */
static int s_parse(struct tav_der_decoder *decoder, struct tav_byte_cursor in) {
    if (++decoder->depth > S_MAX_DEPTH) {
        return tav_raise_error(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED);
    }
    while (in.len > 0) {
        if (s_parse_element(decoder, &in)) {
            return TAV_OP_ERR;
        }
    }
    --decoder->depth;
    return TAV_OP_SUCCESS;
}

struct tav_der_decoder *tav_der_decoder_new(struct tav_allocator *allocator, struct tav_byte_cursor input) {
    TAV_PRECONDITION(allocator);
    struct tav_der_decoder *decoder = tav_mem_calloc(allocator, 1, sizeof(struct tav_der_decoder));
    decoder->allocator = allocator;
    decoder->input = input;
    /* Places the index before the first element, so tav_der_decoder_next must succeed once before
       an accessor is used. */
    decoder->tlv_idx = -1;
    decoder->depth = 0;
    /* A negative container means top level, where there is no parent whose count should rise. */
    decoder->container = -1;
    if (tav_array_list_init_dynamic(&decoder->tlvs, allocator, 16, sizeof(struct tav_der_tlv)) ||
        s_parse(decoder, input)) {
        tav_der_decoder_destroy(decoder);
        return NULL;
    }
    return decoder;
}

void tav_der_decoder_destroy(struct tav_der_decoder *decoder) {
    if (decoder == NULL) {
        return;
    }
    tav_array_list_clean_up(&decoder->tlvs);
    tav_mem_release(decoder->allocator, decoder);
}

/* The index stops at the list length, so calls after the end keep returning false. With two
   entries it goes 0, 1, 2 and stays at 2. */
bool tav_der_decoder_next(struct tav_der_decoder *decoder) {
    TAV_PRECONDITION(decoder);
    const int count = (int)tav_array_list_length(&decoder->tlvs);
    if (decoder->tlv_idx < count) {
        decoder->tlv_idx++;
    }
    return decoder->tlv_idx < count;
}

/* Asserts that the index is on an element, which rules out accessor calls before the first
   tav_der_decoder_next or after it returned false. The list no longer grows once parsing is done,
   so the pointer holds until the decoder is destroyed. */
static struct tav_der_tlv *s_current(struct tav_der_decoder *decoder) {
    TAV_PRECONDITION(decoder);
    TAV_FATAL_ASSERT(decoder->tlv_idx >= 0 && (size_t)decoder->tlv_idx < tav_array_list_length(&decoder->tlvs));
    struct tav_der_tlv *tlv = NULL;
    tav_array_list_get_at_ptr(&decoder->tlvs, (void **)&tlv, (size_t)decoder->tlv_idx);
    return tlv;
}

enum tav_der_type tav_der_decoder_tlv_type(struct tav_der_decoder *decoder) {
    return (enum tav_der_type)s_current(decoder)->tag;
}

/* Gives the trimmed length: an integer encoded as 02 02 00 80 reports 1. */
uint32_t tav_der_decoder_tlv_length(struct tav_der_decoder *decoder) {
    return s_current(decoder)->length;
}

uint32_t tav_der_decoder_tlv_count(struct tav_der_decoder *decoder) {
    struct tav_der_tlv *tlv = s_current(decoder);
    TAV_FATAL_ASSERT(tlv->tag & TAV_DER_FORM_CONSTRUCTED);
    return tlv->count;
}

/* The result is a view into the input, and for a bit string it starts after the unused-bits byte. */
int tav_der_decoder_tlv_string(struct tav_der_decoder *decoder, struct tav_byte_cursor *string) {
    TAV_PRECONDITION(string);
    struct tav_der_tlv *tlv = s_current(decoder);
    if (tlv->tag != TAV_DER_BIT_STRING && tlv->tag != TAV_DER_OCTET_STRING) {
        return tav_raise_error(TAV_ERROR_CAL_MISMATCHED_DER_TYPE);
    }
    *string = tav_byte_cursor_from_array(tlv->value, tlv->length);
    return TAV_OP_SUCCESS;
}

/* The padding zero is already gone, and numbers with small leading bytes are encoded shorter, so a
   caller needing a fixed width must pad on the left. */
int tav_der_decoder_tlv_unsigned_integer(struct tav_der_decoder *decoder, struct tav_byte_cursor *integer) {
    TAV_PRECONDITION(integer);
    struct tav_der_tlv *tlv = s_current(decoder);
    if (tlv->tag != TAV_DER_INTEGER) {
        return tav_raise_error(TAV_ERROR_CAL_MISMATCHED_DER_TYPE);
    }
    *integer = tav_byte_cursor_from_array(tlv->value, tlv->length);
    return TAV_OP_SUCCESS;
}

int tav_der_decoder_tlv_boolean(struct tav_der_decoder *decoder, bool *boolean) {
    TAV_PRECONDITION(boolean);
    struct tav_der_tlv *tlv = s_current(decoder);
    if (tlv->tag != TAV_DER_BOOLEAN) {
        return tav_raise_error(TAV_ERROR_CAL_MISMATCHED_DER_TYPE);
    }
    if (tlv->length == 0) {
        /* No value byte to read: the element itself is malformed. */
        return tav_raise_error(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED);
    }
    *boolean = tlv->value[0] != 0;
    return TAV_OP_SUCCESS;
}

/* For a constructed element this yields the encoded children. Null elements are excluded because
   their value pointer is cleared during parsing. */
int tav_der_decoder_tlv_blob(struct tav_der_decoder *decoder, struct tav_byte_cursor *blob) {
    TAV_PRECONDITION(blob);
    struct tav_der_tlv *tlv = s_current(decoder);
    TAV_FATAL_ASSERT(tlv->tag != TAV_DER_NULL);
    *blob = tav_byte_cursor_from_array(tlv->value, tlv->length);
    return TAV_OP_SUCCESS;
}

/* ---- encoder ---- */

struct tav_der_encoder *tav_der_encoder_new(struct tav_allocator *allocator, size_t capacity) {
    TAV_PRECONDITION(allocator);
    struct tav_der_encoder *encoder = tav_mem_calloc(allocator, 1, sizeof(struct tav_der_encoder));
    encoder->allocator = allocator;
    if (tav_byte_buf_init(&encoder->storage, allocator, capacity)) {
        tav_mem_release(allocator, encoder);
        return NULL;
    }
    if (tav_array_list_init_dynamic(&encoder->stack, allocator, 4, sizeof(struct tav_der_tlv))) {
        tav_byte_buf_clean_up(&encoder->storage);
        tav_mem_release(allocator, encoder);
        return NULL;
    }
    encoder->buffer = &encoder->storage;
    return encoder;
}

/* Frees both the bytes and the separately allocated buffer struct. */
static void s_release_container_buf(struct tav_der_encoder *encoder, struct tav_byte_buf *buf) {
    tav_byte_buf_clean_up_secure(buf);
    tav_mem_release(encoder->allocator, buf);
}

void tav_der_encoder_destroy(struct tav_der_encoder *encoder) {
    if (encoder == NULL) {
        return;
    }
    /* Containers left open are dropped, not closed; their bytes are zeroed too. */
    const size_t open = tav_array_list_length(&encoder->stack);
    for (size_t i = 0; i < open; ++i) {
        struct tav_der_tlv *entry = NULL;
        tav_array_list_get_at_ptr(&encoder->stack, (void **)&entry, i);
        s_release_container_buf(encoder, (struct tav_byte_buf *)entry->value);
    }
    tav_byte_buf_clean_up_secure(&encoder->storage);
    tav_array_list_clean_up(&encoder->stack);
    tav_mem_release(encoder->allocator, encoder);
}

/* Picks the length form by size: 100 is written as 64, 200 as 81 C8 and 300 as 82 01 2C. */
static bool s_write_length(struct tav_byte_buf *buf, uint32_t len) {
    if (len < 128) {
        return tav_byte_buf_write_u8(buf, (uint8_t)len);
    }
    if (len <= UINT8_MAX) {
        return tav_byte_buf_write_u8(buf, 0x81) && tav_byte_buf_write_u8(buf, (uint8_t)len);
    }
    if (len <= UINT16_MAX) {
        return tav_byte_buf_write_u8(buf, 0x82) && tav_byte_buf_write_be16(buf, (uint16_t)len);
    }
    return tav_byte_buf_write_u8(buf, 0x84) && tav_byte_buf_write_be32(buf, len);
}

/* The length precedes the content, so the extra byte of a bit string or integer is added to len
   before anything is written. */
static int s_write_tlv(struct tav_byte_buf *buf, uint8_t tag, struct tav_byte_cursor value) {
    TAV_FATAL_ASSERT(value.len <= UINT32_MAX);
    uint32_t len = (uint32_t)value.len;
    bool leading_zero = false;
    switch (tag) {
        case TAV_DER_BIT_STRING:
            len += 1;
            break;
        case TAV_DER_INTEGER:
            TAV_FATAL_ASSERT(value.len > 0);
            /* Without a zero in front, a first byte of 0x80 or more would read back as negative;
               the value 80 is written as 02 02 00 80. */
            leading_zero = (value.ptr[0] & 0x80) != 0;
            len += leading_zero ? 1 : 0;
            break;
        case TAV_DER_BOOLEAN:
        case TAV_DER_NULL:
        case TAV_DER_OCTET_STRING:
        case TAV_DER_OBJECT_IDENTIFIER:
        case TAV_DER_UTF8_STRING:
        case TAV_DER_PRINTABLE_STRING:
        case TAV_DER_IA5_STRING:
        case TAV_DER_BMP_STRING:
        case TAV_DER_SEQUENCE:
        case TAV_DER_SET:
            break;
        default:
            return tav_raise_error(TAV_ERROR_CAL_MISMATCHED_DER_TYPE);
    }
    bool ok = tav_byte_buf_write_u8(buf, tag) && s_write_length(buf, len);
    if (ok && tag == TAV_DER_BIT_STRING) {
        /* Zero unused bits: bit strings are taken as whole bytes. */
        ok = tav_byte_buf_write_u8(buf, 0x00);
    }
    if (ok && leading_zero) {
        ok = tav_byte_buf_write_u8(buf, 0x00);
    }
    if (ok && value.len > 0) {
        ok = tav_byte_buf_write(buf, value.ptr, value.len);
    }
    return ok ? TAV_OP_SUCCESS : tav_raise_error(TAV_ERROR_INVALID_BUFFER_SIZE);
}

int tav_der_encoder_write_unsigned_integer(struct tav_der_encoder *encoder, struct tav_byte_cursor integer) {
    TAV_PRECONDITION(encoder);
    return s_write_tlv(encoder->buffer, TAV_DER_INTEGER, integer);
}

int tav_der_encoder_write_boolean(struct tav_der_encoder *encoder, bool boolean) {
    TAV_PRECONDITION(encoder);
    /* DER requires 0xFF for true, although the decoder here takes any nonzero byte. */
    const uint8_t value = boolean ? 0xFF : 0x00;
    return s_write_tlv(encoder->buffer, TAV_DER_BOOLEAN, tav_byte_cursor_from_array(&value, 1));
}

int tav_der_encoder_write_null(struct tav_der_encoder *encoder) {
    TAV_PRECONDITION(encoder);
    return s_write_tlv(encoder->buffer, TAV_DER_NULL, tav_byte_cursor_from_array(NULL, 0));
}

int tav_der_encoder_write_bit_string(struct tav_der_encoder *encoder, struct tav_byte_cursor bit_string) {
    TAV_PRECONDITION(encoder);
    return s_write_tlv(encoder->buffer, TAV_DER_BIT_STRING, bit_string);
}

int tav_der_encoder_write_octet_string(struct tav_der_encoder *encoder, struct tav_byte_cursor octet_string) {
    TAV_PRECONDITION(encoder);
    return s_write_tlv(encoder->buffer, TAV_DER_OCTET_STRING, octet_string);
}

static int s_begin_container(struct tav_der_encoder *encoder, uint8_t tag) {
    TAV_PRECONDITION(encoder);
    struct tav_byte_buf *buf = tav_mem_calloc(encoder->allocator, 1, sizeof(struct tav_byte_buf));
    if (tav_byte_buf_init(buf, encoder->allocator, encoder->storage.capacity)) {
        tav_mem_release(encoder->allocator, buf);
        return TAV_OP_ERR;
    }
    /* On this stack, value holds the container's buffer instead of content bytes, hence the casts
       where entries are read back. */
    struct tav_der_tlv entry = {.tag = tag, .length = 0, .count = 0, .value = (uint8_t *)buf};
    if (tav_array_list_push_back(&encoder->stack, &entry)) {
        s_release_container_buf(encoder, buf);
        return TAV_OP_ERR;
    }
    /* Switched last, so a failed begin leaves writes going to the previous buffer. */
    encoder->buffer = buf;
    return TAV_OP_SUCCESS;
}

static int s_end_container(struct tav_der_encoder *encoder) {
    TAV_PRECONDITION(encoder);
    struct tav_der_tlv entry;
    if (tav_array_list_back(&encoder->stack, &entry)) {
        return tav_raise_error(TAV_ERROR_LIST_EMPTY);
    }
    tav_array_list_pop_back(&encoder->stack);
    struct tav_der_tlv outer;
    /* The popped entry's parent, or storage at the outermost level, must become current before the
       write; otherwise the container would be written into itself. */
    encoder->buffer = tav_array_list_back(&encoder->stack, &outer) == TAV_OP_SUCCESS
                          ? (struct tav_byte_buf *)outer.value
                          : &encoder->storage;
    struct tav_byte_buf *closed = (struct tav_byte_buf *)entry.value;
    int result = s_write_tlv(encoder->buffer, entry.tag, tav_byte_cursor_from_buf(closed));
    /* Released even when the write failed, since the entry has left the stack and
       tav_der_encoder_destroy would no longer find it. */
    s_release_container_buf(encoder, closed);
    return result;
}

int tav_der_encoder_begin_sequence(struct tav_der_encoder *encoder) {
    return s_begin_container(encoder, TAV_DER_SEQUENCE);
}

int tav_der_encoder_end_sequence(struct tav_der_encoder *encoder) {
    return s_end_container(encoder);
}

int tav_der_encoder_begin_set(struct tav_der_encoder *encoder) {
    return s_begin_container(encoder, TAV_DER_SET);
}

int tav_der_encoder_end_set(struct tav_der_encoder *encoder) {
    return s_end_container(encoder);
}

/* Fails while a container is open, because its bytes have not reached storage yet, and also when
   nothing was written. The cursor views storage and ends with the encoder. */
int tav_der_encoder_get_contents(struct tav_der_encoder *encoder, struct tav_byte_cursor *contents) {
    TAV_PRECONDITION(encoder);
    TAV_PRECONDITION(contents);
    if (encoder->storage.len == 0 || tav_array_list_length(&encoder->stack) > 0) {
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    *contents = tav_byte_cursor_from_buf(&encoder->storage);
    return TAV_OP_SUCCESS;
}

/* HPACK encoder: integers, string literals and whole header blocks. */
#include <tav/http/private/hpack.h>

#include <tav/common/assert.h>
#include <tav/common/logging.h>

#include <string.h>

/* The level is pasted onto the macro name, so it must be a bare word such as ERROR, and the text
   must be a string literal because the prefix is joined to it at compile time. A call needs at
   least one argument after the text. */
#define ENCODER_LOGF(level, encoder, text, ...)                                                                        \
    TAV_LOGF_##level(TAV_LS_HTTP_ENCODER, "id=%p [HPACK]: " text, (encoder)->log_id, __VA_ARGS__)

int tav_hpack_encoder_init(struct tav_hpack_encoder *encoder, struct tav_allocator *allocator, const void *log_id) {
    TAV_PRECONDITION(encoder);
    memset(encoder, 0, sizeof(*encoder));
    encoder->log_id = log_id;
    tav_huffman_encoder_init(&encoder->huffman_encoder, hpack_get_coder());
    /* HPACK fills the unused low bits of the last Huffman byte with ones, the leading bits of the
       end-of-string code. */
    encoder->huffman_encoder.eos_padding = 0xFF;
    encoder->huffman_mode = TAV_HPACK_HUFFMAN_SMALLEST;
    /* SIZE_MAX means that no size is waiting. No uint32_t limit can exceed it, so the first limit
       to arrive becomes the minimum. */
    encoder->pending_latest_size = SIZE_MAX;
    encoder->pending_smallest_size = SIZE_MAX;
    encoder->size_update_pending = false;
    return tav_hpack_context_init(&encoder->context, allocator, TAV_LS_HTTP_ENCODER, log_id);
}

void tav_hpack_encoder_clean_up(struct tav_hpack_encoder *encoder) {
    TAV_PRECONDITION(encoder);
    tav_hpack_context_clean_up(&encoder->context);
    memset(encoder, 0, sizeof(*encoder));
}

void tav_hpack_encoder_set_huffman_mode(struct tav_hpack_encoder *encoder, enum tav_hpack_huffman_mode mode) {
    encoder->huffman_mode = mode;
}

/* Only records the limit; tav_hpack_encode_header_block resizes the table and writes the entry at
   the start of the next block. Both the smallest and the last limit since then are kept: 100
   followed by 4096 leaves 100 and 4096 pending, while 4096 followed by 100 leaves 100 for both. */
void tav_hpack_encoder_update_max_table_size(struct tav_hpack_encoder *encoder, uint32_t new_max_size) {
    encoder->size_update_pending = true;
    if (new_max_size < encoder->pending_smallest_size) {
        encoder->pending_smallest_size = new_max_size;
    }
    encoder->pending_latest_size = new_max_size;
}

/* Writes an integer whose first byte shares its high bits with starting_bits. With a 7-bit prefix
   and starting bits 0x80, 300 fills the prefix (0xFF) and leaves 173, which goes out as 0xAD and
   then 0x01. The starting bits must not overlap the prefix, since the two are simply ORed. */
int tav_hpack_encode_integer(
    uint64_t integer, uint8_t starting_bits, uint8_t prefix_size, struct tav_byte_buf *output) {
    TAV_PRECONDITION(prefix_size >= 1 && prefix_size <= 8);
    const size_t original_len = output->len;
    const uint8_t mask = (uint8_t)((1u << prefix_size) - 1u);

    /* The comparison is strict because a full prefix announces more bytes. With 7 bits, 126 fits
       in one byte, but 127 becomes 0x7F followed by 0x00. */
    if (integer < mask) {
        if (tav_byte_buf_append_byte_dynamic(output, (uint8_t)(starting_bits | integer))) {
            goto error;
        }
        return TAV_OP_SUCCESS;
    }
    if (tav_byte_buf_append_byte_dynamic(output, (uint8_t)(starting_bits | mask))) {
        goto error;
    }
    integer -= mask;
    /* Seven bits go out at a time, lowest group first, with the top bit set to say that another
       byte follows. The byte after the loop has that bit clear and ends the number. */
    while (integer >= 0x80) {
        if (tav_byte_buf_append_byte_dynamic(output, (uint8_t)((integer & 0x7F) | 0x80))) {
            goto error;
        }
        integer >>= 7;
    }
    if (tav_byte_buf_append_byte_dynamic(output, (uint8_t)integer)) {
        goto error;
    }
    return TAV_OP_SUCCESS;

error:
    /* Cutting the length back hides a half-written integer from the caller; capacity gained on the
       way is kept. */
    output->len = original_len;
    return TAV_OP_ERR;
}

/* Writes the length with a 7-bit prefix, then the bytes. The top bit of the first byte tells the
   decoder whether they are Huffman coded, and the length counts the bytes as sent, not as decoded. */
int tav_hpack_encode_string(
    struct tav_hpack_encoder *encoder, struct tav_byte_cursor to_encode, struct tav_byte_buf *output) {
    TAV_PRECONDITION(encoder);
    TAV_PRECONDITION(output);
    const size_t original_len = output->len;

    bool use_huffman = false;
    size_t huffman_length = 0;
    switch (encoder->huffman_mode) {
        case TAV_HPACK_HUFFMAN_SMALLEST:
            huffman_length = tav_huffman_get_encoded_length(&encoder->huffman_encoder, to_encode);
            /* A tie goes to the raw form, so an empty string is also sent without the Huffman flag
               in this mode. */
            use_huffman = huffman_length < to_encode.len;
            break;
        case TAV_HPACK_HUFFMAN_NEVER:
            break;
        case TAV_HPACK_HUFFMAN_ALWAYS:
            huffman_length = tav_huffman_get_encoded_length(&encoder->huffman_encoder, to_encode);
            use_huffman = true;
            break;
        default:
            tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
            goto error;
    }

    const size_t length = use_huffman ? huffman_length : to_encode.len;
    if (tav_hpack_encode_integer(length, use_huffman ? 0x80 : 0x00, 7, output)) {
        ENCODER_LOGF(ERROR, encoder, "Error encoding HPACK integer: %s", tav_error_name(tav_last_error()));
        goto error;
    }
    if (length == 0) {
        return TAV_OP_SUCCESS;
    }
    if (!use_huffman) {
        if (tav_byte_buf_append_dynamic(output, &to_encode)) {
            goto error;
        }
        return TAV_OP_SUCCESS;
    }

    /* Room for the whole encoded string is made before the Huffman encoder runs. Capacity at least
       doubles to keep repeated growth rare: with 100 of 128 bytes used and 60 more needed, 256 is
       reserved rather than 160. */
    if (output->capacity - output->len < huffman_length) {
        if (output->len > SIZE_MAX - huffman_length) {
            tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
            goto error;
        }
        const size_t needed = output->len + huffman_length;
        size_t doubled = output->capacity > SIZE_MAX / 2 ? SIZE_MAX : output->capacity * 2;
        if (tav_byte_buf_reserve(output, doubled > needed ? doubled : needed)) {
            goto error;
        }
    }
    if (tav_huffman_encode(&encoder->huffman_encoder, &to_encode, output)) {
        ENCODER_LOGF(ERROR, encoder, "Error from Huffman encoder: %s", tav_error_name(tav_last_error()));
        goto error;
    }
    return TAV_OP_SUCCESS;

error:
    output->len = original_len;
    /* The encoder object is reused for the next string, so bits left from a failed one must not
       leak into it. */
    tav_huffman_encoder_reset(&encoder->huffman_encoder);
    return TAV_OP_ERR;
}

/* Resizes the encoder's own table as well as telling the peer, because indexes only agree while
   both tables evict the same entries. */
static int s_encode_size_update(struct tav_hpack_encoder *encoder, size_t size, struct tav_byte_buf *output) {
    if (tav_hpack_resize_dynamic_table(&encoder->context, size)) {
        ENCODER_LOGF(ERROR, encoder, "Dynamic table resize failed, size: %zu", size);
        return TAV_OP_ERR;
    }
    if (tav_hpack_encode_integer(
            size,
            s_hpack_entry_starting_bit_pattern[TAV_HPACK_ENTRY_DYNAMIC_TABLE_SIZE_UPDATE],
            s_hpack_entry_num_prefix_bits[TAV_HPACK_ENTRY_DYNAMIC_TABLE_SIZE_UPDATE],
            output)) {
        ENCODER_LOGF(ERROR, encoder, "Integer encoding failed for table size update entry, integer: %zu", size);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Picks the shortest form the header's compression setting allows: one index for the whole field,
   an index for the name with a literal value, or two literals. */
static int
s_encode_header(struct tav_hpack_encoder *encoder, const struct tav_http_header *header, struct tav_byte_buf *output) {
    bool found_value = false;
    size_t index = tav_hpack_find_index(&encoder->context, header, true, &found_value);
    if (header->compression != TAV_HTTP_HEADER_COMPRESSION_USE_CACHE) {
        /* Only an indexable header may be sent as an index of its whole field. */
        found_value = false;
    }
    if (found_value) {
        return tav_hpack_encode_integer(
            index,
            s_hpack_entry_starting_bit_pattern[TAV_HPACK_ENTRY_INDEXED_HEADER_FIELD],
            s_hpack_entry_num_prefix_bits[TAV_HPACK_ENTRY_INDEXED_HEADER_FIELD],
            output);
    }

    enum tav_hpack_entry_type entry_type;
    switch (header->compression) {
        case TAV_HTTP_HEADER_COMPRESSION_USE_CACHE:
            entry_type = TAV_HPACK_ENTRY_LITERAL_INCREMENTAL_INDEXING;
            break;
        case TAV_HTTP_HEADER_COMPRESSION_NO_CACHE:
            entry_type = TAV_HPACK_ENTRY_LITERAL_WITHOUT_INDEXING;
            break;
        case TAV_HTTP_HEADER_COMPRESSION_NO_FORWARD_CACHE:
            entry_type = TAV_HPACK_ENTRY_LITERAL_NEVER_INDEXED;
            break;
        default:
            return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (tav_hpack_encode_integer(
            index, s_hpack_entry_starting_bit_pattern[entry_type], s_hpack_entry_num_prefix_bits[entry_type], output)) {
        return TAV_OP_ERR;
    }
    /* Index 0 says that no table entry has this name, so the name itself must follow. */
    if (index == 0 && tav_hpack_encode_string(encoder, header->name, output)) {
        return TAV_OP_ERR;
    }
    if (tav_hpack_encode_string(encoder, header->value, output)) {
        return TAV_OP_ERR;
    }
    /* Insertion comes last, since the index written above refers to the table as it was before
       this header joined it. */
    if (header->compression == TAV_HTTP_HEADER_COMPRESSION_USE_CACHE) {
        return tav_hpack_insert_header(&encoder->context, header);
    }
    return TAV_OP_SUCCESS;
}

int tav_hpack_encode_header_block(
    struct tav_hpack_encoder *encoder, const struct tav_http_headers *headers, struct tav_byte_buf *output) {
    TAV_PRECONDITION(encoder);
    TAV_PRECONDITION(headers);
    TAV_PRECONDITION(output);

    if (encoder->size_update_pending) {
        /* When the limit dipped and rose again, the dip is sent first so that the peer evicts the
           same entries as this table. */
        if (encoder->pending_smallest_size != encoder->pending_latest_size) {
            TAV_LOGF_TRACE(
                TAV_LS_HTTP_ENCODER,
                "id=%p [HPACK]: Encoding smallest dynamic table size update entry size: %zu",
                encoder->log_id,
                encoder->pending_smallest_size);
            if (s_encode_size_update(encoder, encoder->pending_smallest_size, output)) {
                return TAV_OP_ERR;
            }
        }
        TAV_LOGF_TRACE(
            TAV_LS_HTTP_ENCODER,
            "id=%p [HPACK]: Encoding last dynamic table size update entry size: %zu",
            encoder->log_id,
            encoder->pending_latest_size);
        if (s_encode_size_update(encoder, encoder->pending_latest_size, output)) {
            return TAV_OP_ERR;
        }
        encoder->size_update_pending = false;
        encoder->pending_smallest_size = SIZE_MAX;
        encoder->pending_latest_size = SIZE_MAX;
    }

    const size_t count = tav_http_headers_count(headers);
    for (size_t i = 0; i < count; ++i) {
        struct tav_http_header header;
        tav_http_headers_get_index(headers, i, &header);
        const size_t original_len = output->len;
        if (s_encode_header(encoder, &header, output)) {
            /* Drops the partial bytes of the failing header; output from the headers before it
               remains. */
            output->len = original_len;
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

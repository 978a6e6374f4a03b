/* HPACK decoder: resumable integers, string literals and entries. */
#include <tav/http/private/hpack.h>

#include <tav/common/assert.h>
#include <tav/common/logging.h>

#include <string.h>

/* Only a starting size: the scratch buffer grows when a name and value together need more. */
static const size_t s_hpack_decoder_scratch_initial_size = 512;

#define DECODER_LOGF(level, decoder, text, ...)                                                                        \
    TAV_LOGF_##level(TAV_LS_HTTP_DECODER, "id=%p [HPACK]: " text, (decoder)->log_id, __VA_ARGS__)
#define DECODER_LOG(level, decoder, text) DECODER_LOGF(level, decoder, "%s", text)

/* Turns HPACK bytes, cut into chunks at arbitrary points, into header fields and table size
   updates, one per call of tav_hpack_decode. Three nested state machines, for entries, strings and
   integers, keep their progress in the decoder, so a call that runs out of input reports ongoing
   and the next one resumes there. Literal names and values are gathered back to back in `scratch`,
   and those marked for indexing are also inserted into the context's dynamic table. Returned
   fields point into `scratch` or the tables, so they must be used or copied before decoding goes
   on. Each header block must be announced with tav_hpack_decoder_begin_header_block. */
int tav_hpack_decoder_init(struct tav_hpack_decoder *decoder, struct tav_allocator *allocator, const void *log_id) {
    TAV_PRECONDITION(decoder);
    memset(decoder, 0, sizeof(*decoder));
    decoder->log_id = log_id;
    tav_huffman_decoder_init(&decoder->huffman_decoder, hpack_get_coder());
    /* Lets Huffman output enlarge the scratch buffer, matching the dynamic append used for plain
       strings. */
    tav_huffman_decoder_allow_growth(&decoder->huffman_decoder, true);
    if (tav_hpack_context_init(&decoder->context, allocator, TAV_LS_HTTP_DECODER, log_id)) {
        return TAV_OP_ERR;
    }
    if (tav_byte_buf_init(&decoder->scratch, allocator, s_hpack_decoder_scratch_initial_size)) {
        /* The context is already set up here and has to be undone. When the context itself fails,
           it has released its own parts. */
        tav_hpack_context_clean_up(&decoder->context);
        return TAV_OP_ERR;
    }
    /* Matches the limit a new context starts with, so both sides agree until a setting or a size
       update changes them. */
    decoder->protocol_max_size_setting = 4096;
    /* Also set here, so the first block may open with a size update even before
       tav_hpack_decoder_begin_header_block is called. */
    decoder->block_start = true;
    return TAV_OP_SUCCESS;
}

void tav_hpack_decoder_clean_up(struct tav_hpack_decoder *decoder) {
    TAV_PRECONDITION(decoder);
    tav_hpack_context_clean_up(&decoder->context);
    tav_byte_buf_clean_up(&decoder->scratch);
    memset(decoder, 0, sizeof(*decoder));
}

void tav_hpack_decoder_update_max_table_size(struct tav_hpack_decoder *decoder, uint32_t setting_max_size) {
    /* Only moves the ceiling that later size updates are checked against. The dynamic table keeps
       its current limit and entries until a size update entry arrives in the stream. */
    decoder->protocol_max_size_setting = setting_max_size;
}

void tav_hpack_decoder_begin_header_block(struct tav_hpack_decoder *decoder) {
    /* Size updates are accepted only while this flag is set, and the first decoded field clears
       it. Missing this call would make a valid update at the start of the next block fail. */
    decoder->block_start = true;
}

int tav_hpack_decode_integer(
    struct tav_hpack_decoder *decoder,
    struct tav_byte_cursor *to_decode,
    uint8_t prefix_size,
    uint64_t *integer,
    bool *complete) {
    /* The partial sum lives in `integer`, not in the decoder, so a caller that resumes must pass
       back the value it got from the previous call. */
    TAV_PRECONDITION(prefix_size >= 1 && prefix_size <= 8);
    *complete = false;
    if (to_decode->len == 0) {
        return TAV_OP_SUCCESS;
    }
    /* For a prefix of 5 the mask is 31. Bits of the first byte outside the mask belong to the
       entry type or the Huffman flag and are ignored here. */
    const uint8_t mask = (uint8_t)((1u << prefix_size) - 1u);

    if (decoder->integer_state == TAV_HPACK_INTEGER_STATE_INIT) {
        uint8_t byte = *to_decode->ptr;
        tav_byte_cursor_advance(to_decode, 1);
        *integer = byte & mask;
        /* A prefix that is not all ones is the whole value. All ones means that more bytes follow
           and are added to it. */
        if ((byte & mask) != mask) {
            *complete = true;
            return TAV_OP_SUCCESS;
        }
        decoder->integer_state = TAV_HPACK_INTEGER_STATE_VALUE;
        decoder->integer_bit_count = 0;
    }

    while (to_decode->len > 0) {
        uint8_t byte = *to_decode->ptr;
        tav_byte_cursor_advance(to_decode, 1);
        const uint64_t bits = (uint64_t)(byte & 0x7F);
        /* Each further byte adds 7 bits, lowest group first. With a 5 bit prefix, 0x3F 0xE1 0x1F
           gives 31, then 97 at shift 0, then 31 at shift 7 (3968), which makes 4096. */
        const uint64_t shifted = bits << decoder->integer_bit_count;
        if ((shifted >> decoder->integer_bit_count) != bits || *integer > UINT64_MAX - shifted) {
            return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        }
        *integer += shifted;
        if ((byte & 0x80) == 0) {
            *complete = true;
            /* Back to the initial state, as the same fields serve the next integer, be it an
               index, a string length or a table size. */
            decoder->integer_state = TAV_HPACK_INTEGER_STATE_INIT;
            decoder->integer_bit_count = 0;
            return TAV_OP_SUCCESS;
        }
        decoder->integer_bit_count += 7;
        /* Refuses a number that still continues after nine such bytes: the shift would reach 63,
           where 7 more bits no longer fit in 64. It also bounds how long a run of zero-valued
           continuation bytes can last. */
        if (decoder->integer_bit_count > 57) {
            return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        }
    }
    /* Input ended inside the integer. The state stays as it is and `complete` stays false, so the
       next call goes on with the following byte. */
    return TAV_OP_SUCCESS;
}

/* The bits the Huffman decoder left after the last byte of a string must be padding: at most 7 bits,
 * all ones (a prefix of end-of-string). */
static int s_check_huffman_padding(struct tav_hpack_decoder *decoder) {
    const uint8_t num_bits = decoder->huffman_decoder.num_bits;
    if (num_bits > 7) {
        DECODER_LOG(ERROR, decoder, "Huffman padding is longer than 7 bits");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* Zero bits means the string ended exactly on a byte boundary. The test is needed as well
       because shifting by 64 is undefined in C. */
    if (num_bits > 0) {
        /* Unread bits sit at the top of the working word. With 3 bits left the mask covers the top
           three, and each of them must be one. */
        const uint64_t mask = UINT64_MAX << (64 - num_bits);
        if ((decoder->huffman_decoder.working_bits & mask) != mask) {
            DECODER_LOG(ERROR, decoder, "Huffman padding is not made of end-of-string bits");
            return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        }
    }
    return TAV_OP_SUCCESS;
}

int tav_hpack_decode_string(
    struct tav_hpack_decoder *decoder, struct tav_byte_cursor *to_decode, struct tav_byte_buf *output, bool *complete) {
    *complete = false;
    while (to_decode->len > 0) {
        switch (decoder->string_state) {
            case TAV_HPACK_STRING_STATE_INIT:
                /* Only peeks at the byte: its top bit is the Huffman flag, while the lower 7 bits
                   begin the length and are read in the next state. */
                decoder->string_use_huffman = (*to_decode->ptr & 0x80) != 0;
                /* Drops bits left over from the previous string, which would otherwise be decoded
                   as the start of this one. */
                tav_huffman_decoder_reset(&decoder->huffman_decoder);
                decoder->string_state = TAV_HPACK_STRING_STATE_LENGTH;
                decoder->string_remaining = 0;
                break;

            case TAV_HPACK_STRING_STATE_LENGTH: {
                /* `length` is lost on return, so the partial sum is kept in `string_remaining`
                   between calls and reloaded here. */
                uint64_t length = decoder->string_remaining;
                bool length_complete = false;
                int result = tav_hpack_decode_integer(decoder, to_decode, 7, &length, &length_complete);
                /* Where size_t is narrower than 64 bits, the cast below would silently cut the
                   length, so such a value is refused first. */
                if (length > SIZE_MAX) {
                    return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
                }
                decoder->string_remaining = (size_t)length;
                if (result) {
                    return TAV_OP_ERR;
                }
                if (!length_complete) {
                    return TAV_OP_SUCCESS;
                }
                /* An empty string must finish here. The loop runs only while input is left, so
                   moving on to the value state could wait for a byte that belongs to the next
                   item. */
                if (decoder->string_remaining == 0) {
                    decoder->string_state = TAV_HPACK_STRING_STATE_INIT;
                    *complete = true;
                    return TAV_OP_SUCCESS;
                }
                decoder->string_state = TAV_HPACK_STRING_STATE_VALUE;
                break;
            }

            case TAV_HPACK_STRING_STATE_VALUE: {
                /* Takes what this chunk offers: with 10 bytes due and 4 available it takes 4 and
                   leaves 6 for later calls. */
                size_t take = TAV_MIN(decoder->string_remaining, to_decode->len);
                struct tav_byte_cursor chunk = tav_byte_cursor_advance(to_decode, take);
                decoder->string_remaining -= take;
                if (decoder->string_use_huffman) {
                    /* Output is appended, never reset, which lets a value land right behind its
                       name. A code split between two chunks is carried over in the decoder's
                       leftover bits. */
                    if (tav_huffman_decode(&decoder->huffman_decoder, &chunk, output)) {
                        DECODER_LOGF(
                            ERROR, decoder, "Error from Huffman decoder: %s", tav_error_name(tav_last_error()));
                        return TAV_OP_ERR;
                    }
                    if (chunk.len > 0) {
                        DECODER_LOG(ERROR, decoder, "Huffman encoded end-of-string symbol is illegal");
                        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
                    }
                    /* Checked only after the last byte, since leftover bits earlier in the string
                       are the start of the next symbol and not padding. */
                    if (decoder->string_remaining == 0 && s_check_huffman_padding(decoder)) {
                        return TAV_OP_ERR;
                    }
                } else if (tav_byte_buf_append_dynamic(output, &chunk)) {
                    return TAV_OP_ERR;
                }
                if (decoder->string_remaining == 0) {
                    decoder->string_state = TAV_HPACK_STRING_STATE_INIT;
                    *complete = true;
                    return TAV_OP_SUCCESS;
                }
                break;
            }
        }
    }
    return TAV_OP_SUCCESS;
}

static void s_begin_literal(
    struct tav_hpack_decoder *decoder,
    enum tav_http_header_compression compression,
    enum tav_hpack_entry_type entry_type) {
    /* The byte that selected the entry type is not consumed, as its low bits start the name index.
       The prefix size is stored because the three literal kinds share one state but differ in how
       many bits that index has. */
    decoder->entry_state = TAV_HPACK_ENTRY_STATE_LITERAL_BEGIN;
    decoder->progress_entry.literal.compression = compression;
    decoder->progress_entry.literal.prefix_size = s_hpack_entry_num_prefix_bits[entry_type];
}

static int s_finish_literal(struct tav_hpack_decoder *decoder, struct tav_hpack_decode_result *result) {
    /* The scratch buffer holds the name followed directly by the value, so this one length splits
       it in two. */
    const size_t name_length = decoder->progress_entry.literal.name_length;
    struct tav_http_header header = {
        .name = {.len = name_length, .ptr = decoder->scratch.buffer},
        .value = {.len = decoder->scratch.len - name_length, .ptr = decoder->scratch.buffer + name_length},
        .compression = decoder->progress_entry.literal.compression,
    };
    /* Other compression modes leave the table alone. The insertion copies the text, so the table
       does not depend on the scratch buffer. A header too large for the table empties it but is
       still returned. */
    if (header.compression == TAV_HTTP_HEADER_COMPRESSION_USE_CACHE &&
        tav_hpack_insert_header(&decoder->context, &header)) {
        return TAV_OP_ERR;
    }
    result->type = TAV_HPACK_DECODE_T_HEADER_FIELD;
    /* The cursors point into `scratch`, which the next entry resets and overwrites. */
    result->data.header_field = header;
    decoder->block_start = false;
    decoder->entry_state = TAV_HPACK_ENTRY_STATE_INIT;
    return TAV_OP_SUCCESS;
}

int tav_hpack_decode(
    struct tav_hpack_decoder *decoder, struct tav_byte_cursor *to_decode, struct tav_hpack_decode_result *result) {
    TAV_PRECONDITION(decoder);
    TAV_PRECONDITION(to_decode);
    TAV_PRECONDITION(result);
    memset(result, 0, sizeof(*result));
    /* Holds unless an entry completes below, so running out of input needs no separate handling. */
    result->type = TAV_HPACK_DECODE_T_ONGOING;

    while (to_decode->len > 0) {
        switch (decoder->entry_state) {
            case TAV_HPACK_ENTRY_STATE_INIT: {
                memset(&decoder->progress_entry, 0, sizeof(decoder->progress_entry));
                /* Invalidates a literal field returned by the previous call. The cleared progress
                   fields give the integers below a clean start. */
                tav_byte_buf_reset(&decoder->scratch, false);
                const uint8_t first = *to_decode->ptr;
                /* The entry type is told by the highest set bit among the top four, so the tests
                   must run from 0x80 downwards: 0x82 is an indexed field although lower bits are
                   set too. The byte stays unread for the next state. */
                if (first & 0x80) {
                    decoder->entry_state = TAV_HPACK_ENTRY_STATE_INDEXED;
                } else if (first & 0x40) {
                    s_begin_literal(
                        decoder, TAV_HTTP_HEADER_COMPRESSION_USE_CACHE, TAV_HPACK_ENTRY_LITERAL_INCREMENTAL_INDEXING);
                } else if (first & 0x20) {
                    decoder->entry_state = TAV_HPACK_ENTRY_STATE_DYNAMIC_TABLE_RESIZE;
                } else if (first & 0x10) {
                    s_begin_literal(
                        decoder, TAV_HTTP_HEADER_COMPRESSION_NO_FORWARD_CACHE, TAV_HPACK_ENTRY_LITERAL_NEVER_INDEXED);
                } else {
                    s_begin_literal(
                        decoder, TAV_HTTP_HEADER_COMPRESSION_NO_CACHE, TAV_HPACK_ENTRY_LITERAL_WITHOUT_INDEXING);
                }
                break;
            }

            case TAV_HPACK_ENTRY_STATE_INDEXED: {
                bool complete = false;
                /* Decodes straight into `progress_entry`, so a partly read index survives until
                   the next call. */
                if (tav_hpack_decode_integer(
                        decoder,
                        to_decode,
                        s_hpack_entry_num_prefix_bits[TAV_HPACK_ENTRY_INDEXED_HEADER_FIELD],
                        &decoder->progress_entry.indexed.index,
                        &complete)) {
                    return TAV_OP_ERR;
                }
                if (!complete) {
                    return TAV_OP_SUCCESS;
                }
                const uint64_t index = decoder->progress_entry.indexed.index;
                /* Clamping keeps a huge index out of range. A plain cast to a 32-bit size_t would
                   turn 2^32 + 1 into the valid index 1. Index 0 is rejected by the lookup as well. */
                const struct tav_http_header *header =
                    tav_hpack_get_header(&decoder->context, index > SIZE_MAX ? SIZE_MAX : (size_t)index);
                if (!header) {
                    return TAV_OP_ERR;
                }
                result->type = TAV_HPACK_DECODE_T_HEADER_FIELD;
                /* Copies the cursors, not the text, so a field from the dynamic table is valid
                   only until its entry is evicted, which a later entry may cause. */
                result->data.header_field = *header;
                decoder->block_start = false;
                decoder->entry_state = TAV_HPACK_ENTRY_STATE_INIT;
                return TAV_OP_SUCCESS;
            }

            case TAV_HPACK_ENTRY_STATE_LITERAL_BEGIN: {
                bool complete = false;
                if (tav_hpack_decode_integer(
                        decoder,
                        to_decode,
                        decoder->progress_entry.literal.prefix_size,
                        &decoder->progress_entry.literal.name_index,
                        &complete)) {
                    return TAV_OP_ERR;
                }
                if (!complete) {
                    return TAV_OP_SUCCESS;
                }
                const uint64_t name_index = decoder->progress_entry.literal.name_index;
                /* Index 0 says that the name follows as a string. Any other value borrows the name
                   of an existing entry and goes straight to the value. */
                if (name_index == 0) {
                    decoder->entry_state = TAV_HPACK_ENTRY_STATE_LITERAL_NAME_STRING;
                    break;
                }
                const struct tav_http_header *header =
                    tav_hpack_get_header(&decoder->context, name_index > SIZE_MAX ? SIZE_MAX : (size_t)name_index);
                if (!header) {
                    return TAV_OP_ERR;
                }
                /* The name is copied out of the table before the insertion in s_finish_literal,
                   because that insertion may evict the very entry it came from. */
                if (tav_byte_buf_append_dynamic(&decoder->scratch, &header->name)) {
                    return TAV_OP_ERR;
                }
                decoder->progress_entry.literal.name_length = header->name.len;
                decoder->entry_state = TAV_HPACK_ENTRY_STATE_LITERAL_VALUE_STRING;
                break;
            }

            case TAV_HPACK_ENTRY_STATE_LITERAL_NAME_STRING: {
                bool complete = false;
                if (tav_hpack_decode_string(decoder, to_decode, &decoder->scratch, &complete)) {
                    return TAV_OP_ERR;
                }
                if (!complete) {
                    return TAV_OP_SUCCESS;
                }
                /* The scratch buffer was empty when the entry began, so its length now is the
                   name's length. It must be taken before the value is appended. */
                decoder->progress_entry.literal.name_length = decoder->scratch.len;
                decoder->entry_state = TAV_HPACK_ENTRY_STATE_LITERAL_VALUE_STRING;
                break;
            }

            case TAV_HPACK_ENTRY_STATE_LITERAL_VALUE_STRING: {
                bool complete = false;
                if (tav_hpack_decode_string(decoder, to_decode, &decoder->scratch, &complete)) {
                    return TAV_OP_ERR;
                }
                if (!complete) {
                    return TAV_OP_SUCCESS;
                }
                return s_finish_literal(decoder, result);
            }

            case TAV_HPACK_ENTRY_STATE_DYNAMIC_TABLE_RESIZE: {
                uint64_t size = decoder->progress_entry.dynamic_table_resize.size;
                bool complete = false;
                int failed = tav_hpack_decode_integer(
                    decoder,
                    to_decode,
                    s_hpack_entry_num_prefix_bits[TAV_HPACK_ENTRY_DYNAMIC_TABLE_SIZE_UPDATE],
                    &size,
                    &complete);
                /* Stored even when the integer is unfinished, since `size` is a local and the next
                   call reloads it from here. */
                decoder->progress_entry.dynamic_table_resize.size = size > SIZE_MAX ? SIZE_MAX : (size_t)size;
                if (failed) {
                    return TAV_OP_ERR;
                }
                if (!complete) {
                    return TAV_OP_SUCCESS;
                }
                /* The check comes before the table is touched. It also caps the size at a 32-bit
                   setting, so the casts to size_t below lose nothing. */
                if (size > decoder->protocol_max_size_setting) {
                    DECODER_LOG(ERROR, decoder, "Dynamic table update size is larger than the protocal setting");
                    return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
                }
                /* Only header fields clear `block_start`, so several size updates in a row may
                   open a block, but none may follow a field. */
                if (!decoder->block_start) {
                    DECODER_LOG(ERROR, decoder, "Dynamic table size update must come before the header block's fields");
                    return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
                }
                DECODER_LOGF(TRACE, decoder, "Dynamic table size update %zu", (size_t)size);
                /* Evicts entries at once when the new limit is lower, so indexes in the following
                   entries refer to the shrunken table. */
                if (tav_hpack_resize_dynamic_table(&decoder->context, (size_t)size)) {
                    return TAV_OP_ERR;
                }
                result->type = TAV_HPACK_DECODE_T_DYNAMIC_TABLE_RESIZE;
                result->data.dynamic_table_resize = (size_t)size;
                decoder->entry_state = TAV_HPACK_ENTRY_STATE_INIT;
                return TAV_OP_SUCCESS;
            }
        }
    }
    /* Input ran out between or inside entries and `result` still says ongoing. The decoder's
       states record where the next call resumes. */
    return TAV_OP_SUCCESS;
}

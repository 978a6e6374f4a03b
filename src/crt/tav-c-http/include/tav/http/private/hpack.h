#ifndef TAV_HTTP_PRIVATE_HPACK_H
#define TAV_HTTP_PRIVATE_HPACK_H
/*
 * HPACK header compression for HTTP/2: the static table with its process-wide reverse lookups, the
 * per-peer compression context (dynamic table as a ring with two reverse-lookup hash tables), the
 * encoder that turns a header list into a header block, the resumable decoder that turns header-block
 * bytes into one header field per completed entry, and the HPACK Huffman code as a symbol coder of
 * the compression library.
 *
 * Life: tav_hpack_static_table_init (HTTP library start-up) before any encoder or decoder is used,
 * tav_hpack_static_table_clean_up at the end. Encoders and decoders are embedded in their owners
 * (the HTTP/2 frame encoder and decoder); init and clean-up pair.
 *
 * Errors (raised, with -1 or null returned): TAV_ERROR_INVALID_INDEX (index 0 or past the dynamic
 * table), TAV_ERROR_OVERFLOW_DETECTED (an integer above 64 bits or with more than nine continuation
 * bytes; a table resize above 16 MiB), TAV_ERROR_INVALID_ARGUMENT (a size update above the advertised
 * setting or not at the start of a header block, an end-of-string symbol or bad padding in a Huffman
 * string, an unknown Huffman mode or compression hint), TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL (a bit
 * pattern that is no code), TAV_ERROR_OOM.
 *
 * Thread safety: the static lookups are written only by start-up and clean-up and read by any thread
 * in between. An encoder or decoder belongs to one connection and is used on its thread only.
 */
#include <tav/common/byte_buf.h>
#include <tav/common/hash_table.h>
#include <tav/compression/huffman.h>
#include <tav/http/private/hpack_header_field.h>

TAV_EXTERN_C_BEGIN

/* The five field representations, in the order of the two tables below. */
enum tav_hpack_entry_type {
    TAV_HPACK_ENTRY_INDEXED_HEADER_FIELD = 0,
    TAV_HPACK_ENTRY_LITERAL_INCREMENTAL_INDEXING = 1,
    TAV_HPACK_ENTRY_LITERAL_WITHOUT_INDEXING = 2,
    TAV_HPACK_ENTRY_LITERAL_NEVER_INDEXED = 3,
    TAV_HPACK_ENTRY_DYNAMIC_TABLE_SIZE_UPDATE = 4,
    TAV_HPACK_ENTRY_TYPE_COUNT,
};

/* First-byte pattern and integer prefix width of each representation. */
static const uint8_t s_hpack_entry_starting_bit_pattern[TAV_HPACK_ENTRY_TYPE_COUNT] = {0x80, 0x40, 0x00, 0x10, 0x20};
static const uint8_t s_hpack_entry_num_prefix_bits[TAV_HPACK_ENTRY_TYPE_COUNT] = {7, 6, 4, 4, 5};

enum tav_hpack_decode_type {
    /* The input ran out before an entry completed; progress is kept. */
    TAV_HPACK_DECODE_T_ONGOING = 0,
    TAV_HPACK_DECODE_T_HEADER_FIELD = 1,
    TAV_HPACK_DECODE_T_DYNAMIC_TABLE_RESIZE = 2,
};

struct tav_hpack_decode_result {
    enum tav_hpack_decode_type type;
    union {
        /* HEADER_FIELD: cursors into the static table (process life), a dynamic entry (until it is
         * evicted) or the decoder's scratch (until the next decode call). */
        struct tav_http_header header_field;
        /* DYNAMIC_TABLE_RESIZE: the new maximum size. */
        size_t dynamic_table_resize;
    } data;
};

enum tav_hpack_huffman_mode {
    /* Huffman only when strictly shorter than the raw string. */
    TAV_HPACK_HUFFMAN_SMALLEST = 0,
    TAV_HPACK_HUFFMAN_NEVER = 1,
    TAV_HPACK_HUFFMAN_ALWAYS = 2,
};

/* One dynamic table (the encoder's or the decoder's view of the peer's). */
struct tav_hpack_context {
    struct tav_allocator *allocator;
    tav_log_subject_t log_subject;
    const void *log_id;
    /* Ring of dynamic entries; index 62 lives at `first`, older ones follow. Null when capacity is 0. */
    struct tav_http_header *entries;
    size_t capacity;
    size_t count;
    size_t first;
    /* Sum of the entries' sizes (name + value + 32 each). */
    size_t size;
    size_t max_size;
    /* Header (name and value) -> ring slot, and name -> ring slot; keys point at ring slots. */
    struct tav_hash_table lookup_by_header;
    struct tav_hash_table lookup_by_name;
};

struct tav_hpack_encoder {
    const void *log_id;
    struct tav_huffman_encoder huffman_encoder;
    enum tav_hpack_huffman_mode huffman_mode;
    struct tav_hpack_context context;
    /* Table sizes the peer announced since the last header block; SIZE_MAX when none. */
    size_t pending_latest_size;
    size_t pending_smallest_size;
    bool size_update_pending;
};

enum tav_hpack_decoder_integer_state {
    TAV_HPACK_INTEGER_STATE_INIT = 0,
    TAV_HPACK_INTEGER_STATE_VALUE = 1,
};

enum tav_hpack_decoder_string_state {
    TAV_HPACK_STRING_STATE_INIT = 0,
    TAV_HPACK_STRING_STATE_LENGTH = 1,
    TAV_HPACK_STRING_STATE_VALUE = 2,
};

enum tav_hpack_decoder_entry_state {
    TAV_HPACK_ENTRY_STATE_INIT = 0,
    TAV_HPACK_ENTRY_STATE_INDEXED = 1,
    TAV_HPACK_ENTRY_STATE_LITERAL_BEGIN = 2,
    TAV_HPACK_ENTRY_STATE_LITERAL_NAME_STRING = 3,
    TAV_HPACK_ENTRY_STATE_LITERAL_VALUE_STRING = 4,
    TAV_HPACK_ENTRY_STATE_DYNAMIC_TABLE_RESIZE = 5,
};

struct tav_hpack_decoder {
    const void *log_id;
    struct tav_huffman_decoder huffman_decoder;
    struct tav_hpack_context context;
    /* The header-table size this endpoint advertised (size updates may not exceed it). */
    size_t protocol_max_size_setting;
    /* False once a header field of the current block was decoded: size updates are only valid before. */
    bool block_start;

    enum tav_hpack_decoder_integer_state integer_state;
    uint8_t integer_bit_count;

    enum tav_hpack_decoder_string_state string_state;
    bool string_use_huffman;
    size_t string_remaining;

    enum tav_hpack_decoder_entry_state entry_state;
    union {
        struct {
            uint64_t index;
        } indexed;
        struct {
            uint8_t prefix_size;
            enum tav_http_header_compression compression;
            uint64_t name_index;
            size_t name_length;
        } literal;
        struct {
            size_t size;
        } dynamic_table_resize;
    } progress_entry;

    /* A literal's name followed by its value. */
    struct tav_byte_buf scratch;
};

/* ---- static table (HTTP library start-up and clean-up) ---- */

/* Builds the process-wide reverse lookups; fatal on failure. A second call is a no-op. */
void tav_hpack_static_table_init(struct tav_allocator *allocator);
/* Frees them; nothing when not built. */
void tav_hpack_static_table_clean_up(void);

/* ---- context ---- */

/* Ring of 512 slots, both lookups with 512 slots, max size 4096. Errors: TAV_ERROR_OOM. */
int tav_hpack_context_init(
    struct tav_hpack_context *context,
    struct tav_allocator *allocator,
    tav_log_subject_t log_subject,
    const void *log_id);
/* Releases every entry (oldest first), the ring and the lookups, and zeroes the record. */
void tav_hpack_context_clean_up(struct tav_hpack_context *context);

/* Name length + value length + 32. */
size_t tav_hpack_get_header_size(const struct tav_http_header *header);
size_t tav_hpack_get_dynamic_table_num_elements(const struct tav_hpack_context *context);
size_t tav_hpack_get_dynamic_table_max_size(const struct tav_hpack_context *context);

/* The static (1-61) or dynamic (62 on, newest first) entry; null with TAV_ERROR_INVALID_INDEX. */
const struct tav_http_header *tav_hpack_get_header(const struct tav_hpack_context *context, size_t index);

/* Index of the best match (name and value when `search_value` and one exists, else name), 0 when
 * none. `found_value` tells whether the match covers a non-empty value. */
size_t tav_hpack_find_index(
    const struct tav_hpack_context *context,
    const struct tav_http_header *header,
    bool search_value,
    bool *found_value);

/* Copies the header in as the newest entry, evicting as needed (an entry larger than the maximum
 * empties the table and is not stored). Errors: TAV_ERROR_OOM. */
int tav_hpack_insert_header(struct tav_hpack_context *context, const struct tav_http_header *header);

/* Evicts down to the new maximum and shrinks the ring to the entries left.
 * Errors: TAV_ERROR_OVERFLOW_DETECTED above 16 MiB, TAV_ERROR_OOM. */
int tav_hpack_resize_dynamic_table(struct tav_hpack_context *context, size_t new_max_size);

/* ---- encoder ---- */

int tav_hpack_encoder_init(struct tav_hpack_encoder *encoder, struct tav_allocator *allocator, const void *log_id);
void tav_hpack_encoder_clean_up(struct tav_hpack_encoder *encoder);
void tav_hpack_encoder_set_huffman_mode(struct tav_hpack_encoder *encoder, enum tav_hpack_huffman_mode mode);
/* The peer's SETTINGS changed the table size: the next header block opens with size updates. */
void tav_hpack_encoder_update_max_table_size(struct tav_hpack_encoder *encoder, uint32_t new_max_size);

/* Appends the integer with an N-bit prefix (N = prefix_size, 1-8) under the starting bit pattern,
 * growing the output. On failure the output is as before. */
int tav_hpack_encode_integer(uint64_t integer, uint8_t starting_bits, uint8_t prefix_size, struct tav_byte_buf *output);

/* Appends a string literal (raw or Huffman per the mode), growing the output; on failure the output
 * is as before. */
int tav_hpack_encode_string(
    struct tav_hpack_encoder *encoder, struct tav_byte_cursor to_encode, struct tav_byte_buf *output);

/* Appends the pending size updates and then every header, growing the output. On failure the headers
 * before the failing one stay written (and indexed); the failing one leaves nothing. */
int tav_hpack_encode_header_block(
    struct tav_hpack_encoder *encoder, const struct tav_http_headers *headers, struct tav_byte_buf *output);

/* ---- decoder ---- */

int tav_hpack_decoder_init(struct tav_hpack_decoder *decoder, struct tav_allocator *allocator, const void *log_id);
void tav_hpack_decoder_clean_up(struct tav_hpack_decoder *decoder);
/* This endpoint's header-table size setting took effect (the peer acknowledged it). */
void tav_hpack_decoder_update_max_table_size(struct tav_hpack_decoder *decoder, uint32_t setting_max_size);

/* Resumable integer with an N-bit prefix: `complete` false when the cursor ran out first. */
int tav_hpack_decode_integer(
    struct tav_hpack_decoder *decoder,
    struct tav_byte_cursor *to_decode,
    uint8_t prefix_size,
    uint64_t *integer,
    bool *complete);

/* Resumable string literal, appended to `output` (which grows). */
int tav_hpack_decode_string(
    struct tav_hpack_decoder *decoder, struct tav_byte_cursor *to_decode, struct tav_byte_buf *output, bool *complete);

/* Consumes bytes until one entry completes (the result says which) or the cursor is empty (ONGOING). */
int tav_hpack_decode(
    struct tav_hpack_decoder *decoder, struct tav_byte_cursor *to_decode, struct tav_hpack_decode_result *result);

/* A new header block begins: a dynamic-table size update is valid only before its first field. */
void tav_hpack_decoder_begin_header_block(struct tav_hpack_decoder *decoder);

/* ---- Huffman code ---- */

/* The HPACK Huffman code as a symbol coder (no user data). */
struct tav_huffman_symbol_coder *hpack_get_coder(void);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_PRIVATE_HPACK_H */

#ifndef TAV_EVENT_STREAM_EVENT_STREAM_H
#define TAV_EVENT_STREAM_EVENT_STREAM_H
/*
 * Event-stream framing: discrete messages on a byte stream.
 *
 * Wire form of one message (big-endian, no padding):
 *   total length (4) | headers length (4) | prelude CRC32 of bytes 0..7 (4) |
 *   headers | payload | message CRC32 of every byte before it (4)
 * One header: name length (1, 0..127) | name | type (1) | value as the type prescribes (fixed-size
 * types: 0, 0, 1, 2, 4, 8, 8 or 16 bytes; byte buffer and string: 2-byte length, then the bytes).
 * Limits: a header block of at most 128 KiB, a message of at most 16 MiB, and a byte-buffer or string
 * value of at most 32767 bytes (TAV_EVENT_STREAM_HEADER_VALUE_LEN_MAX). The limits hold alike for the
 * builders, the whole-message reader and the streaming decoder: a length field of 32768 or more is
 * refused with TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN by all of them.
 *
 * This header holds the whole-message operations (build, check, read, dump), the header lists and
 * typed header access, and the streaming decoder that parses messages out of input arriving in
 * pieces of any size. Functions answer 0 or -1 after raising an error code (the event-stream codes
 * below or the common ones); null required arguments are fatal assertions.
 *
 * Thread safety: nothing locks. A message, header list, record or decoder is used by one thread at a
 * time; messages over caller bytes may be read concurrently while nobody writes those bytes.
 */
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>
#include <tav/common/macros.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

TAV_EXTERN_C_BEGIN

enum tav_event_stream_errors {
    TAV_ERROR_EVENT_STREAM_BUFFER_LENGTH_MISMATCH = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_EVENT_STREAM_PACKAGE_ID),
    TAV_ERROR_EVENT_STREAM_INSUFFICIENT_BUFFER_LEN,
    TAV_ERROR_EVENT_STREAM_MESSAGE_FIELD_SIZE_EXCEEDED,
    TAV_ERROR_EVENT_STREAM_PRELUDE_CHECKSUM_FAILURE,
    TAV_ERROR_EVENT_STREAM_MESSAGE_CHECKSUM_FAILURE,
    TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN,
    TAV_ERROR_EVENT_STREAM_MESSAGE_UNKNOWN_HEADER_TYPE,
    TAV_ERROR_EVENT_STREAM_MESSAGE_PARSER_ILLEGAL_STATE,
    TAV_ERROR_EVENT_STREAM_RPC_CONNECTION_CLOSED,
    TAV_ERROR_EVENT_STREAM_RPC_PROTOCOL_ERROR,
    TAV_ERROR_EVENT_STREAM_RPC_STREAM_CLOSED,
    TAV_ERROR_EVENT_STREAM_RPC_STREAM_NOT_ACTIVATED,

    TAV_ERROR_EVENT_STREAM_END_RANGE = TAV_ERROR_ENUM_END_RANGE(TAV_C_EVENT_STREAM_PACKAGE_ID),
};

enum tav_event_stream_log_subject {
    TAV_LS_EVENT_STREAM_GENERAL = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_EVENT_STREAM_PACKAGE_ID),
    TAV_LS_EVENT_STREAM_CHANNEL_HANDLER,
    TAV_LS_EVENT_STREAM_RPC_SERVER,
    TAV_LS_EVENT_STREAM_RPC_CLIENT,

    TAV_LS_EVENT_STREAM_LAST = TAV_LOG_SUBJECT_END_RANGE(TAV_C_EVENT_STREAM_PACKAGE_ID),
};

#define TAV_EVENT_STREAM_PRELUDE_LENGTH 12
#define TAV_EVENT_STREAM_TRAILER_LENGTH 4
#define TAV_EVENT_STREAM_MAX_HEADERS_SIZE (128 * 1024)
#define TAV_EVENT_STREAM_MAX_MESSAGE_SIZE (16 * 1024 * 1024)
#define TAV_EVENT_STREAM_HEADER_NAME_LEN_MAX 127
#define TAV_EVENT_STREAM_HEADER_VALUE_LEN_MAX 32767
#define TAV_EVENT_STREAM_HEADER_STATIC_VALUE_LEN 16

enum tav_event_stream_header_value_type {
    TAV_EVENT_STREAM_HEADER_BOOL_TRUE = 0,
    TAV_EVENT_STREAM_HEADER_BOOL_FALSE,
    TAV_EVENT_STREAM_HEADER_BYTE,
    TAV_EVENT_STREAM_HEADER_INT16,
    TAV_EVENT_STREAM_HEADER_INT32,
    TAV_EVENT_STREAM_HEADER_INT64,
    TAV_EVENT_STREAM_HEADER_BYTE_BUF,
    TAV_EVENT_STREAM_HEADER_STRING,
    TAV_EVENT_STREAM_HEADER_TIMESTAMP,
    TAV_EVENT_STREAM_HEADER_UUID,
};

/* One header in memory. Fixed-size values are kept in wire (big-endian) order in static_val; byte
 * buffer and string values refer to their bytes, owned by the header list when value_owned is set. */
struct tav_event_stream_header_value_pair {
    uint8_t header_name_len;
    char header_name[TAV_EVENT_STREAM_HEADER_NAME_LEN_MAX];
    enum tav_event_stream_header_value_type header_value_type;
    union {
        uint8_t *variable_len_val;
        uint8_t static_val[TAV_EVENT_STREAM_HEADER_STATIC_VALUE_LEN];
    } header_value;
    uint16_t header_value_len;
    int8_t value_owned;
};

struct tav_event_stream_message {
    struct tav_allocator *alloc;
    /* The whole encoded message; owns its bytes when its allocator is set. */
    struct tav_byte_buf message_buffer;
};

/* ---- header blocks ---- */

/* Bytes of the encoded header block; 0 for a missing or empty list. */
uint32_t tav_event_stream_compute_headers_required_buffer_len(const struct tav_array_list *headers);
/* Appends the encoded headers within the buffer's free capacity (never grows it).
 * TAV_ERROR_EVENT_STREAM_INSUFFICIENT_BUFFER_LEN when they do not fit (what fitted stays). */
int tav_event_stream_write_headers_to_buffer_safe(const struct tav_array_list *headers, struct tav_byte_buf *buf);
/* Encodes into `buffer`, which holds at least the required length; answers the bytes written, 0 on
 * failure. */
size_t tav_event_stream_write_headers_to_buffer(const struct tav_array_list *headers, uint8_t *buffer);
/* Parses a header block and appends one record per header; records already appended stay on failure.
 * Byte-buffer and string values refer into `buffer`. */
int tav_event_stream_read_headers_from_buffer(
    struct tav_array_list *headers, const uint8_t *buffer, size_t headers_len);

/* ---- messages ---- */

/* Builds a complete message in a new buffer of exactly its total length from `alloc`. */
int tav_event_stream_message_init(
    struct tav_event_stream_message *message,
    struct tav_allocator *alloc,
    const struct tav_array_list *headers,
    const struct tav_byte_buf *payload);
/* Checks a complete message in `buffer` and refers to those bytes (the caller keeps them alive).
 * Codes: BUFFER_LENGTH_MISMATCH, MESSAGE_FIELD_SIZE_EXCEEDED, PRELUDE_CHECKSUM_FAILURE,
 * MESSAGE_CHECKSUM_FAILURE, MESSAGE_INVALID_HEADERS_LEN (message left empty). */
int tav_event_stream_message_from_buffer(
    struct tav_event_stream_message *message, struct tav_allocator *alloc, const struct tav_byte_buf *buffer);
/* The same checks; the message then holds its own copy from `alloc`. */
int tav_event_stream_message_from_buffer_copy(
    struct tav_event_stream_message *message, struct tav_allocator *alloc, const struct tav_byte_buf *buffer);
void tav_event_stream_message_clean_up(struct tav_event_stream_message *message);

uint32_t tav_event_stream_message_total_length(const struct tav_event_stream_message *message);
uint32_t tav_event_stream_message_headers_len(const struct tav_event_stream_message *message);
uint32_t tav_event_stream_message_prelude_crc(const struct tav_event_stream_message *message);
uint32_t tav_event_stream_message_message_crc(const struct tav_event_stream_message *message);
uint32_t tav_event_stream_message_payload_len(const struct tav_event_stream_message *message);
const uint8_t *tav_event_stream_message_payload(const struct tav_event_stream_message *message);
const uint8_t *tav_event_stream_message_buffer(const struct tav_event_stream_message *message);
/* Reads the message's header block into `headers`; the records refer into the message's bytes. */
int tav_event_stream_message_headers(const struct tav_event_stream_message *message, struct tav_array_list *headers);
/* Writes a readable JSON-like dump (values and payload in base64) to `fd`; answers 0. */
int tav_event_stream_message_to_debug_str(FILE *fd, const struct tav_event_stream_message *message);

/* ---- header lists and builders ---- */

int tav_event_stream_headers_list_init(struct tav_array_list *headers, struct tav_allocator *allocator);
/* Releases every owned value, then the list. A list that is not a valid array list is left untouched. */
void tav_event_stream_headers_list_cleanup(struct tav_array_list *headers);

/* Builders: a name of 128 bytes or more, a string/byte-buffer value of 32768 bytes or more and a UUID
 * that is not 16 bytes raise TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN. */
int tav_event_stream_add_bool_header(struct tav_array_list *headers, const char *name, uint8_t name_len, int8_t value);
int tav_event_stream_add_byte_header(struct tav_array_list *headers, const char *name, uint8_t name_len, int8_t value);
int tav_event_stream_add_int16_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, int16_t value);
int tav_event_stream_add_int32_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, int32_t value);
int tav_event_stream_add_int64_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, int64_t value);
int tav_event_stream_add_timestamp_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, int64_t value);
int tav_event_stream_add_uuid_header(
    struct tav_array_list *headers, const char *name, uint8_t name_len, const uint8_t *value);
/* `copy` set: the value is copied into memory owned by the list; otherwise it is referenced. */
int tav_event_stream_add_string_header(
    struct tav_array_list *headers,
    const char *name,
    uint8_t name_len,
    const char *value,
    uint16_t value_len,
    int8_t copy);
int tav_event_stream_add_bytebuf_header(
    struct tav_array_list *headers,
    const char *name,
    uint8_t name_len,
    uint8_t *value,
    uint16_t value_len,
    int8_t copy);

int tav_event_stream_add_bool_header_by_cursor(struct tav_array_list *headers, struct tav_byte_cursor name, bool value);
int tav_event_stream_add_byte_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int8_t value);
int tav_event_stream_add_int16_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int16_t value);
int tav_event_stream_add_int32_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int32_t value);
int tav_event_stream_add_int64_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int64_t value);
int tav_event_stream_add_timestamp_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, int64_t value);
/* The value cursor must hold exactly 16 bytes. */
int tav_event_stream_add_uuid_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, struct tav_byte_cursor value);
/* Always copied into list-owned memory. */
int tav_event_stream_add_string_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, struct tav_byte_cursor value);
int tav_event_stream_add_byte_buf_header_by_cursor(
    struct tav_array_list *headers, struct tav_byte_cursor name, struct tav_byte_cursor value);

/* Appends a copy of a prepared record; byte-buffer and string values are copied and owned by the list. */
int tav_event_stream_add_header(
    struct tav_array_list *headers, const struct tav_event_stream_header_value_pair *header);

/* Records returned by value, nothing allocated; the string form refers to the value's bytes. */
struct tav_event_stream_header_value_pair
tav_event_stream_create_string_header(struct tav_byte_cursor name, struct tav_byte_cursor value);
struct tav_event_stream_header_value_pair
tav_event_stream_create_int32_header(struct tav_byte_cursor name, int32_t value);

/* ---- header getters (the caller asks for the type it expects; nothing checks it) ---- */

struct tav_byte_buf tav_event_stream_header_name(struct tav_event_stream_header_value_pair *header);
int8_t tav_event_stream_header_value_as_byte(struct tav_event_stream_header_value_pair *header);
int16_t tav_event_stream_header_value_as_int16(struct tav_event_stream_header_value_pair *header);
int32_t tav_event_stream_header_value_as_int32(struct tav_event_stream_header_value_pair *header);
int64_t tav_event_stream_header_value_as_int64(struct tav_event_stream_header_value_pair *header);
int64_t tav_event_stream_header_value_as_timestamp(struct tav_event_stream_header_value_pair *header);
bool tav_event_stream_header_value_as_bool(struct tav_event_stream_header_value_pair *header);
struct tav_byte_buf tav_event_stream_header_value_as_string(struct tav_event_stream_header_value_pair *header);
struct tav_byte_buf tav_event_stream_header_value_as_bytebuf(struct tav_event_stream_header_value_pair *header);
struct tav_byte_buf tav_event_stream_header_value_as_uuid(struct tav_event_stream_header_value_pair *header);
uint16_t tav_event_stream_header_value_length(struct tav_event_stream_header_value_pair *header);

/* ---- streaming decoder ---- */

struct tav_event_stream_message_prelude {
    uint32_t total_len;
    uint32_t headers_len;
    uint32_t prelude_crc;
};

struct tav_event_stream_streaming_decoder;

/* A payload piece over the input bytes (valid during the call); final_segment is 1 for the last. */
typedef void(tav_event_stream_process_on_payload_segment_fn)(
    struct tav_event_stream_streaming_decoder *decoder,
    struct tav_byte_buf *payload,
    int8_t final_segment,
    void *user_data);
typedef void(tav_event_stream_prelude_received_fn)(
    struct tav_event_stream_streaming_decoder *decoder,
    struct tav_event_stream_message_prelude *prelude,
    void *user_data);
/* A complete header (valid during the call; copy what you keep). */
typedef void(tav_event_stream_header_received_fn)(
    struct tav_event_stream_streaming_decoder *decoder,
    struct tav_event_stream_message_prelude *prelude,
    struct tav_event_stream_header_value_pair *header,
    void *user_data);
typedef void(tav_event_stream_on_complete_fn)(
    struct tav_event_stream_streaming_decoder *decoder, uint32_t message_crc, void *user_data);
/* Checksum and size failures; `message` is NUL-terminated. */
typedef void(tav_event_stream_on_error_fn)(
    struct tav_event_stream_streaming_decoder *decoder,
    struct tav_event_stream_message_prelude *prelude,
    int error_code,
    const char *message,
    void *user_data);

typedef int(tav_event_stream_decoder_state_fn)(
    struct tav_event_stream_streaming_decoder *decoder, const uint8_t *data, size_t len, size_t *processed);

struct tav_event_stream_streaming_decoder {
    struct tav_allocator *alloc;
    uint8_t working_buffer[TAV_EVENT_STREAM_PRELUDE_LENGTH];
    size_t message_pos;
    uint32_t running_crc;
    size_t current_header_name_offset;
    size_t current_header_value_offset;
    struct tav_event_stream_header_value_pair current_header;
    struct tav_event_stream_message_prelude prelude;
    tav_event_stream_decoder_state_fn *state;
    tav_event_stream_process_on_payload_segment_fn *on_payload_segment;
    tav_event_stream_prelude_received_fn *on_prelude;
    tav_event_stream_header_received_fn *on_header;
    tav_event_stream_on_complete_fn *on_complete;
    tav_event_stream_on_error_fn *on_error;
    void *user_data;
};

struct tav_event_stream_streaming_decoder_options {
    tav_event_stream_process_on_payload_segment_fn *on_payload_segment;
    tav_event_stream_prelude_received_fn *on_prelude;
    tav_event_stream_header_received_fn *on_header;
    tav_event_stream_on_complete_fn *on_complete;
    tav_event_stream_on_error_fn *on_error;
    void *user_data;
};

void tav_event_stream_streaming_decoder_init(
    struct tav_event_stream_streaming_decoder *decoder,
    struct tav_allocator *alloc,
    tav_event_stream_process_on_payload_segment_fn *on_payload_segment,
    tav_event_stream_prelude_received_fn *on_prelude,
    tav_event_stream_header_received_fn *on_header,
    tav_event_stream_on_error_fn *on_error,
    void *user_data);
void tav_event_stream_streaming_decoder_init_from_options(
    struct tav_event_stream_streaming_decoder *decoder,
    struct tav_allocator *alloc,
    const struct tav_event_stream_streaming_decoder_options *options);
/* Feeds bytes of any piece size. -1 (error raised) when a check fails; the decoder is then not usable
 * until cleaned up or initialised again. A prelude whose total length is below 16 or below its headers
 * length + 16 is rejected with TAV_ERROR_EVENT_STREAM_MESSAGE_INVALID_HEADERS_LEN (on_error called).
 * A header name length above 127 or a byte-buffer/string value length above 32767 fails with the same
 * code when its length field is read (on_error not called). */
int tav_event_stream_streaming_decoder_pump(
    struct tav_event_stream_streaming_decoder *decoder, const struct tav_byte_buf *data);
void tav_event_stream_streaming_decoder_clean_up(struct tav_event_stream_streaming_decoder *decoder);

/* ---- library start-up ---- */

/* Starts the I/O library and registers the event-stream error table and log subjects. Idempotent. */
void tav_event_stream_library_init(struct tav_allocator *allocator);
/* Unregisters the error table (the log subjects stay) and cleans up the I/O library. */
void tav_event_stream_library_clean_up(void);

TAV_EXTERN_C_END

#endif /* TAV_EVENT_STREAM_EVENT_STREAM_H */

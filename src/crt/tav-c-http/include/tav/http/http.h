#ifndef TAV_HTTP_HTTP_H
#define TAV_HTTP_HTTP_H
/*
 * The HTTP library: start-up and clean-up, its error codes (slot 2: 2048 .. 3071) and log subjects
 * (2048 .. 2058), and the small shared vocabulary: methods, well-known header names, protocol
 * versions and status reason phrases.
 *
 * Start-up and clean-up are once-only through one process-wide flag (no reference count): the first
 * clean-up after any number of start-ups stops the library. Neither is thread-safe; they run on the
 * thread that starts and stops the runtime. Between them the lookup tables are read-only and may be
 * read from any thread.
 */
#include <tav/common/allocator.h>
#include <tav/common/byte_buf.h>
#include <tav/common/error.h>
#include <tav/common/logging.h>
#include <tav/common/macros.h>
#include <tav/common/string.h>

TAV_EXTERN_C_BEGIN

enum tav_http_errors {
    TAV_ERROR_HTTP_UNKNOWN = TAV_ERROR_ENUM_BEGIN_RANGE(TAV_C_HTTP_PACKAGE_ID),
    TAV_ERROR_HTTP_HEADER_NOT_FOUND,
    TAV_ERROR_HTTP_INVALID_HEADER_FIELD,
    TAV_ERROR_HTTP_INVALID_HEADER_NAME,
    TAV_ERROR_HTTP_INVALID_HEADER_VALUE,
    TAV_ERROR_HTTP_INVALID_METHOD,
    TAV_ERROR_HTTP_INVALID_PATH,
    TAV_ERROR_HTTP_INVALID_STATUS_CODE,
    TAV_ERROR_HTTP_MISSING_BODY_STREAM,
    TAV_ERROR_HTTP_INVALID_BODY_STREAM,
    TAV_ERROR_HTTP_CONNECTION_CLOSED,
    TAV_ERROR_HTTP_SWITCHED_PROTOCOLS,
    TAV_ERROR_HTTP_UNSUPPORTED_PROTOCOL,
    TAV_ERROR_HTTP_REACTION_REQUIRED,
    TAV_ERROR_HTTP_DATA_NOT_AVAILABLE,
    TAV_ERROR_HTTP_OUTGOING_STREAM_LENGTH_INCORRECT,
    TAV_ERROR_HTTP_CALLBACK_FAILURE,
    TAV_ERROR_HTTP_WEBSOCKET_UPGRADE_FAILURE,
    TAV_ERROR_HTTP_WEBSOCKET_CLOSE_FRAME_SENT,
    TAV_ERROR_HTTP_WEBSOCKET_IS_MIDCHANNEL_HANDLER,
    TAV_ERROR_HTTP_CONNECTION_MANAGER_INVALID_STATE_FOR_ACQUIRE,
    TAV_ERROR_HTTP_CONNECTION_MANAGER_VENDED_CONNECTION_UNDERFLOW,
    TAV_ERROR_HTTP_SERVER_CLOSED,
    TAV_ERROR_HTTP_PROXY_CONNECT_FAILED,
    TAV_ERROR_HTTP_CONNECTION_MANAGER_SHUTTING_DOWN,
    TAV_ERROR_HTTP_CHANNEL_THROUGHPUT_FAILURE,
    TAV_ERROR_HTTP_PROTOCOL_ERROR,
    TAV_ERROR_HTTP_STREAM_IDS_EXHAUSTED,
    TAV_ERROR_HTTP_GOAWAY_RECEIVED,
    TAV_ERROR_HTTP_RST_STREAM_RECEIVED,
    TAV_ERROR_HTTP_RST_STREAM_SENT,
    TAV_ERROR_HTTP_STREAM_NOT_ACTIVATED,
    TAV_ERROR_HTTP_STREAM_HAS_COMPLETED,
    TAV_ERROR_HTTP_PROXY_STRATEGY_NTLM_CHALLENGE_TOKEN_MISSING,
    TAV_ERROR_HTTP_PROXY_STRATEGY_TOKEN_RETRIEVAL_FAILURE,
    TAV_ERROR_HTTP_PROXY_CONNECT_FAILED_RETRYABLE,
    TAV_ERROR_HTTP_PROTOCOL_SWITCH_FAILURE,
    TAV_ERROR_HTTP_MAX_CONCURRENT_STREAMS_EXCEEDED,
    TAV_ERROR_HTTP_STREAM_MANAGER_SHUTTING_DOWN,
    TAV_ERROR_HTTP_STREAM_MANAGER_CONNECTION_ACQUIRE_FAILURE,
    TAV_ERROR_HTTP_STREAM_MANAGER_UNEXPECTED_HTTP_VERSION,
    TAV_ERROR_HTTP_WEBSOCKET_PROTOCOL_ERROR,
    TAV_ERROR_HTTP_MANUAL_WRITE_NOT_ENABLED,
    TAV_ERROR_HTTP_MANUAL_WRITE_HAS_COMPLETED,
    TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT,

    TAV_ERROR_HTTP_END_RANGE = TAV_ERROR_ENUM_END_RANGE(TAV_C_HTTP_PACKAGE_ID),
};

enum tav_http_log_subject {
    TAV_LS_HTTP_GENERAL = TAV_LOG_SUBJECT_BEGIN_RANGE(TAV_C_HTTP_PACKAGE_ID),
    TAV_LS_HTTP_CONNECTION,
    TAV_LS_HTTP_ENCODER,
    TAV_LS_HTTP_DECODER,
    TAV_LS_HTTP_SERVER,
    TAV_LS_HTTP_STREAM,
    TAV_LS_HTTP_CONNECTION_MANAGER,
    TAV_LS_HTTP_STREAM_MANAGER,
    TAV_LS_HTTP_WEBSOCKET,
    TAV_LS_HTTP_WEBSOCKET_SETUP,
    TAV_LS_HTTP_PROXY_NEGOTIATION,
};

/* Methods recognised by name (case-sensitive); every other method string maps to UNKNOWN. */
enum tav_http_method {
    TAV_HTTP_METHOD_UNKNOWN = 0,
    TAV_HTTP_METHOD_GET,
    TAV_HTTP_METHOD_HEAD,
    TAV_HTTP_METHOD_CONNECT,
    TAV_HTTP_METHOD_COUNT,
};

/* Well-known header names, each standing for one lower-case name. */
enum tav_http_header_name {
    TAV_HTTP_HEADER_UNKNOWN = 0,
    TAV_HTTP_HEADER_METHOD,
    TAV_HTTP_HEADER_SCHEME,
    TAV_HTTP_HEADER_AUTHORITY,
    TAV_HTTP_HEADER_PATH,
    TAV_HTTP_HEADER_STATUS,
    TAV_HTTP_HEADER_CONNECTION,
    TAV_HTTP_HEADER_CONTENT_LENGTH,
    TAV_HTTP_HEADER_EXPECT,
    TAV_HTTP_HEADER_TRANSFER_ENCODING,
    TAV_HTTP_HEADER_COOKIE,
    TAV_HTTP_HEADER_SET_COOKIE,
    TAV_HTTP_HEADER_HOST,
    TAV_HTTP_HEADER_CACHE_CONTROL,
    TAV_HTTP_HEADER_MAX_FORWARDS,
    TAV_HTTP_HEADER_PRAGMA,
    TAV_HTTP_HEADER_RANGE,
    TAV_HTTP_HEADER_TE,
    TAV_HTTP_HEADER_CONTENT_ENCODING,
    TAV_HTTP_HEADER_CONTENT_TYPE,
    TAV_HTTP_HEADER_CONTENT_RANGE,
    TAV_HTTP_HEADER_TRAILER,
    TAV_HTTP_HEADER_WWW_AUTHENTICATE,
    TAV_HTTP_HEADER_AUTHORIZATION,
    TAV_HTTP_HEADER_PROXY_AUTHENTICATE,
    TAV_HTTP_HEADER_PROXY_AUTHORIZATION,
    TAV_HTTP_HEADER_AGE,
    TAV_HTTP_HEADER_EXPIRES,
    TAV_HTTP_HEADER_DATE,
    TAV_HTTP_HEADER_LOCATION,
    TAV_HTTP_HEADER_RETRY_AFTER,
    TAV_HTTP_HEADER_VARY,
    TAV_HTTP_HEADER_WARNING,
    TAV_HTTP_HEADER_UPGRADE,
    TAV_HTTP_HEADER_KEEP_ALIVE,
    TAV_HTTP_HEADER_PROXY_CONNECTION,
    TAV_HTTP_HEADER_COUNT,
};

enum tav_http_version {
    TAV_HTTP_VERSION_UNKNOWN = 0,
    TAV_HTTP_VERSION_1_0 = 1,
    TAV_HTTP_VERSION_1_1 = 2,
    TAV_HTTP_VERSION_2 = 3,
    TAV_HTTP_VERSION_COUNT,
};

/* Held wherever a status is expected and none is known yet. */
#define TAV_HTTP_STATUS_CODE_UNKNOWN (-1)

/* Method strings (only GET, HEAD and CONNECT are in the lookup table). */
extern const struct tav_byte_cursor tav_http_method_get;
extern const struct tav_byte_cursor tav_http_method_head;
extern const struct tav_byte_cursor tav_http_method_post;
extern const struct tav_byte_cursor tav_http_method_put;
extern const struct tav_byte_cursor tav_http_method_delete;
extern const struct tav_byte_cursor tav_http_method_connect;
extern const struct tav_byte_cursor tav_http_method_options;

/* HTTP/2 pseudo-header names. */
extern const struct tav_byte_cursor tav_http_header_method;
extern const struct tav_byte_cursor tav_http_header_scheme;
extern const struct tav_byte_cursor tav_http_header_authority;
extern const struct tav_byte_cursor tav_http_header_path;
extern const struct tav_byte_cursor tav_http_header_status;

/* Starts the I/O and compression libraries, registers the errors and log subjects and builds the
 * lookup tables (and the HPACK static table where that is linked in). A second call while started
 * does nothing. Out of memory here is a fatal assertion. */
void tav_http_library_init(struct tav_allocator *allocator);
/* Joins the managed threads, unregisters the tables, frees the lookup tables and stops the
 * compression and I/O libraries. Does nothing unless started. */
void tav_http_library_clean_up(void);
/* Ends the process with a fatal log line when the library has not been started. */
void tav_http_fatal_assert_library_initialized(void);

/* Case-sensitive; TAV_HTTP_METHOD_UNKNOWN for anything but GET, HEAD and CONNECT. */
enum tav_http_method tav_http_str_to_method(struct tav_byte_cursor cursor);
/* Case-insensitive; TAV_HTTP_HEADER_UNKNOWN when not well-known. */
enum tav_http_header_name tav_http_str_to_header_name(struct tav_byte_cursor cursor);
/* Exact match against the lower-case names. */
enum tav_http_header_name tav_http_lowercase_str_to_header_name(struct tav_byte_cursor cursor);
/* "Unknown" for values out of range. */
struct tav_byte_cursor tav_http_version_to_str(enum tav_http_version version);
/* The registry's reason phrase; "" for codes without one. */
const char *tav_http_status_text(int status_code);

TAV_EXTERN_C_END

#endif /* TAV_HTTP_HTTP_H */

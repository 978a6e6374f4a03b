/*
 * Starts and stops the HTTP library and translates between protocol strings and enum values.
 * Start-up registers the error and log texts, then fills string arrays indexed by enum value and
 * builds hash tables for the opposite direction, whose keys point into those arrays. Lookups from
 * a string therefore need tav_http_library_init to have run, and must not overlap with or follow
 * clean-up. Version and status texts are constants and can be had without start-up.
 */
#include <tav/http/http.h>
#include <tav/http/private/hpack.h>

#include <tav/common/assert.h>
#include <tav/common/hash_table.h>
#include <tav/common/thread.h>
#include <tav/compression/compression.h>
#include <tav/io/io.h>

#include <stdbool.h>

/* Supplies the library name so that the rows below give just a code and its message. */
#define TAV_DEFINE_HTTP_ERROR(C, ES) TAV_DEFINE_ERROR_INFO(C, ES, "tav-c-http")

/* clang-format off */
static struct tav_error_info s_errors[] = {
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_UNKNOWN, "Encountered an unknown error."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_HEADER_NOT_FOUND, "The specified header was not found"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_INVALID_HEADER_FIELD, "Invalid header field, including a forbidden header field."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_INVALID_HEADER_NAME, "Invalid header name."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_INVALID_HEADER_VALUE, "Invalid header value."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_INVALID_METHOD, "Method is invalid."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_INVALID_PATH, "Path is invalid."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_INVALID_STATUS_CODE, "Status code is invalid."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_MISSING_BODY_STREAM, "Given the provided headers (ex: Content-Length), a body is expected."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_INVALID_BODY_STREAM, "A body stream provided, but the message does not allow body (ex: response for HEAD Request and 304 response)"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_CONNECTION_CLOSED, "The connection has closed or is closing."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_SWITCHED_PROTOCOLS, "The connection has switched protocols."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_UNSUPPORTED_PROTOCOL, "An unsupported protocol was encountered."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_REACTION_REQUIRED, "A necessary function was not invoked from a user callback."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_DATA_NOT_AVAILABLE, "This data is not yet available."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_OUTGOING_STREAM_LENGTH_INCORRECT, "Amount of data streamed out does not match the previously declared length."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_CALLBACK_FAILURE, "A callback has reported failure."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_WEBSOCKET_UPGRADE_FAILURE, "Failed to upgrade HTTP connection to Websocket."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_WEBSOCKET_CLOSE_FRAME_SENT, "Websocket has sent CLOSE frame, no more data will be sent."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_WEBSOCKET_IS_MIDCHANNEL_HANDLER, "Operation cannot be performed because websocket has been converted to a midchannel handler."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_CONNECTION_MANAGER_INVALID_STATE_FOR_ACQUIRE, "Acquire called after the connection manager's ref count has reached zero"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_CONNECTION_MANAGER_VENDED_CONNECTION_UNDERFLOW, "Release called when the connection manager's vended connection count was zero"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_SERVER_CLOSED, "The http server is closed, no more connections will be accepted"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_PROXY_CONNECT_FAILED, "Proxy-based connection establishment failed because the CONNECT call failed"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_CONNECTION_MANAGER_SHUTTING_DOWN, "Connection acquisition failed because connection manager is shutting down"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_CHANNEL_THROUGHPUT_FAILURE, "Http connection channel shut down due to failure to meet throughput minimum"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_PROTOCOL_ERROR, "Protocol rules violated by peer"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_STREAM_IDS_EXHAUSTED, "Connection exhausted all possible HTTP-stream IDs. Establish a new connection for new streams."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_GOAWAY_RECEIVED, "Peer sent GOAWAY to initiate connection shutdown. Establish a new connection to retry the HTTP-streams."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_RST_STREAM_RECEIVED, "Peer sent RST_STREAM to terminate HTTP-stream."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_RST_STREAM_SENT, "RST_STREAM has sent from local implementation and HTTP-stream has been terminated."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_STREAM_NOT_ACTIVATED, "HTTP-stream must be activated before use."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_STREAM_HAS_COMPLETED, "HTTP-stream has completed, action cannot be performed."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_PROXY_STRATEGY_NTLM_CHALLENGE_TOKEN_MISSING, "NTLM Proxy strategy was initiated without a challenge token"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_PROXY_STRATEGY_TOKEN_RETRIEVAL_FAILURE, "Failure in user code while retrieving proxy auth token"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_PROXY_CONNECT_FAILED_RETRYABLE, "Proxy connection attempt failed but the negotiation could be continued on a new connection"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_PROTOCOL_SWITCH_FAILURE, "Internal state failure prevent connection from switching protocols"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_MAX_CONCURRENT_STREAMS_EXCEEDED, "Max concurrent stream reached"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_STREAM_MANAGER_SHUTTING_DOWN, "Stream acquisition failed because stream manager is shutting down"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_STREAM_MANAGER_CONNECTION_ACQUIRE_FAILURE, "Stream acquisition failed because stream manager failed to acquire a connection"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_STREAM_MANAGER_UNEXPECTED_HTTP_VERSION, "Stream acquisition failed because stream manager got an unexpected version of HTTP connection"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_WEBSOCKET_PROTOCOL_ERROR, "Websocket protocol rules violated by peer"),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_MANUAL_WRITE_NOT_ENABLED, "Manual write failed because manual writes are not enabled."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_MANUAL_WRITE_HAS_COMPLETED, "Manual write failed because manual writes are already completed."),
    TAV_DEFINE_HTTP_ERROR(TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT, "The server does not begin responding within the configuration after a request is fully sent."),
};
/* clang-format on */

static struct tav_error_info_list s_error_list = {
    .error_list = s_errors,
    .count = TAV_ARRAY_SIZE(s_errors),
};

/* Ties subject ids to the short name and the description that the logging library is given for
   them at start-up. */
static struct tav_log_subject_info s_log_subject_infos[] = {
    {TAV_LS_HTTP_GENERAL, "http", "Misc HTTP logging"},
    {TAV_LS_HTTP_CONNECTION, "http-connection", "HTTP client or server connection"},
    {TAV_LS_HTTP_ENCODER, "http-encoder", "HTTP data encoder"},
    {TAV_LS_HTTP_DECODER, "http-decoder", "HTTP data decoder"},
    {TAV_LS_HTTP_SERVER, "http-server", "HTTP server socket listening for incoming connections"},
    {TAV_LS_HTTP_STREAM, "http-stream", "HTTP request-response exchange"},
    {TAV_LS_HTTP_CONNECTION_MANAGER, "connection-manager", "HTTP connection manager"},
    {TAV_LS_HTTP_STREAM_MANAGER, "http2-stream-manager", "HTTP/2 stream manager"},
    {TAV_LS_HTTP_WEBSOCKET, "websocket", "Websocket"},
    {TAV_LS_HTTP_WEBSOCKET_SETUP, "websocket-setup", "Websocket setup"},
    {TAV_LS_HTTP_PROXY_NEGOTIATION, "proxy-negotiation", "Negotiating an http connection with a proxy server"},
};

/* The count is computed from the array, so a new row above needs no change here. */
static struct tav_log_subject_info_list s_log_subject_list = {
    .subject_list = s_log_subject_infos,
    .count = TAV_ARRAY_SIZE(s_log_subject_infos),
};

/* The argument must be a string literal: sizeof then counts its characters plus the terminating
   null, so "GET" gives 4 - 1 = 3. With a char pointer it would measure the pointer instead. The
   cast only drops const to fit the cursor type; the bytes must not be written to. */
#define S_CURSOR(literal)                                                                                              \
    { .len = sizeof(literal) - 1, .ptr = (uint8_t *)(literal) }

const struct tav_byte_cursor tav_http_method_get = S_CURSOR("GET");
const struct tav_byte_cursor tav_http_method_head = S_CURSOR("HEAD");
/* Not every method constant has an enum value. POST, PUT, DELETE and OPTIONS are not entered by
   s_methods_init, so tav_http_str_to_method returns 0 for them, and code that needs to tell them
   apart has to compare the strings. */
const struct tav_byte_cursor tav_http_method_post = S_CURSOR("POST");
const struct tav_byte_cursor tav_http_method_put = S_CURSOR("PUT");
const struct tav_byte_cursor tav_http_method_delete = S_CURSOR("DELETE");
const struct tav_byte_cursor tav_http_method_connect = S_CURSOR("CONNECT");
const struct tav_byte_cursor tav_http_method_options = S_CURSOR("OPTIONS");

/* Pseudo-header names begin with a colon, which cannot occur in a regular header name, so the two
   kinds never clash in the lookup tables. */
const struct tav_byte_cursor tav_http_header_method = S_CURSOR(":method");
const struct tav_byte_cursor tav_http_header_scheme = S_CURSOR(":scheme");
const struct tav_byte_cursor tav_http_header_authority = S_CURSOR(":authority");
const struct tav_byte_cursor tav_http_header_path = S_CURSOR(":path");
const struct tav_byte_cursor tav_http_header_status = S_CURSOR(":status");

/* The lower-case header names in enumeration order (entry 0 stays empty). */
static const char *const s_header_name_literals[TAV_HTTP_HEADER_COUNT] = {
    [TAV_HTTP_HEADER_METHOD] = ":method",
    [TAV_HTTP_HEADER_SCHEME] = ":scheme",
    [TAV_HTTP_HEADER_AUTHORITY] = ":authority",
    [TAV_HTTP_HEADER_PATH] = ":path",
    [TAV_HTTP_HEADER_STATUS] = ":status",
    [TAV_HTTP_HEADER_CONNECTION] = "connection",
    [TAV_HTTP_HEADER_CONTENT_LENGTH] = "content-length",
    [TAV_HTTP_HEADER_EXPECT] = "expect",
    [TAV_HTTP_HEADER_TRANSFER_ENCODING] = "transfer-encoding",
    [TAV_HTTP_HEADER_COOKIE] = "cookie",
    [TAV_HTTP_HEADER_SET_COOKIE] = "set-cookie",
    [TAV_HTTP_HEADER_HOST] = "host",
    [TAV_HTTP_HEADER_CACHE_CONTROL] = "cache-control",
    [TAV_HTTP_HEADER_MAX_FORWARDS] = "max-forwards",
    [TAV_HTTP_HEADER_PRAGMA] = "pragma",
    [TAV_HTTP_HEADER_RANGE] = "range",
    [TAV_HTTP_HEADER_TE] = "te",
    [TAV_HTTP_HEADER_CONTENT_ENCODING] = "content-encoding",
    [TAV_HTTP_HEADER_CONTENT_TYPE] = "content-type",
    [TAV_HTTP_HEADER_CONTENT_RANGE] = "content-range",
    [TAV_HTTP_HEADER_TRAILER] = "trailer",
    [TAV_HTTP_HEADER_WWW_AUTHENTICATE] = "www-authenticate",
    [TAV_HTTP_HEADER_AUTHORIZATION] = "authorization",
    [TAV_HTTP_HEADER_PROXY_AUTHENTICATE] = "proxy-authenticate",
    [TAV_HTTP_HEADER_PROXY_AUTHORIZATION] = "proxy-authorization",
    [TAV_HTTP_HEADER_AGE] = "age",
    [TAV_HTTP_HEADER_EXPIRES] = "expires",
    [TAV_HTTP_HEADER_DATE] = "date",
    [TAV_HTTP_HEADER_LOCATION] = "location",
    [TAV_HTTP_HEADER_RETRY_AFTER] = "retry-after",
    [TAV_HTTP_HEADER_VARY] = "vary",
    [TAV_HTTP_HEADER_WARNING] = "warning",
    [TAV_HTTP_HEADER_UPGRADE] = "upgrade",
    [TAV_HTTP_HEADER_KEEP_ALIVE] = "keep-alive",
    [TAV_HTTP_HEADER_PROXY_CONNECTION] = "proxy-connection",
};

/* A flag and not a counter: repeated init calls do nothing, and a single clean-up undoes them
   however many there were. */
static bool s_library_initialized = false;
/* Chosen at start-up and handed to the libraries and tables set up there, so it must stay usable
   until clean-up is done. */
static struct tav_allocator *s_library_allocator = NULL;

/* The keys of s_method_str_to_enum are pointers to elements of this array, so the elements must
   not change while that table is in use. */
static struct tav_byte_cursor s_method_enum_to_str[TAV_HTTP_METHOD_COUNT];
static struct tav_hash_table s_method_str_to_enum;
/* Backs both header tables below, which differ only in how they hash and compare the names. */
static struct tav_byte_cursor s_header_enum_to_str[TAV_HTTP_HEADER_COUNT];
/* Ignores case, so "Host" and "host" find the same value. */
static struct tav_hash_table s_header_str_to_enum;
/* Compares exactly. As the stored names are lower-case, "host" is found and "Host" is not, which
   suits HTTP/2, where header names must be lower-case. */
static struct tav_hash_table s_lowercase_header_str_to_enum;
/* Filled by s_versions_init, either at start-up or by the first call to tav_http_version_to_str. A
   null pointer in a slot means that this has not happened yet. */
static struct tav_byte_cursor s_version_enum_to_str[TAV_HTTP_VERSION_COUNT];

/* Heap-allocated value of the string tables. It carries its allocator because the table's destroy
   callback receives nothing but the value pointer. */
struct s_enum_value {
    struct tav_allocator *allocator;
    /* Positive for a known name; the lookup uses 0 for no match. */
    int value;
};

/* Runs for the values when a table is cleaned up. The keys have no such callback, since they lie
   in static arrays. */
static void s_destroy_enum_value(void *value) {
    struct s_enum_value *enum_value = value;
    tav_mem_release(enum_value->allocator, enum_value);
}

/* Adapts the cursor comparison to the untyped callback the hash table expects. It must go with the
   case-sensitive hash, just as the next one goes with the hash that ignores case. */
static bool s_cursor_eq(const void *a, const void *b) {
    return tav_byte_cursor_eq(a, b);
}

static bool s_cursor_eq_ignore_case(const void *a, const void *b) {
    return tav_byte_cursor_eq_ignore_case(a, b);
}

/* Fills a table from str_array for the indexes from start_index up to but not including end_index,
   with the index as the value. The strings must be in place beforehand, and the array must outlive
   the table. There is no error return: failures here end the process, as the library cannot work
   with a partial table. */
static void s_init_str_to_enum_hash_table(
    struct tav_hash_table *table,
    struct tav_allocator *alloc,
    struct tav_byte_cursor *str_array,
    int start_index,
    int end_index,
    bool ignore_case) {

    /* Hash and equality are switched together. Two names that compare equal must also hash equal,
       so mixing the variants would make lookups miss. */
    int err = tav_hash_table_init(
        table,
        alloc,
        (size_t)(end_index - start_index),
        ignore_case ? tav_hash_byte_cursor_ptr_ignore_case : tav_hash_byte_cursor_ptr,
        ignore_case ? s_cursor_eq_ignore_case : s_cursor_eq,
        NULL,
        s_destroy_enum_value);
    TAV_FATAL_ASSERT(!err);

    for (int i = start_index; i < end_index; ++i) {
        int was_created = 0;
        struct s_enum_value *enum_value = tav_mem_calloc(alloc, 1, sizeof(struct s_enum_value));
        TAV_FATAL_ASSERT(enum_value);
        enum_value->allocator = alloc;
        enum_value->value = i;
        /* Catches an enum value that was added without its string, at start-up rather than at some
           later lookup. */
        TAV_FATAL_ASSERT(str_array[i].ptr && "Missing enum string");
        /* The key is the address of the array element, not of a temporary. From here on the table
           owns enum_value and frees it through s_destroy_enum_value. */
        err = tav_hash_table_put(table, &str_array[i], enum_value, &was_created);
        /* was_created is 0 when an equal key is already present, so a name listed twice stops
           start-up. In the table that ignores case, names differing only in case count as equal. */
        TAV_FATAL_ASSERT(!err && was_created);
    }
}

/* Returns the enum value for the key, or 0 when there is none. The callers cast the result
   straight to their enum, so an unknown string is an ordinary result and raises no error. */
static int s_find_in_str_to_enum_hash_table(const struct tav_hash_table *table, struct tav_byte_cursor *key) {
    struct tav_hash_element *elem = NULL;
    /* The outcome is read from elem, which stays NULL when nothing matches. */
    tav_hash_table_find(table, key, &elem);
    if (elem && elem->value) {
        struct s_enum_value *enum_value = elem->value;
        if (enum_value->value > 0) {
            return enum_value->value;
        }
    }
    return 0;
}

/* A new method needs its string assigned here before the table is built, or the check for missing
   strings ends the process. */
static void s_methods_init(struct tav_allocator *alloc) {
    s_method_enum_to_str[TAV_HTTP_METHOD_GET] = tav_http_method_get;
    s_method_enum_to_str[TAV_HTTP_METHOD_HEAD] = tav_http_method_head;
    s_method_enum_to_str[TAV_HTTP_METHOD_CONNECT] = tav_http_method_connect;
    s_init_str_to_enum_hash_table(
        &s_method_str_to_enum, alloc, s_method_enum_to_str, TAV_HTTP_METHOD_UNKNOWN + 1, TAV_HTTP_METHOD_COUNT, false);
}

/* The array is filled first because both tables take pointers to its elements and hash the strings
   while being built. */
static void s_headers_init(struct tav_allocator *alloc) {
    for (int i = TAV_HTTP_HEADER_UNKNOWN + 1; i < TAV_HTTP_HEADER_COUNT; ++i) {
        /* Measures the literal and points at it without copying, which is fine because literals
           last as long as the program. */
        s_header_enum_to_str[i] = tav_byte_cursor_from_c_str(s_header_name_literals[i]);
    }
    s_init_str_to_enum_hash_table(
        &s_header_str_to_enum, alloc, s_header_enum_to_str, TAV_HTTP_HEADER_UNKNOWN + 1, TAV_HTTP_HEADER_COUNT, true);
    s_init_str_to_enum_hash_table(
        &s_lowercase_header_str_to_enum,
        alloc,
        s_header_enum_to_str,
        TAV_HTTP_HEADER_UNKNOWN + 1,
        TAV_HTTP_HEADER_COUNT,
        false);
}

/* Needs no allocator and writes the same constants each time, which is why tav_http_version_to_str
   can call it ahead of start-up. The unknown version has a text too, so a lookup always has
   something to return. */
static void s_versions_init(void) {
    s_version_enum_to_str[TAV_HTTP_VERSION_UNKNOWN] = tav_byte_cursor_from_c_str("Unknown");
    s_version_enum_to_str[TAV_HTTP_VERSION_1_0] = tav_byte_cursor_from_c_str("HTTP/1.0");
    s_version_enum_to_str[TAV_HTTP_VERSION_1_1] = tav_byte_cursor_from_c_str("HTTP/1.1");
    s_version_enum_to_str[TAV_HTTP_VERSION_2] = tav_byte_cursor_from_c_str("HTTP/2");
}

/* Must run before the string lookups are used. A NULL allocator selects the default one. Calls
   after the first return at once, and their allocator is ignored. */
void tav_http_library_init(struct tav_allocator *allocator) {
    if (s_library_initialized) {
        return;
    }
    s_library_initialized = true;
    s_library_allocator = allocator ? allocator : tav_default_allocator();

    /* The libraries this one builds on come first, before anything here is registered or
       allocated. */
    tav_io_library_init(s_library_allocator);
    tav_compression_library_init(s_library_allocator);
    tav_register_error_info(&s_error_list);
    tav_register_log_subject_info_list(&s_log_subject_list);
    s_methods_init(s_library_allocator);
    s_headers_init(s_library_allocator);
    s_versions_init();
    tav_hpack_static_table_init(s_library_allocator);
}

/* Does nothing unless the library is initialized. Afterwards tav_http_library_init can be called
   again and rebuilds the tables, possibly with another allocator. */
void tav_http_library_clean_up(void) {
    if (!s_library_initialized) {
        return;
    }
    s_library_initialized = false;

    /* Waits for managed threads before anything is torn down, as one still running could be
       logging or looking up a name in the tables released below. */
    tav_thread_join_all_managed();
    tav_unregister_error_info(&s_error_list);
    tav_unregister_log_subject_info_list(&s_log_subject_list);
    /* Frees the values through s_destroy_enum_value; the string arrays are static and keep their
       contents. */
    tav_hash_table_clean_up(&s_method_str_to_enum);
    tav_hash_table_clean_up(&s_header_str_to_enum);
    tav_hash_table_clean_up(&s_lowercase_header_str_to_enum);
    tav_hpack_static_table_clean_up();
    /* The underlying libraries go last and in reverse order of their start, after the tables built
       on top of them. */
    tav_compression_library_clean_up();
    tav_io_library_clean_up();
}

/* A guard for entry points that rely on the tables. Without start-up it ends the process instead
   of returning an error, so callers need not check anything. */
void tav_http_fatal_assert_library_initialized(void) {
    if (!s_library_initialized) {
        /* Logged ahead of the assert so that the message names the missing call; the assert alone
           would show just the failed condition. */
        TAV_LOGF_FATAL(
            TAV_LS_HTTP_GENERAL,
            "tav_http_library_init() must be called before using any functionality in tav-c-http.");
        TAV_FATAL_ASSERT(s_library_initialized);
    }
}

/* Method names are matched exactly, so "GET" is found while "get" gives 0. */
enum tav_http_method tav_http_str_to_method(struct tav_byte_cursor cursor) {
    return (enum tav_http_method)s_find_in_str_to_enum_hash_table(&s_method_str_to_enum, &cursor);
}

/* Matches in any letter case, as HTTP/1 header names may arrive in any. An unlisted header gives
   0, so callers that need its name must keep the string. */
enum tav_http_header_name tav_http_str_to_header_name(struct tav_byte_cursor cursor) {
    return (enum tav_http_header_name)s_find_in_str_to_enum_hash_table(&s_header_str_to_enum, &cursor);
}

/* Accepts only the lower-case spelling: "cookie" is found, "Cookie" gives 0. */
enum tav_http_header_name tav_http_lowercase_str_to_header_name(struct tav_byte_cursor cursor) {
    return (enum tav_http_header_name)s_find_in_str_to_enum_hash_table(&s_lowercase_header_str_to_enum, &cursor);
}

/* Returns a cursor to constant text that the caller must not free. Values outside the enum are
   answered with "Unknown". */
struct tav_byte_cursor tav_http_version_to_str(enum tav_http_version version) {
    /* The casts make the lower bound work where the compiler picks an unsigned type for the enum,
       in which a negative value would look like a huge one. The check must stay ahead of the array
       access. */
    if ((int)version < TAV_HTTP_VERSION_UNKNOWN || (int)version >= TAV_HTTP_VERSION_COUNT) {
        version = TAV_HTTP_VERSION_UNKNOWN;
    }
    if (s_version_enum_to_str[version].ptr == NULL) {
        /* Before start-up: the names are constants, so answer without the table. */
        s_versions_init();
    }
    return s_version_enum_to_str[version];
}

/* Gives the reason phrase for a status code as a string literal, which the caller must neither
   change nor free. It uses no library state and so works before start-up too. */
const char *tav_http_status_text(int status_code) {
    switch (status_code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        /* Code 306 has no case between these two and gets the empty text. */
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        /* The list has gaps: 418 to 420 have no case, so they fall through to the default. */
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        /* 509 is skipped as well, so it is answered with the empty text although its neighbours
           are known. */
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        /* Unlisted codes, including negative ones and valid but uncommon ones such as 299, give an
           empty string and not NULL. The result can thus be printed or measured without a null
           test, and an empty first character tells a caller that the code has no text here. */
        default:
            return "";
    }
}

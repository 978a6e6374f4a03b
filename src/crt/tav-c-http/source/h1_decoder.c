/*
 * Decodes a stream of HTTP/1 requests or responses that arrives in pieces of any size and reports
 * what it finds through the callbacks in the vtable. tav_h1_decode calls the current run_state
 * until the input is used up or one message is complete. That state either passes body bytes on or
 * gathers a CR LF line in s_state_getline and gives it to process_line. Each handler picks the
 * state that comes next, so the position in the message lives wholly in the decoder between calls.
 * The per-message fields, two caller-set ones included, are cleared once a message ends.
 */
#include <tav/http/private/h1_decoder.h>

#include <tav/http/log_redaction.h>
#include <tav/http/strutil.h>

#include <tav/common/string.h>

/* The decoder argument is not used in the expansion, so callers pass decoder->logging_id
   themselves to fill the "id=%p" in their format. */
#define S_LOG_ERR(decoder, ...) TAV_LOGF_ERROR(TAV_LS_HTTP_DECODER, __VA_ARGS__)

struct tav_h1_decoder;

/* A state consumes bytes by advancing the input cursor, and leaves the rest for the next state. A
   non-zero return stops tav_h1_decode. */
typedef int(s_state_fn)(struct tav_h1_decoder *decoder, struct tav_byte_cursor *input);
/* Gets one complete line without its CR LF. The line may point into the caller's input or into
   scratch_space, so it must not be kept after the handler returns. */
typedef int(s_linestate_fn)(struct tav_h1_decoder *decoder, struct tav_byte_cursor input);

struct tav_h1_decoder {
    struct tav_allocator *alloc;
    /* Holds the start of a line whose CR LF has not arrived yet. Its length is zero whenever no
       partial line is pending. */
    struct tav_byte_buf scratch_space;
    s_state_fn *run_state;
    /* Set only while run_state is s_state_getline; s_set_state clears it for the body states. */
    s_linestate_fn *process_line;

    /* Per-message state, cleared at the start of each message. */
    int transfer_encoding;
    uint64_t content_processed;
    uint64_t content_length;
    /* Tells "Content-Length: 0" from no content-length at all. The first means an empty body, the
       second can mean a response body that runs to the close. */
    bool has_content_length;
    uint64_t chunk_processed;
    uint64_t chunk_size;
    bool doing_trailers;
    bool is_done;
    /* No body is read after the headers, whatever content-length or transfer-encoding say. Those
       headers are still checked and delivered. */
    bool body_headers_ignored;
    /* Stricter than body_headers_ignored: a non-zero content-length or any transfer-encoding
       header is then a protocol error. */
    bool body_headers_forbidden;
    bool response_to_connect;
    bool message_started;
    enum tav_http_header_block header_block;
    /* Bytes of the start line and header lines so far, CR LF included. It restarts at zero for the
       trailers. */
    size_t header_block_size;

    const void *logging_id;
    struct tav_h1_decoder_vtable vtable;
    bool is_decoding_requests;
    void *user_data;
};

static int s_linestate_request(struct tav_h1_decoder *decoder, struct tav_byte_cursor input);
static int s_linestate_response(struct tav_h1_decoder *decoder, struct tav_byte_cursor input);
static int s_linestate_header(struct tav_h1_decoder *decoder, struct tav_byte_cursor input);
static int s_linestate_chunk_size(struct tav_h1_decoder *decoder, struct tav_byte_cursor input);
static int s_linestate_chunk_terminator(struct tav_h1_decoder *decoder, struct tav_byte_cursor input);
static int s_state_getline(struct tav_h1_decoder *decoder, struct tav_byte_cursor *input);
static int s_state_unchunked_body(struct tav_h1_decoder *decoder, struct tav_byte_cursor *input);
static int s_state_chunk(struct tav_h1_decoder *decoder, struct tav_byte_cursor *input);
static int s_state_body_until_close(struct tav_h1_decoder *decoder, struct tav_byte_cursor *input);

/* Only the length of scratch_space is cleared, not its bytes, so a handler that changes state can
   go on reading a line that lies there until the next append. */
static void s_set_state(struct tav_h1_decoder *decoder, s_state_fn *state) {
    decoder->scratch_space.len = 0;
    decoder->run_state = state;
    decoder->process_line = NULL;
}

static void s_set_line_state(struct tav_h1_decoder *decoder, s_linestate_fn *line_state) {
    /* This must come first, because s_set_state sets process_line to NULL. */
    s_set_state(decoder, s_state_getline);
    decoder->process_line = line_state;
}

/* Puts the decoder at the start line of a new message. The allocator, callbacks, user data,
   logging id and direction stay. The flags for ignored body headers and for a response to CONNECT
   go back to false, so a caller must set them again for each message that needs them. */
static void s_reset_state(struct tav_h1_decoder *decoder) {
    s_set_line_state(decoder, decoder->is_decoding_requests ? s_linestate_request : s_linestate_response);
    decoder->transfer_encoding = 0;
    decoder->content_processed = 0;
    decoder->content_length = 0;
    decoder->has_content_length = false;
    decoder->chunk_processed = 0;
    decoder->chunk_size = 0;
    decoder->doing_trailers = false;
    decoder->is_done = false;
    decoder->body_headers_ignored = false;
    decoder->body_headers_forbidden = false;
    decoder->response_to_connect = false;
    decoder->message_started = false;
    decoder->header_block = TAV_HTTP_HEADER_BLOCK_MAIN;
    decoder->header_block_size = 0;
}

static int s_mark_done(struct tav_h1_decoder *decoder) {
    /* Ends the loop in tav_h1_decode, which leaves any further input for the next message. The
       fields are reset only after on_done has returned, so the getters still describe this message
       inside that callback. */
    decoder->is_done = true;
    return decoder->vtable.on_done(decoder->user_data);
}

static int s_protocol_error(void) {
    return tav_raise_error(TAV_ERROR_HTTP_PROTOCOL_ERROR);
}

/*
 * The DEBUG line that follows a refused line's ERROR line quotes the offending text only where it cannot
 * be part of a secret value. A refused line is not always what its place says: a folded line continues
 * the value before it, a stray empty line ends a head early and the next header line is read as a start
 * line, a header line can stand where a chunk's size is due. Such text is given by its length. What is
 * still quoted has a certain place: a content-length value or a transfer coding (in a line that starts
 * with that header's name), an HTTP version, a status code (after a supported version at the start of
 * a status line).
 */
static void s_log_not_shown(const struct tav_h1_decoder *decoder, const char *what, size_t len) {
    TAV_LOGF_DEBUG(TAV_LS_HTTP_DECODER, "id=%p: %s is %zu bytes long, not shown.", decoder->logging_id, what, len);
}

/* "HTTP/" and at most three digits and dots ("HTTP/1.0", "HTTP/2"): a version that may be quoted. */
static bool s_is_version_shaped(struct tav_byte_cursor text) {
    static const char prefix[] = "HTTP/";
    const size_t prefix_len = sizeof(prefix) - 1;
    /* The length tests come before memcmp, so it does not read past a short text. Lengths 6 to 8
       pass: "HTTP/1.0" has 8 bytes and fits, "HTTP/1.10" has 9 and does not. */
    if (text.len <= prefix_len || text.len > prefix_len + 3 || memcmp(text.ptr, prefix, prefix_len) != 0) {
        return false;
    }
    for (size_t i = prefix_len; i < text.len; ++i) {
        if (text.ptr[i] != '.' && (text.ptr[i] < '0' || text.ptr[i] > '9')) {
            return false;
        }
    }
    return true;
}

static void s_log_unsupported_version(const struct tav_h1_decoder *decoder, struct tav_byte_cursor version) {
    if (!s_is_version_shaped(version)) {
        s_log_not_shown(decoder, "Unsupported version", version.len);
        return;
    }
    TAV_LOGF_DEBUG(
        TAV_LS_HTTP_DECODER,
        "id=%p: Unsupported version is: '%.*s'",
        decoder->logging_id,
        (int)version.len,
        (const char *)version.ptr);
}

/* Collects one line ending in CR LF, across input pieces if need be. */
static int s_state_getline(struct tav_h1_decoder *decoder, struct tav_byte_cursor *input) {
    /* Taken before this piece is appended; it tells later whether the line began in an earlier
       piece. */
    const bool has_prev_data = decoder->scratch_space.len > 0;
    size_t line_length = input->len;
    bool found_crlf = false;
    for (size_t i = 0; i < input->len; ++i) {
        if (input->ptr[i] != '\n') {
            continue;
        }
        /* Stays 0 when a line feed is the very first byte of a line, so that byte does not end the
           line. A line feed without a CR before it is kept as part of the line. */
        uint8_t prev = 0;
        if (i > 0) {
            prev = input->ptr[i - 1];
        } else if (has_prev_data) {
            /* The CR may have been the last byte of the previous piece. If "GET / HTTP/1.1\r" came
               first and this piece starts with "\n", the line ends here with line_length 1. */
            prev = decoder->scratch_space.buffer[decoder->scratch_space.len - 1];
        }
        if (prev == '\r') {
            found_crlf = true;
            line_length = i + 1;
            break;
        }
    }
    /* From the first byte on, a close of the connection counts as cutting a message short; see
       tav_h1_decoder_finish_at_close. */
    decoder->message_started = true;

    /* Limits: one line, and the header block it belongs to. */
    const size_t line_so_far = decoder->scratch_space.len + line_length;
    /* The 2 allows for CR LF, so the limit applies to the line's text. The check comes before the
       append and also covers a line with no end in sight, which keeps scratch_space from growing
       without bound. */
    if (line_so_far > TAV_H1_DECODER_MAX_LINE_SIZE + 2) {
        S_LOG_ERR(
            decoder,
            "id=%p: Incoming line exceeds the limit of %d bytes.",
            decoder->logging_id,
            TAV_H1_DECODER_MAX_LINE_SIZE);
        return s_protocol_error();
    }
    /* Chunk framing lines are left out, since a long body may have any number of them. They are
       still held to the line limit above. */
    if (decoder->process_line != s_linestate_chunk_size && decoder->process_line != s_linestate_chunk_terminator) {
        decoder->header_block_size += line_length;
        if (decoder->header_block_size > TAV_H1_DECODER_MAX_HEADER_BLOCK_SIZE) {
            S_LOG_ERR(
                decoder,
                "id=%p: Incoming header block exceeds the limit of %d bytes.",
                decoder->logging_id,
                TAV_H1_DECODER_MAX_HEADER_BLOCK_SIZE);
            return s_protocol_error();
        }
    }

    struct tav_byte_cursor line = tav_byte_cursor_advance(input, line_length);
    /* A line that lies whole in this piece is used where it is, without a copy. Otherwise this
       part is added to scratch_space, either to complete the line or to wait for more input. */
    if (has_prev_data || !found_crlf) {
        if (tav_byte_buf_append_dynamic(&decoder->scratch_space, &line)) {
            int err = tav_last_error();
            S_LOG_ERR(
                decoder,
                "id=%p: Internal buffer write failed with error code %d (%s)",
                decoder->logging_id,
                err,
                tav_error_name(err));
            return -1;
        }
        if (found_crlf) {
            line = tav_byte_cursor_from_buf(&decoder->scratch_space);
            /* The bytes stay where they are for this call; the next line starts afresh. */
            decoder->scratch_space.len = 0;
        }
    }
    if (found_crlf) {
        /* Drops CR LF. At least two bytes are there, since found_crlf needs a CR before the line
           feed. In the split "GET / HTTP/1.1" case, 16 buffered bytes become 14. */
        line.len -= 2;
        return decoder->process_line(decoder, line);
    }
    return 0;
}

static int s_state_unchunked_body(struct tav_h1_decoder *decoder, struct tav_byte_cursor *input) {
    /* The minimum is taken in 64 bits and cannot exceed input->len, so the cast to size_t loses
       nothing. With a content-length of 10 and pieces of 6 and 8 bytes, the first call takes 6 and
       the second takes min(8, 4) = 4. The other 4 bytes stay in the input for the next message. */
    size_t processed = (size_t)TAV_MIN((uint64_t)input->len, decoder->content_length - decoder->content_processed);
    decoder->content_processed += processed;
    bool finished = decoder->content_processed == decoder->content_length;
    struct tav_byte_cursor body = tav_byte_cursor_advance(input, processed);
    if (decoder->vtable.on_body(&body, finished, decoder->user_data)) {
        return -1;
    }
    if (finished) {
        return s_mark_done(decoder);
    }
    return 0;
}

/* The end of such a body is known only when the connection closes, so on_body is told "not
   finished" each time. The last, empty call and on_done come from tav_h1_decoder_finish_at_close. */
static int s_state_body_until_close(struct tav_h1_decoder *decoder, struct tav_byte_cursor *input) {
    struct tav_byte_cursor body = tav_byte_cursor_advance(input, input->len);
    decoder->content_processed += body.len;
    return decoder->vtable.on_body(&body, false, decoder->user_data);
}

static int s_state_chunk(struct tav_h1_decoder *decoder, struct tav_byte_cursor *input) {
    size_t processed = (size_t)TAV_MIN((uint64_t)input->len, decoder->chunk_size - decoder->chunk_processed);
    decoder->chunk_processed += processed;
    struct tav_byte_cursor body = tav_byte_cursor_advance(input, processed);
    /* Finished is false even for the last byte of a chunk, because only the zero-size chunk ends
       the body. */
    if (decoder->vtable.on_body(&body, false, decoder->user_data)) {
        return -1;
    }
    if (decoder->chunk_processed == decoder->chunk_size) {
        s_set_line_state(decoder, s_linestate_chunk_terminator);
    }
    return 0;
}

/* Chunk data must be followed directly by CR LF. Bytes beyond the declared size make this line
   non-empty, which shows that sender and decoder disagree on where the chunk ends. */
static int s_linestate_chunk_terminator(struct tav_h1_decoder *decoder, struct tav_byte_cursor input) {
    if (input.len != 0) {
        S_LOG_ERR(decoder, "id=%p: Incoming chunk is invalid, does not end with CRLF.", decoder->logging_id);
        return s_protocol_error();
    }
    s_set_line_state(decoder, s_linestate_chunk_size);
    return 0;
}

static int s_linestate_chunk_size(struct tav_h1_decoder *decoder, struct tav_byte_cursor input) {
    struct tav_byte_cursor size = {0};
    /* What follows the first ';' is a chunk extension and is ignored: "1a;name=x" gives the size
       "1a", which is 26. An empty line or one that starts with ';' has no size and is refused. */
    if (!tav_byte_cursor_next_split(&input, ';', &size) || size.len == 0) {
        S_LOG_ERR(decoder, "id=%p: Incoming chunk is invalid, first line is malformed.", decoder->logging_id);
        s_log_not_shown(decoder, "Bad chunk line", input.len);
        return s_protocol_error();
    }
    if (tav_byte_cursor_utf8_parse_u64_hex(size, &decoder->chunk_size)) {
        S_LOG_ERR(decoder, "id=%p: Failed to parse size of incoming chunk.", decoder->logging_id);
        s_log_not_shown(decoder, "Bad chunk size", size.len);
        return s_protocol_error();
    }
    decoder->chunk_processed = 0;
    /* A zero size ends the body but not the message. on_body gets its final empty call here,
       before any trailer reaches on_header, and on_done waits for the empty line after the
       trailers. */
    if (decoder->chunk_size == 0) {
        struct tav_byte_cursor empty = {0};
        if (decoder->vtable.on_body(&empty, true, decoder->user_data)) {
            return -1;
        }
        decoder->doing_trailers = true;
        /* Trailers get the full header block limit of their own, not what the main headers left of
           it. */
        decoder->header_block_size = 0;
        s_set_line_state(decoder, s_linestate_header);
        return 0;
    }
    s_set_state(decoder, s_state_chunk);
    return 0;
}

static bool s_is_http_whitespace(uint8_t c) {
    return c == ' ' || c == '\t';
}

/* The empty line ends either the trailers, and with them the message, or the main headers, in
   which case the body's framing is chosen here. Chunked is tested before content-length. Requests
   that declare no body, responses with a content-length of 0, and messages whose body is ignored
   or forbidden are done at once. */
static int s_end_of_header_block(struct tav_h1_decoder *decoder) {
    if (decoder->doing_trailers) {
        return s_mark_done(decoder);
    }
    if (!decoder->body_headers_ignored) {
        if (decoder->transfer_encoding & TAV_HTTP_TRANSFER_ENCODING_CHUNKED) {
            s_set_line_state(decoder, s_linestate_chunk_size);
            return 0;
        }
        if (decoder->content_length > 0) {
            s_set_state(decoder, s_state_unchunked_body);
            return 0;
        }
        /* A response that may carry a body but declares no length and no chunking runs to the close
         * of the connection. */
        if (!decoder->is_decoding_requests && !decoder->has_content_length && !decoder->body_headers_forbidden) {
            s_set_state(decoder, s_state_body_until_close);
            return 0;
        }
    }
    return s_mark_done(decoder);
}

/*
 * The DEBUG line of a refused header line (its ERROR line gave the reason): at most the line's name, never
 * its value. A line that begins with a blank or a tab is a folded line, the rest of the previous header's
 * value, and no word of it is shown. Otherwise the name is the run of token characters that starts the
 * line, which ends at the first blank, tab or colon: the part up to the colon would not do, as
 * "Authorization : Bearer x" names "Authorization " and a line without a colon is all name. Any such line
 * may be the previous header's value continued on a line of its own, with a colon or without
 * ("Bearer\r\nSECRET :x"), so the run is shown only when it is a known header name; a secret header's
 * name is shown with "<redacted>", as in the line of an accepted one.
 */
static void s_log_bad_header(const struct tav_h1_decoder *decoder, struct tav_byte_cursor line) {
    if (line.len > 0 && s_is_http_whitespace(line.ptr[0])) {
        TAV_LOGF_DEBUG(
            TAV_LS_HTTP_DECODER,
            "id=%p: Bad header is a folded line, %zu bytes long, not shown.",
            decoder->logging_id,
            line.len);
        return;
    }
    struct tav_byte_cursor name = line;
    size_t len = 0;
    /* Each byte is tested as a one-byte token, so the run stops at the first byte that cannot be
       in a header name. "Authorization : Bearer x" gives "Authorization". */
    while (len < name.len && tav_strutil_is_http_token(tav_byte_cursor_from_array(name.ptr + len, 1))) {
        ++len;
    }
    name.len = len;
    const bool secret = tav_http_header_is_secret(name);
    /* The secret check stands beside the lookup so that a secret name is recognised even if the
       lookup has no value for it. */
    if (len == 0 || !(secret || tav_http_str_to_header_name(name) != TAV_HTTP_HEADER_UNKNOWN)) {
        s_log_not_shown(decoder, "Bad header", line.len);
    } else if (secret) {
        TAV_LOGF_DEBUG(
            TAV_LS_HTTP_DECODER,
            "id=%p: Bad header is: '%.*s: %.*s'",
            decoder->logging_id,
            (int)name.len,
            (const char *)name.ptr,
            (int)g_tav_http_redacted.len,
            (const char *)g_tav_http_redacted.ptr);
    } else {
        TAV_LOGF_DEBUG(
            TAV_LS_HTTP_DECODER,
            "id=%p: Bad header is named: '%.*s'",
            decoder->logging_id,
            (int)name.len,
            (const char *)name.ptr);
    }
}

/* Serves main headers and trailers alike. The line's syntax is checked first, then the headers
   that decide the body's framing are recorded, and only then is on_header called, so the callback
   sees accepted headers and the getters already reflect them. */
static int s_linestate_header(struct tav_h1_decoder *decoder, struct tav_byte_cursor input) {
    if (input.len == 0) {
        return s_end_of_header_block(decoder);
    }

    struct tav_byte_cursor splitter = {0};
    tav_byte_cursor_next_split(&input, ':', &splitter);
    struct tav_byte_cursor name = splitter;
    /* Without a colon the first piece is the whole line. This test also keeps the length below
       from wrapping: "Host:" has a name of 4 and a line of 5 bytes, so the value length is 5 - 4 -
       1 = 0. */
    if (name.len == input.len) {
        S_LOG_ERR(decoder, "id=%p: Invalid incoming header, missing colon.", decoder->logging_id);
        goto bad_header;
    }
    /* A blank is no token character, so a folded line that holds a colon is refused here, and one
       without a colon was refused above. Header folding is not supported. */
    if (!tav_strutil_is_http_token(name)) {
        S_LOG_ERR(decoder, "id=%p: Invalid incoming header, bad name.", decoder->logging_id);
        goto bad_header;
    }
    struct tav_byte_cursor value = {
        .ptr = input.ptr + name.len + 1,
        .len = input.len - name.len - 1,
    };
    value = tav_byte_cursor_trim_pred(&value, s_is_http_whitespace);
    if (!tav_strutil_is_http_field_value(value)) {
        S_LOG_ERR(decoder, "id=%p: Invalid incoming header, bad value.", decoder->logging_id);
        goto bad_header;
    }

    /* The cursors point into the line and are good only during on_header. The value is trimmed,
       while data is the whole line as received. */
    struct tav_h1_decoded_header header = {
        .name = tav_http_str_to_header_name(name),
        .name_data = name,
        .value_data = value,
        .data = input,
    };

    switch (header.name) {
        case TAV_HTTP_HEADER_CONTENT_LENGTH: {
            /* Two framings in one message would leave its end ambiguous. Trailers come only after
               a chunked body, so a content-length among them is refused here too. */
            if (decoder->transfer_encoding) {
                S_LOG_ERR(
                    decoder,
                    "id=%p: Incoming headers for both content-length and transfer-encoding received. This is illegal.",
                    decoder->logging_id);
                return s_protocol_error();
            }
            uint64_t content_length = 0;
            if (tav_byte_cursor_utf8_parse_u64(value, &content_length)) {
                S_LOG_ERR(decoder, "id=%p: Incoming content-length header has invalid value.", decoder->logging_id);
                TAV_LOGF_DEBUG(
                    TAV_LS_HTTP_DECODER,
                    "id=%p: Bad content-length value is: '%.*s'",
                    decoder->logging_id,
                    (int)value.len,
                    (const char *)value.ptr);
                return s_protocol_error();
            }
            /* A repeated content-length is accepted when the numbers agree: 5 and 5 pass, 5 and 6
               are refused. */
            if (decoder->has_content_length && content_length != decoder->content_length) {
                S_LOG_ERR(
                    decoder, "id=%p: Incoming headers hold two different content-length values.", decoder->logging_id);
                return s_protocol_error();
            }
            decoder->content_length = content_length;
            decoder->has_content_length = true;
            /* A 204 or 1xx response may state a length of 0, but no other. */
            if (decoder->body_headers_forbidden && content_length != 0) {
                S_LOG_ERR(
                    decoder,
                    "id=%p: Incoming headers for content-length received, but it is illegal for this message to have a "
                    "body",
                    decoder->logging_id);
                return s_protocol_error();
            }
            break;
        }
        case TAV_HTTP_HEADER_TRANSFER_ENCODING: {
            if (decoder->content_length) {
                S_LOG_ERR(
                    decoder,
                    "id=%p: Incoming headers for both content-length and transfer-encoding received. This is illegal.",
                    decoder->logging_id);
                return s_protocol_error();
            }
            /* The header alone is enough for refusal, whatever codings it lists. */
            if (decoder->body_headers_forbidden) {
                S_LOG_ERR(
                    decoder,
                    "id=%p: Incoming headers for transfer-encoding received, but it is illegal for this message to "
                    "have a body",
                    decoder->logging_id);
                return s_protocol_error();
            }
            struct tav_byte_cursor coding = {0};
            /* Walks the comma-separated list in order. Names match in any letter case, empty
               elements as in "gzip, , chunked" are skipped, and an unknown coding is an error
               because the body could not be understood. */
            while (tav_byte_cursor_next_split(&value, ',', &coding)) {
                struct tav_byte_cursor trimmed = tav_byte_cursor_trim_pred(&coding, s_is_http_whitespace);
                if (trimmed.len == 0) {
                    continue;
                }
                int flag = 0;
                if (tav_byte_cursor_eq_c_str_ignore_case(&trimmed, "chunked")) {
                    flag = TAV_HTTP_TRANSFER_ENCODING_CHUNKED;
                } else if (
                    tav_byte_cursor_eq_c_str_ignore_case(&trimmed, "gzip") ||
                    tav_byte_cursor_eq_c_str_ignore_case(&trimmed, "x-gzip")) {
                    flag = TAV_HTTP_TRANSFER_ENCODING_GZIP;
                } else if (tav_byte_cursor_eq_c_str_ignore_case(&trimmed, "deflate")) {
                    flag = TAV_HTTP_TRANSFER_ENCODING_DEFLATE;
                } else if (
                    tav_byte_cursor_eq_c_str_ignore_case(&trimmed, "compress") ||
                    tav_byte_cursor_eq_c_str_ignore_case(&trimmed, "x-compress")) {
                    flag = TAV_HTTP_TRANSFER_ENCODING_DEPRECATED_COMPRESS;
                } else {
                    S_LOG_ERR(
                        decoder,
                        "id=%p: Incoming transfer-encoding header lists unrecognized coding.",
                        decoder->logging_id);
                    TAV_LOGF_DEBUG(
                        TAV_LS_HTTP_DECODER,
                        "id=%p: Unrecognized coding is: '%.*s'",
                        decoder->logging_id,
                        (int)trimmed.len,
                        (const char *)trimmed.ptr);
                    return s_protocol_error();
                }
                /* "gzip, chunked" passes, while "chunked, gzip" is refused at "gzip". The flags
                   are kept in the decoder, so the codings of a second transfer-encoding line are
                   checked against those of the first. */
                if ((decoder->transfer_encoding & TAV_HTTP_TRANSFER_ENCODING_CHUNKED) &&
                    !(decoder->transfer_encoding & flag)) {
                    S_LOG_ERR(
                        decoder,
                        "id=%p: Incoming transfer-encoding header lists a coding after 'chunked', this is illegal.",
                        decoder->logging_id);
                    TAV_LOGF_DEBUG(
                        TAV_LS_HTTP_DECODER,
                        "id=%p: Misplaced coding is '%.*s'",
                        decoder->logging_id,
                        (int)trimmed.len,
                        (const char *)trimmed.ptr);
                    return s_protocol_error();
                }
                decoder->transfer_encoding |= flag;
            }
            break;
        }
        default:
            break;
    }

    return decoder->vtable.on_header(&header, decoder->user_data);

bad_header:
    s_log_bad_header(decoder, input);
    return s_protocol_error();
}

/* Splits the line at spaces into method, target and version, and checks each before on_request is
   called. Method and target point into the line, so they last only for the callback. */
static int s_linestate_request(struct tav_h1_decoder *decoder, struct tav_byte_cursor input) {
    struct tav_byte_cursor parts[3];
    size_t num_parts = 0;
    struct tav_byte_cursor split = {0};
    while (tav_byte_cursor_next_split(&input, ' ', &split)) {
        /* A fourth piece must not be written into parts. The count of 4 only marks the line as
           wrong, as for "GET /a b HTTP/1.1". */
        if (num_parts == 3) {
            num_parts = 4;
            break;
        }
        parts[num_parts++] = split;
    }
    if (num_parts != 3) {
        S_LOG_ERR(decoder, "id=%p: Incoming request line has wrong number of spaces.", decoder->logging_id);
        goto bad_request_line;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (parts[i].len == 0) {
            S_LOG_ERR(decoder, "id=%p: Incoming request line has empty values.", decoder->logging_id);
            goto bad_request_line;
        }
    }
    if (!tav_strutil_is_http_token(parts[0])) {
        S_LOG_ERR(decoder, "id=%p: Incoming request has invalid method.", decoder->logging_id);
        goto bad_request_line;
    }
    if (!tav_strutil_is_http_request_target(parts[1])) {
        S_LOG_ERR(decoder, "id=%p: Incoming request has invalid path.", decoder->logging_id);
        goto bad_request_line;
    }
    /* Requests must be HTTP/1.1 exactly, whereas responses may also be HTTP/1.0. */
    if (!tav_byte_cursor_eq_c_str(&parts[2], "HTTP/1.1")) {
        S_LOG_ERR(decoder, "id=%p: Incoming request uses unsupported HTTP version.", decoder->logging_id);
        s_log_unsupported_version(decoder, parts[2]);
        return s_protocol_error();
    }
    /* The callback gets the method both as a looked-up value and as text. */
    if (decoder->vtable.on_request(tav_http_str_to_method(parts[0]), &parts[0], &parts[1], decoder->user_data)) {
        return -1;
    }
    s_set_line_state(decoder, s_linestate_header);
    return 0;

bad_request_line:
    s_log_not_shown(decoder, "Bad request line", input.len);
    return s_protocol_error();
}

/* Only the first two spaces separate fields, because the reason phrase may hold spaces itself. In
   "HTTP/1.1 404 Not Found" they are at offsets 8 and 12, and the phrase is the remaining 22 - 13 =
   9 bytes. */
static int s_linestate_response(struct tav_h1_decoder *decoder, struct tav_byte_cursor input) {
    struct tav_byte_cursor version = {0};
    struct tav_byte_cursor code = {0};
    struct tav_byte_cursor phrase = {0};
    const uint8_t *space1 = memchr(input.ptr, ' ', input.len);
    const uint8_t *space2 = NULL;
    if (space1) {
        size_t rest = input.len - (size_t)(space1 - input.ptr) - 1;
        space2 = memchr(space1 + 1, ' ', rest);
    }
    /* The second space is required even when no phrase follows: "HTTP/1.1 200 " has an empty
       phrase, "HTTP/1.1 200" is refused. */
    if (!space1 || !space2) {
        S_LOG_ERR(decoder, "id=%p: Incoming response status line is invalid.", decoder->logging_id);
        s_log_not_shown(decoder, "Bad status line", input.len);
        return s_protocol_error();
    }
    version = tav_byte_cursor_from_array(input.ptr, (size_t)(space1 - input.ptr));
    code = tav_byte_cursor_from_array(space1 + 1, (size_t)(space2 - space1 - 1));
    phrase = tav_byte_cursor_from_array(space2 + 1, input.len - (size_t)(space2 + 1 - input.ptr));

    if (!tav_byte_cursor_eq_c_str(&version, "HTTP/1.1") && !tav_byte_cursor_eq_c_str(&version, "HTTP/1.0")) {
        S_LOG_ERR(decoder, "id=%p: Incoming response uses unsupported HTTP version.", decoder->logging_id);
        s_log_unsupported_version(decoder, version);
        return s_protocol_error();
    }
    if (!tav_strutil_is_http_reason_phrase(phrase)) {
        S_LOG_ERR(decoder, "id=%p: Incoming response has invalid reason phrase.", decoder->logging_id);
        return s_protocol_error();
    }
    /* The length is settled first, so the loop reads exactly three bytes or none. */
    bool code_ok = code.len == 3;
    for (size_t i = 0; code_ok && i < 3; ++i) {
        code_ok = code.ptr[i] >= '0' && code.ptr[i] <= '9';
    }
    if (!code_ok) {
        S_LOG_ERR(decoder, "id=%p: Incoming response has invalid status code.", decoder->logging_id);
        TAV_LOGF_DEBUG(
            TAV_LS_HTTP_DECODER,
            "id=%p: Bad status code is: '%.*s'",
            decoder->logging_id,
            (int)code.len,
            (const char *)code.ptr);
        return s_protocol_error();
    }
    int status = (code.ptr[0] - '0') * 100 + (code.ptr[1] - '0') * 10 + (code.ptr[2] - '0');

    /* A 304 may carry a content-length for a body it does not send. Waiting for that body would
       swallow the next response. The flag is only ever raised here, so a value set by the caller
       stands. */
    if (status == 304) {
        decoder->body_headers_ignored = true;
    }
    /* After a successful CONNECT the connection becomes a tunnel, so the message ends with its
       headers and the bytes behind them are left in the input. */
    if (decoder->response_to_connect && status / 100 == 2) {
        decoder->body_headers_ignored = true;
    }
    /* Set before on_response and before any header line is read, since the header checks depend on
       it. An informational response is complete after its headers, and the next status line starts
       a new message. */
    decoder->body_headers_forbidden = status == 204 || status / 100 == 1;
    if (status / 100 == 1) {
        decoder->header_block = TAV_HTTP_HEADER_BLOCK_INFORMATIONAL;
    }
    if (decoder->vtable.on_response(status, decoder->user_data)) {
        return -1;
    }
    s_set_line_state(decoder, s_linestate_header);
    return 0;
}

/* Returns NULL if either allocation fails, with nothing left allocated. The vtable is copied, so
   params need not outlive the call, but the allocator must outlive the decoder. The logging id is
   NULL until it is set. */
struct tav_h1_decoder *tav_h1_decoder_new(struct tav_h1_decoder_params *params) {
    struct tav_h1_decoder *decoder = tav_mem_calloc(params->alloc, 1, sizeof(struct tav_h1_decoder));
    if (!decoder) {
        return NULL;
    }
    decoder->alloc = params->alloc;
    decoder->user_data = params->user_data;
    decoder->vtable = params->vtable;
    decoder->is_decoding_requests = params->is_decoding_requests;
    if (tav_byte_buf_init(&decoder->scratch_space, params->alloc, params->scratch_space_initial_size)) {
        tav_mem_release(params->alloc, decoder);
        return NULL;
    }
    s_reset_state(decoder);
    return decoder;
}

void tav_h1_decoder_destroy(struct tav_h1_decoder *decoder) {
    if (!decoder) {
        return;
    }
    /* The buffer goes first, because its bookkeeping lives inside the decoder that is released
       next. Destroying NULL does nothing. */
    tav_byte_buf_clean_up(&decoder->scratch_space);
    tav_mem_release(decoder->alloc, decoder);
}

/* Decodes at most one message per call and advances data past what was used. With two requests in
   one buffer, the first call stops at the second request and the caller must call again. A return
   of 0 may also mean that the message needs more input. */
int tav_h1_decode(struct tav_h1_decoder *decoder, struct tav_byte_cursor *data) {
    struct tav_byte_cursor backup = *data;
    while (data->len && !decoder->is_done) {
        /* On failure the caller's cursor is put back to where this call began, but the decoder's
           state and the callbacks already made are not undone. */
        if (decoder->run_state(decoder, data)) {
            *data = backup;
            return -1;
        }
    }
    if (decoder->is_done) {
        s_reset_state(decoder);
    }
    return 0;
}

/* To be called when the connection closes. It completes a body that runs to the close, fails with
   a connection-closed error if some other message was cut short, and returns 0 between messages. */
int tav_h1_decoder_finish_at_close(struct tav_h1_decoder *decoder) {
    if (decoder->run_state == s_state_body_until_close) {
        struct tav_byte_cursor empty = {0};
        /* The final empty on_body comes before on_done, and if it fails on_done is not called. */
        if (decoder->vtable.on_body(&empty, true, decoder->user_data) || s_mark_done(decoder)) {
            return -1;
        }
        s_reset_state(decoder);
        return 0;
    }
    if (decoder->message_started) {
        return tav_raise_error(TAV_ERROR_HTTP_CONNECTION_CLOSED);
    }
    return 0;
}

bool tav_h1_decoder_is_message_in_progress(const struct tav_h1_decoder *decoder) {
    return decoder->message_started;
}

void tav_h1_decoder_set_logging_id(struct tav_h1_decoder *decoder, const void *id) {
    decoder->logging_id = id;
}

/* For a response whose headers describe a body that is not sent, such as the answer to HEAD. It
   has to be set before the empty line after the headers, where the body's framing is chosen. */
void tav_h1_decoder_set_body_headers_ignored(struct tav_h1_decoder *decoder, bool body_headers_ignored) {
    decoder->body_headers_ignored = body_headers_ignored;
}

/* Must be set before the status line is decoded, the only place where it is read. */
void tav_h1_decoder_set_response_to_connect(struct tav_h1_decoder *decoder, bool response_to_connect) {
    decoder->response_to_connect = response_to_connect;
}

/* A set of TAV_HTTP_TRANSFER_ENCODING_ bits gathered so far, 0 if none. Like the other per-message
   values it is cleared once the message is done, so read it from a callback. */
int tav_h1_decoder_get_encoding_flags(const struct tav_h1_decoder *decoder) {
    return decoder->transfer_encoding;
}

/* Returns 0 both for a declared length of 0 and when no content-length has been seen. */
uint64_t tav_h1_decoder_get_content_length(const struct tav_h1_decoder *decoder) {
    return decoder->content_length;
}

/* Also true when the status line itself raised the flag, for a 304 or a 2xx answer to CONNECT. */
bool tav_h1_decoder_get_body_headers_ignored(const struct tav_h1_decoder *decoder) {
    return decoder->body_headers_ignored;
}

/* Already set to informational for a 1xx status when on_response runs, so callbacks can tell such
   headers from those of the final response. */
enum tav_http_header_block tav_h1_decoder_get_header_block(const struct tav_h1_decoder *decoder) {
    return decoder->header_block;
}

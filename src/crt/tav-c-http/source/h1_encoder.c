/*
 * Turns an HTTP/1.1 request or response into wire bytes, a bufferful at a time. An init function
 * validates the headers, settles how the body is framed and renders the whole head into one
 * exactly sized buffer. tav_h1_encoder_start_message then attaches that message, and repeated
 * tav_h1_encoder_process calls drive a state machine through the head, then either a body of known
 * length or a run of queued chunks plus trailer. The shared progress_bytes counter lets a state
 * stop when the output buffer fills and resume on the next call. The encoder borrows the message,
 * so its owner must keep it alive until encoding ends and clean it up afterwards.
 */
#include <tav/http/private/h1_encoder.h>

#include <tav/http/strutil.h>

#include <inttypes.h>
#include <stdio.h>

#define ENCODER_LOGF(level, encoder, ...) TAV_LOGF_##level(TAV_LS_HTTP_STREAM, __VA_ARGS__)
/* The level is pasted onto TAV_LOGF_, so it must be a bare word such as ERROR or TRACE. The text
   goes through "%s", so a percent sign in it is printed as is. */
#define ENCODER_LOG(level, encoder, text)                                                                              \
    ENCODER_LOGF(level, encoder, "id=%p: %s", (void *)(encoder)->current_stream, text)

/* Ends header lines, chunk lines and chunk data, and also stands in for the trailer when a chunked
   message has none. The length of 2 leaves out the literal's null byte, and the cast drops const,
   so nothing may write through this cursor. */
static const struct tav_byte_cursor s_crlf = {.len = 2, .ptr = (uint8_t *)"\r\n"};

static bool s_is_ws(uint8_t c) {
    return c == ' ' || c == '\t';
}

/* Returns 0 on success and raises an error on overflow. `out` may be the same variable as the one
   passed for `a`, which is how callers keep running totals. After an overflow `*out` holds the
   wrapped sum, so the total must be abandoned. */
static int s_add_checked(size_t a, size_t b, size_t *out) {
    if (__builtin_add_overflow(a, b, out)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    return 0;
}

/* Checks every header and works out the framing; adds the size of the header lines to *header_lines_len. */
static int s_scan_outgoing_headers(
    struct tav_h1_encoder_message *encoder_message,
    const struct tav_http_message *message,
    size_t *out_header_lines_len,
    bool body_headers_ignored,
    bool body_headers_forbidden) {

    /* The caller must have zeroed encoder_message: content_length and the flags are set here when
       a header is found, but a missing header leaves them as they were. */
    size_t total = 0;
    bool has_body_stream = tav_http_message_get_body_stream(message) != NULL;
    bool has_content_length_header = false;
    bool has_transfer_encoding_header = false;

    const size_t num_headers = tav_http_message_get_header_count(message);
    for (size_t i = 0; i < num_headers; ++i) {
        struct tav_http_header header;
        tav_http_message_get_header(message, &header, i);

        /* Names and values are checked before anything is rendered, because a stray separator or
           line break in one of them would change where the receiver sees the header end. */
        if (!tav_strutil_is_http_token(header.name)) {
            TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=static: Header name is invalid");
            return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_NAME);
        }
        /* The size total below counts this trimmed value, and s_write_headers trims in the same
           way. The two must stay in step or the head buffer will have the wrong size. */
        struct tav_byte_cursor value = tav_strutil_trim_http_whitespace(header.value);
        if (!tav_strutil_is_http_field_value(value)) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_STREAM,
                "id=static: Header '%.*s' has invalid value",
                (int)header.name.len,
                (const char *)header.name.ptr);
            return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_VALUE);
        }

        switch (tav_http_str_to_header_name(header.name)) {
            case TAV_HTTP_HEADER_CONNECTION:
                if (tav_byte_cursor_eq_c_str(&value, "close")) {
                    encoder_message->has_connection_close_header = true;
                }
                break;
            case TAV_HTTP_HEADER_CONTENT_LENGTH:
                has_content_length_header = true;
                if (tav_byte_cursor_utf8_parse_u64(value, &encoder_message->content_length)) {
                    TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=static: Invalid Content-Length");
                    return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_VALUE);
                }
                break;
            case TAV_HTTP_HEADER_TRANSFER_ENCODING: {
                has_transfer_encoding_header = true;
                if (value.len == 0) {
                    TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=static: Transfer-Encoding must include a valid value");
                    return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_VALUE);
                }
                struct tav_byte_cursor split = {0};
                while (tav_byte_cursor_next_split(&value, ',', &split)) {
                    struct tav_byte_cursor coding = tav_byte_cursor_trim_pred(&split, s_is_ws);
                    /* An empty list item is refused, so "gzip, ,chunked" fails here on its second
                       item. */
                    if (coding.len == 0) {
                        TAV_LOGF_ERROR(
                            TAV_LS_HTTP_STREAM,
                            "id=static: Transfer-Encoding header whitespace only comma delimited header value");
                        return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_VALUE);
                    }
                    /* Tested before the current coding is looked at, so anything that follows
                       "chunked" fails, even a second "chunked". "gzip, chunked" passes, while
                       "chunked, gzip" fails at gzip. The flag lives in the message, so the rule
                       also spans several Transfer-Encoding headers. */
                    if (encoder_message->has_chunked_encoding_header) {
                        TAV_LOGF_ERROR(
                            TAV_LS_HTTP_STREAM, "id=static: Transfer-Encoding header must end with \"chunked\"");
                        return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_VALUE);
                    }
                    if (tav_byte_cursor_eq_c_str(&coding, "chunked")) {
                        encoder_message->has_chunked_encoding_header = true;
                    }
                }
                break;
            }
            default:
                break;
        }

        /* The 4 covers the colon, the space and the CRLF that s_write_headers puts around each
           name and value. */
        if (s_add_checked(total, header.name.len, &total) || s_add_checked(total, value.len, &total) ||
            s_add_checked(total, 4, &total)) {
            return -1;
        }
    }

    if (encoder_message->has_chunked_encoding_header) {
        /* The two headers give rival answers to where the body ends, so a message may not carry
           both. */
        if (has_content_length_header) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_STREAM,
                "id=static: Both Content-Length and Transfer-Encoding are set. Only one may be used");
            return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_VALUE);
        }
        /* Chunked data comes from pending_chunk_list, and the chunked states never read
           message->body, so a body stream set here would not be sent. */
        if (has_body_stream) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_STREAM,
                "id=static: Both Transfer-Encoding chunked header and body stream is set. chunked data must use the "
                "chunk API to "
                "write the body stream.");
            return tav_raise_error(TAV_ERROR_HTTP_INVALID_BODY_STREAM);
        }
    } else if (has_transfer_encoding_header) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=static: Transfer-Encoding header must include \"chunked\"");
        return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_VALUE);
    }

    /* Must run before the reset below, which clears content_length and would hide a forbidden
       length when a response is both forbidden and ignored. */
    if (body_headers_forbidden && (encoder_message->content_length > 0 || has_transfer_encoding_header)) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_STREAM,
            "id=static: Transfer-Encoding or Content-Length headers may not be present in such a message");
        return tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_FIELD);
    }

    /* The header lines are still counted in the total and written out. Clearing these two fields
       just makes the encoder go from the head straight to done, so the peer sees the declared
       length but no body follows. */
    if (body_headers_ignored) {
        encoder_message->content_length = 0;
        encoder_message->has_chunked_encoding_header = false;
    } else {
        /* A positive length promises bytes that no stream can supply. */
        if (encoder_message->content_length > 0 && !has_body_stream) {
            return tav_raise_error(TAV_ERROR_HTTP_MISSING_BODY_STREAM);
        }
        if (has_body_stream && !has_content_length_header && !body_headers_forbidden) {
            /* Without a length the body would never be sent: refuse it unless it is empty. */
            int64_t length = -1;
            /* A stream that cannot report its length is refused along with one that is known to
               hold data. */
            if (tav_input_stream_get_length(tav_http_message_get_body_stream(message), &length) || length != 0) {
                TAV_LOGF_ERROR(
                    TAV_LS_HTTP_STREAM,
                    "id=static: A body stream needs a Content-Length header or chunked Transfer-Encoding to be sent");
                return tav_raise_error(TAV_ERROR_HTTP_INVALID_BODY_STREAM);
            }
        }
    }

    *out_header_lines_len = total;
    return 0;
}

/* Appends each header as "name: value" plus CRLF, but not the blank line that ends the block. The
   write results are ignored, so the caller must have sized dst beforehand with the same trimming
   and 4 extra bytes a header. */
static void s_write_headers(struct tav_byte_buf *dst, const struct tav_http_headers *headers) {
    const size_t num_headers = tav_http_headers_count(headers);
    for (size_t i = 0; i < num_headers; ++i) {
        struct tav_http_header header;
        tav_http_headers_get_index(headers, i, &header);
        struct tav_byte_cursor value = tav_strutil_trim_http_whitespace(header.value);
        tav_byte_buf_write_from_whole_cursor(dst, header.name);
        tav_byte_buf_write_u8(dst, ':');
        tav_byte_buf_write_u8(dst, ' ');
        tav_byte_buf_write_from_whole_cursor(dst, value);
        tav_byte_buf_write_from_whole_cursor(dst, s_crlf);
    }
}

/* Shared error exit of both init functions. Zeroing the struct leaves no stale pointers behind for
   an owner who looks at the message after a failed init. */
static void s_message_fail(struct tav_h1_encoder_message *message) {
    tav_input_stream_release(message->body);
    tav_byte_buf_clean_up(&message->outgoing_head_buf);
    tav_h1_trailer_destroy(message->trailer);
    memset(message, 0, sizeof(*message));
}

/* Validates the request, adds up the exact head size, then allocates once and writes. The method,
   path and headers are copied into the head buffer, but pending_chunk_list is merely pointed to
   and must outlive the message. On failure the message is left zeroed. */
int tav_h1_encoder_message_init_from_request(
    struct tav_h1_encoder_message *message,
    struct tav_allocator *allocator,
    const struct tav_http_message *request,
    struct tav_ilist *pending_chunk_list) {

    memset(message, 0, sizeof(*message));
    /* Acquired before any check can fail, so the error path can release the body without asking
       how far init got. */
    message->body = tav_input_stream_acquire(tav_http_message_get_body_stream(request));
    message->pending_chunk_list = pending_chunk_list;

    struct tav_byte_cursor method;
    if (tav_http_message_get_request_method(request, &method)) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=static: Request method not set");
        tav_raise_error(TAV_ERROR_HTTP_INVALID_METHOD);
        goto error;
    }
    if (!tav_strutil_is_http_token(method)) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=static: Request method is invalid");
        tav_raise_error(TAV_ERROR_HTTP_INVALID_METHOD);
        goto error;
    }
    struct tav_byte_cursor uri;
    if (tav_http_message_get_request_path(request, &uri)) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=static: Request path not set");
        tav_raise_error(TAV_ERROR_HTTP_INVALID_PATH);
        goto error;
    }
    if (!tav_strutil_is_http_request_target(uri)) {
        TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=static: Request path is invalid");
        tav_raise_error(TAV_ERROR_HTTP_INVALID_PATH);
        goto error;
    }

    size_t header_lines_len = 0;
    if (s_scan_outgoing_headers(message, request, &header_lines_len, false, false)) {
        goto error;
    }

    struct tav_byte_cursor version = tav_http_version_to_str(TAV_HTTP_VERSION_1_1);
    /* Every piece written below must be added here in the same amount. For "GET / HTTP/1.1" with
       the header "Host: a" that is 3+1+1+1+8+2 for the first line, 9 for the header line and 2 for
       the blank line, 27 in all. */
    size_t head_len = method.len;
    if (s_add_checked(head_len, 1, &head_len) || s_add_checked(head_len, uri.len, &head_len) ||
        s_add_checked(head_len, 1, &head_len) || s_add_checked(head_len, version.len, &head_len) ||
        s_add_checked(head_len, 2, &head_len) || s_add_checked(head_len, header_lines_len, &head_len) ||
        s_add_checked(head_len, 2, &head_len)) {
        goto error;
    }
    if (tav_byte_buf_init(&message->outgoing_head_buf, allocator, head_len)) {
        goto error;
    }
    struct tav_byte_buf *dst = &message->outgoing_head_buf;
    tav_byte_buf_write_from_whole_cursor(dst, method);
    tav_byte_buf_write_u8(dst, ' ');
    tav_byte_buf_write_from_whole_cursor(dst, uri);
    tav_byte_buf_write_u8(dst, ' ');
    tav_byte_buf_write_from_whole_cursor(dst, version);
    tav_byte_buf_write_from_whole_cursor(dst, s_crlf);
    s_write_headers(dst, tav_http_message_get_const_headers(request));
    tav_byte_buf_write_from_whole_cursor(dst, s_crlf);
    return 0;

error:
    s_message_fail(message);
    return -1;
}

/* Works like the request version, with a status line in place of the request line.
   body_headers_ignored is for responses whose headers may describe a body that is not to be sent. */
int tav_h1_encoder_message_init_from_response(
    struct tav_h1_encoder_message *message,
    struct tav_allocator *allocator,
    const struct tav_http_message *response,
    bool body_headers_ignored,
    struct tav_ilist *pending_chunk_list) {

    memset(message, 0, sizeof(*message));
    message->body = tav_input_stream_acquire(tav_http_message_get_body_stream(response));
    message->pending_chunk_list = pending_chunk_list;

    int status = 0;
    if (tav_http_message_get_response_status(response, &status)) {
        tav_raise_error(TAV_ERROR_HTTP_INVALID_STATUS_CODE);
        goto error;
    }
    /* Three digits and the null byte. status_cursor points into this local array, which is fine
       because its bytes are copied into the head buffer before the function returns. */
    char status_str[4];
    snprintf(status_str, sizeof(status_str), "%03d", status);
    struct tav_byte_cursor status_cursor = tav_byte_cursor_from_c_str(status_str);
    struct tav_byte_cursor phrase = tav_byte_cursor_from_c_str(tav_http_status_text(status));

    /* A 304 may carry the Content-Length of the resource it refers to, yet has no body, so its
       headers are kept and the body is skipped. 204 and 1xx are stricter: a positive
       Content-Length or a Transfer-Encoding header makes init fail. */
    body_headers_ignored = body_headers_ignored || status == 304;
    bool body_headers_forbidden = status == 204 || (status >= 100 && status < 200);

    size_t header_lines_len = 0;
    if (s_scan_outgoing_headers(message, response, &header_lines_len, body_headers_ignored, body_headers_forbidden)) {
        goto error;
    }

    struct tav_byte_cursor version = tav_http_version_to_str(TAV_HTTP_VERSION_1_1);
    /* The same bookkeeping as for a request: this sum has to mirror the writes further down, piece
       by piece. */
    size_t head_len = version.len;
    if (s_add_checked(head_len, 1, &head_len) || s_add_checked(head_len, status_cursor.len, &head_len) ||
        s_add_checked(head_len, 1, &head_len) || s_add_checked(head_len, phrase.len, &head_len) ||
        s_add_checked(head_len, 2, &head_len) || s_add_checked(head_len, header_lines_len, &head_len) ||
        s_add_checked(head_len, 2, &head_len)) {
        goto error;
    }
    if (tav_byte_buf_init(&message->outgoing_head_buf, allocator, head_len)) {
        goto error;
    }
    struct tav_byte_buf *dst = &message->outgoing_head_buf;
    tav_byte_buf_write_from_whole_cursor(dst, version);
    tav_byte_buf_write_u8(dst, ' ');
    tav_byte_buf_write_from_whole_cursor(dst, status_cursor);
    tav_byte_buf_write_u8(dst, ' ');
    tav_byte_buf_write_from_whole_cursor(dst, phrase);
    tav_byte_buf_write_from_whole_cursor(dst, s_crlf);
    s_write_headers(dst, tav_http_message_get_const_headers(response));
    tav_byte_buf_write_from_whole_cursor(dst, s_crlf);
    return 0;

error:
    s_message_fail(message);
    return -1;
}

/* Gives up the body reference, the head buffer and the trailer, all of which the message owns.
   Chunks still waiting in pending_chunk_list are not touched and stay with the list's owner. Do
   not call this while an encoder is still working on the message. */
void tav_h1_encoder_message_clean_up(struct tav_h1_encoder_message *message) {
    tav_input_stream_release(message->body);
    tav_byte_buf_clean_up(&message->outgoing_head_buf);
    tav_h1_trailer_destroy(message->trailer);
    memset(message, 0, sizeof(*message));
}

/* The zeroed state has to mean INIT, since the first tav_h1_encoder_process call starts from it. */
void tav_h1_encoder_init(struct tav_h1_encoder *encoder, struct tav_allocator *allocator) {
    memset(encoder, 0, sizeof(*encoder));
    encoder->allocator = allocator;
}

/* Frees nothing: the encoder owns neither its message nor the chunk it is sending, so both remain
   for their owners to clean up. */
void tav_h1_encoder_clean_up(struct tav_h1_encoder *encoder) {
    memset(encoder, 0, sizeof(*encoder));
}

/* Stores the pointers and writes no output; encoding begins with the next tav_h1_encoder_process
   call. A message stays attached until the DONE state clears it, and a failed process call leaves
   it attached too. */
int tav_h1_encoder_start_message(
    struct tav_h1_encoder *encoder, struct tav_h1_encoder_message *message, struct tav_http_stream *stream) {
    if (encoder->message) {
        ENCODER_LOG(ERROR, encoder, "Attempting to start new request while previous request is in progress.");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    encoder->current_stream = stream;
    encoder->message = message;
    return 0;
}

/* Copies what fits from `src` starting at the encoder's progress; true when all of it is written. */
static bool
s_write_from_progress(struct tav_h1_encoder *encoder, struct tav_byte_buf *dst, struct tav_byte_cursor src) {
    /* progress_bytes is an offset into src, so src must hold the same bytes on each call within a
       state. With a 27-byte head and 20 bytes of room, the first call copies 20 and returns false,
       and the next copies 7 and returns true. An empty src is complete at once. */
    struct tav_byte_cursor rest = src;
    tav_byte_cursor_advance(&rest, (size_t)encoder->progress_bytes);
    size_t to_write = TAV_MIN(rest.len, dst->capacity - dst->len);
    tav_byte_buf_write(dst, rest.ptr, to_write);
    encoder->progress_bytes += to_write;
    return encoder->progress_bytes == src.len;
}

/* State changes go through here because progress_bytes counts within one state. A leftover count
   would make the next state skip its first bytes or misjudge its body length. */
static void s_switch_state(struct tav_h1_encoder *encoder, enum tav_h1_encoder_state state) {
    encoder->state = state;
    encoder->progress_bytes = 0;
}

/* Streams body bytes into dst; sets *finished once `total_length` bytes came out. */
static int s_encode_stream(
    struct tav_h1_encoder *encoder,
    struct tav_byte_buf *dst,
    struct tav_input_stream *stream,
    uint64_t total_length,
    bool *finished) {

    *finished = false;
    /* A full buffer is no error. Returning with `*finished` false keeps the state as it is, and
       the caller comes back with more room. */
    if (dst->capacity == dst->len) {
        return 0;
    }
    ENCODER_LOG(TRACE, encoder, "Reading from body stream.");
    const size_t prev_len = dst->len;
    if (tav_input_stream_read(stream, dst)) {
        int err = tav_last_error();
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_STREAM,
            "id=%p: Failed to read body stream, error %d (%s)",
            (void *)encoder->current_stream,
            err,
            tav_error_name(err));
        return -1;
    }
    const size_t amount_read = dst->len - prev_len;
    encoder->progress_bytes += amount_read;
    /* The surplus is already in dst by now, so the call fails instead of trimming. A stream
       declared as 10 bytes that has delivered 12 ends up here. */
    if (encoder->progress_bytes > total_length) {
        TAV_LOGF_ERROR(
            TAV_LS_HTTP_STREAM,
            "id=%p: Body stream has exceeded expected length: %" PRIu64,
            (void *)encoder->current_stream,
            total_length);
        return tav_raise_error(TAV_ERROR_HTTP_OUTGOING_STREAM_LENGTH_INCORRECT);
    }
    TAV_LOGF_TRACE(
        TAV_LS_HTTP_STREAM,
        "id=%p: Sending %zu bytes of body, progress: %" PRIu64 "/%" PRIu64,
        (void *)encoder->current_stream,
        amount_read,
        encoder->progress_bytes,
        total_length);
    if (encoder->progress_bytes == total_length) {
        *finished = true;
        return 0;
    }
    /* Reading nothing is allowed, as the stream may have no data ready yet. It becomes an error
       once the stream also reports its end: with 6 of 10 bytes sent, the peer would wait for 4
       that never come. */
    if (amount_read == 0) {
        struct tav_stream_status status;
        if (tav_input_stream_get_status(stream, &status)) {
            int err = tav_last_error();
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_STREAM,
                "id=%p: Failed to query body stream status, error %d (%s)",
                (void *)encoder->current_stream,
                err,
                tav_error_name(err));
            return -1;
        }
        if (status.end_of_stream) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_STREAM,
                "id=%p: Reached end of body stream but sent less than declared length %" PRIu64 "/%" PRIu64,
                (void *)encoder->current_stream,
                encoder->progress_bytes,
                total_length);
            return tav_raise_error(TAV_ERROR_HTTP_OUTGOING_STREAM_LENGTH_INCORRECT);
        }
    }
    return 0;
}

/* Finishes the chunk being sent, whether it succeeded or failed. The encoder's pointer is cleared
   and the node unlinked first, because the chunk's memory is freed before its callback runs. The
   callback therefore runs inside tav_h1_encoder_process, before the caller switches state. */
static void s_take_current_chunk(struct tav_h1_encoder *encoder, int error_code) {
    struct tav_h1_chunk *chunk = encoder->current_chunk;
    encoder->current_chunk = NULL;
    tav_ilist_remove(&chunk->node);
    tav_h1_chunk_complete_and_destroy(chunk, encoder->current_stream, error_code);
}

/* Does one step of the current state. Returning 0 without changing state tells
   tav_h1_encoder_process that nothing more can be done in this call; a changed state asks for
   another step. */
static int s_state_fn(struct tav_h1_encoder *encoder, struct tav_byte_buf *dst) {
    struct tav_h1_encoder_message *message = encoder->message;
    switch (encoder->state) {
        case TAV_H1_ENCODER_STATE_INIT:
            if (message) {
                ENCODER_LOG(TRACE, encoder, "Starting to send data.");
                s_switch_state(encoder, TAV_H1_ENCODER_STATE_HEAD);
            }
            return 0;

        case TAV_H1_ENCODER_STATE_HEAD:
            if (s_write_from_progress(encoder, dst, tav_byte_cursor_from_buf(&message->outgoing_head_buf))) {
                /* The rendered head is no longer needed once sent, so its memory is given back
                   before a possibly long body. */
                tav_byte_buf_clean_up(&message->outgoing_head_buf);
                /* A body stream with content_length 0 is passed over, which covers both empty
                   bodies and responses whose body headers were ignored. */
                if (message->body && message->content_length) {
                    s_switch_state(encoder, TAV_H1_ENCODER_STATE_UNCHUNKED_BODY);
                } else if (message->has_chunked_encoding_header) {
                    s_switch_state(encoder, TAV_H1_ENCODER_STATE_CHUNK_NEXT);
                } else {
                    s_switch_state(encoder, TAV_H1_ENCODER_STATE_DONE);
                }
            }
            return 0;

        case TAV_H1_ENCODER_STATE_UNCHUNKED_BODY: {
            bool finished = false;
            if (s_encode_stream(encoder, dst, message->body, message->content_length, &finished)) {
                return -1;
            }
            if (finished) {
                s_switch_state(encoder, TAV_H1_ENCODER_STATE_DONE);
            }
            return 0;
        }

        case TAV_H1_ENCODER_STATE_CHUNK_NEXT:
            /* The state stays at CHUNK_NEXT, so the process call ends with the message still in
               progress. The caller has to process again after adding a chunk. */
            if (tav_ilist_empty(message->pending_chunk_list)) {
                ENCODER_LOG(TRACE, encoder, "No chunks ready to send, waiting for more...");
                return 0;
            }
            /* The chunk is looked at but stays at the front of the list until s_take_current_chunk
               removes it, so a chunk that is partly sent still counts as pending. */
            encoder->current_chunk =
                TAV_CONTAINER_OF(tav_ilist_front(message->pending_chunk_list), struct tav_h1_chunk, node);
            ++encoder->chunk_count;
            TAV_LOGF_TRACE(
                TAV_LS_HTTP_STREAM,
                "id=%p: Begin sending chunk %zu with size %" PRIu64,
                (void *)encoder->current_stream,
                encoder->chunk_count,
                encoder->current_chunk->data_size);
            s_switch_state(encoder, TAV_H1_ENCODER_STATE_CHUNK_LINE);
            return 0;

        case TAV_H1_ENCODER_STATE_CHUNK_LINE:
            if (s_write_from_progress(encoder, dst, tav_byte_cursor_from_buf(&encoder->current_chunk->chunk_line))) {
                /* A chunk of size 0 marks the end of the body. It has no data and no CRLF of its
                   own: after "0" and its line end comes the trailer section directly. */
                if (encoder->current_chunk->data_size == 0) {
                    ENCODER_LOG(TRACE, encoder, "Final chunk complete");
                    s_take_current_chunk(encoder, 0);
                    s_switch_state(encoder, TAV_H1_ENCODER_STATE_CHUNK_TRAILER);
                } else {
                    s_switch_state(encoder, TAV_H1_ENCODER_STATE_CHUNK_BODY);
                }
            }
            return 0;

        case TAV_H1_ENCODER_STATE_CHUNK_BODY: {
            bool finished = false;
            if (s_encode_stream(
                    encoder, dst, encoder->current_chunk->data, encoder->current_chunk->data_size, &finished)) {
                /* The error code is saved first because the chunk's callback runs next and may
                   raise errors of its own. It is then raised again so that the caller sees the
                   cause of the failure. */
                int err = tav_last_error();
                s_take_current_chunk(encoder, err);
                return tav_raise_error(err);
            }
            if (finished) {
                s_switch_state(encoder, TAV_H1_ENCODER_STATE_CHUNK_END);
            }
            return 0;
        }

        case TAV_H1_ENCODER_STATE_CHUNK_END:
            /* Resumable like every other unit, so that even a one-byte buffer makes progress. */
            if (s_write_from_progress(encoder, dst, s_crlf)) {
                ENCODER_LOG(TRACE, encoder, "Chunk complete");
                s_take_current_chunk(encoder, 0);
                s_switch_state(encoder, TAV_H1_ENCODER_STATE_CHUNK_NEXT);
            }
            return 0;

        case TAV_H1_ENCODER_STATE_CHUNK_TRAILER: {
            /* trailer_data already ends with the blank line, and without a trailer the bare CRLF
               plays that part. The choice is made anew on every call, so message->trailer must be
               set before this state begins and not change while it is being sent. */
            struct tav_byte_cursor trailer =
                message->trailer ? tav_byte_cursor_from_buf(&message->trailer->trailer_data) : s_crlf;
            if (s_write_from_progress(encoder, dst, trailer)) {
                s_switch_state(encoder, TAV_H1_ENCODER_STATE_DONE);
            }
            return 0;
        }

        case TAV_H1_ENCODER_STATE_DONE:
            /* Detaches the message without cleaning it up, which makes room for the next
               tav_h1_encoder_start_message call. */
            ENCODER_LOG(TRACE, encoder, "Done sending data.");
            encoder->message = NULL;
            s_switch_state(encoder, TAV_H1_ENCODER_STATE_INIT);
            return 0;
    }
    return 0;
}

/* Appends as much of the current message to out_buf as it can. A return of 0 does not mean the
   message is finished; tav_h1_encoder_is_message_in_progress tells that. */
int tav_h1_encoder_process(struct tav_h1_encoder *encoder, struct tav_byte_buf *out_buf) {
    if (!encoder->message) {
        ENCODER_LOG(ERROR, encoder, "No message is currently set for encoding.");
        return tav_raise_error(TAV_ERROR_INVALID_STATE);
    }
    while (true) {
        enum tav_h1_encoder_state prev = encoder->state;
        if (s_state_fn(encoder, out_buf)) {
            return -1;
        }
        /* An unchanged state means the buffer is full, the body stream gave only part of its data,
           or no chunk is queued. Just neighbouring steps are compared, so several small chunks can
           pass through CHUNK_NEXT within one call. */
        if (encoder->state == prev) {
            return 0;
        }
        if (encoder->state == TAV_H1_ENCODER_STATE_INIT) {
            /* The message is done. */
            return 0;
        }
    }
}

bool tav_h1_encoder_is_message_in_progress(const struct tav_h1_encoder *encoder) {
    return encoder->message != NULL;
}

/* The state test must come first: in CHUNK_NEXT a message is attached, while in INIT the pointer
   may be null. */
bool tav_h1_encoder_is_waiting_for_chunks(const struct tav_h1_encoder *encoder) {
    return encoder->state == TAV_H1_ENCODER_STATE_CHUNK_NEXT && tav_ilist_empty(encoder->message->pending_chunk_list);
}

/* Builds the chunk with its size line already rendered. A size of 26 and an extension a=b give
   "1A;a=b" and CRLF. The struct and the line share one allocation, so a single release frees both.
   Returns NULL on overflow or failed allocation. */
struct tav_h1_chunk *tav_h1_chunk_new(struct tav_allocator *allocator, const struct tav_http1_chunk_options *options) {
    /* An upper bound, not an exact size: a 64-bit length needs at most 16 hex digits and the CRLF
       2 more. Each extension adds 8 to its key and value, of which ';' and '=' use two. The
       example above reserves 29 bytes and fills 8. */
    size_t line_size = 19;
    for (size_t i = 0; i < options->num_extensions; ++i) {
        const struct tav_http1_chunk_extension *ext = &options->extensions[i];
        if (s_add_checked(line_size, ext->key.len, &line_size) ||
            s_add_checked(line_size, ext->value.len, &line_size) || s_add_checked(line_size, 8, &line_size)) {
            return NULL;
        }
    }
    size_t total = 0;
    if (s_add_checked(sizeof(struct tav_h1_chunk), line_size, &total)) {
        return NULL;
    }
    struct tav_h1_chunk *chunk = tav_mem_calloc(allocator, 1, total);
    if (!chunk) {
        return NULL;
    }
    chunk->allocator = allocator;
    chunk->data = tav_input_stream_acquire(options->chunk_data);
    chunk->data_size = options->chunk_data_size;
    chunk->on_complete = options->on_complete;
    chunk->user_data = options->user_data;
    /* chunk + 1 is the first byte after the struct, where the extra line_size bytes of the
       allocation begin. The buffer does not own that memory, so it must not be freed separately. */
    chunk->chunk_line = tav_byte_buf_from_empty_array((uint8_t *)(chunk + 1), line_size);

    char size_str[20];
    snprintf(size_str, sizeof(size_str), "%" PRIX64, options->chunk_data_size);
    tav_byte_buf_write_from_whole_cursor(&chunk->chunk_line, tav_byte_cursor_from_c_str(size_str));
    for (size_t i = 0; i < options->num_extensions; ++i) {
        tav_byte_buf_write_u8(&chunk->chunk_line, ';');
        tav_byte_buf_write_from_whole_cursor(&chunk->chunk_line, options->extensions[i].key);
        tav_byte_buf_write_u8(&chunk->chunk_line, '=');
        tav_byte_buf_write_from_whole_cursor(&chunk->chunk_line, options->extensions[i].value);
    }
    tav_byte_buf_write_from_whole_cursor(&chunk->chunk_line, s_crlf);
    return chunk;
}

/* Frees the chunk without calling on_complete. The chunk must be off any list by then, since its
   node goes with it. */
void tav_h1_chunk_destroy(struct tav_h1_chunk *chunk) {
    tav_input_stream_release(chunk->data);
    tav_mem_release(chunk->allocator, chunk);
}

void tav_h1_chunk_complete_and_destroy(
    struct tav_h1_chunk *chunk, struct tav_http_stream *http_stream, int error_code) {
    /* Copied out because the chunk is freed before the callback runs. By then the chunk's
       reference to its data stream has been released as well. */
    tav_http1_stream_write_chunk_complete_fn *on_complete = chunk->on_complete;
    void *user_data = chunk->user_data;
    tav_h1_chunk_destroy(chunk);
    if (on_complete) {
        on_complete(http_stream, error_code, user_data);
    }
}

/* Checks and renders the trailing headers in one go, so nothing is kept of the header collection
   afterwards. Returns NULL on failure. With no headers the result is just the closing CRLF. */
struct tav_h1_trailer *
tav_h1_trailer_new(struct tav_allocator *allocator, const struct tav_http_headers *trailing_headers) {
    /* Starts at 2 for the closing blank line. One header "a: b" then gives 2+1+1+4 = 8 bytes. */
    size_t total = 2;
    const size_t num_headers = tav_http_headers_count(trailing_headers);
    for (size_t i = 0; i < num_headers; ++i) {
        struct tav_http_header header;
        tav_http_headers_get_index(trailing_headers, i, &header);
        if (!tav_strutil_is_http_token(header.name)) {
            TAV_LOGF_ERROR(TAV_LS_HTTP_STREAM, "id=static: Header name is invalid");
            tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_NAME);
            return NULL;
        }
        struct tav_byte_cursor value = tav_strutil_trim_http_whitespace(header.value);
        if (!tav_strutil_is_http_field_value(value)) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_STREAM,
                "id=static: Header '%.*s' has invalid value",
                (int)header.name.len,
                (const char *)header.name.ptr);
            tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_VALUE);
            return NULL;
        }
        enum tav_http_header_name name = tav_http_str_to_header_name(header.name);
        /* Fields in this range are refused in a trailer. The test depends on the order of the
           enumerators, so a header name added between these two becomes forbidden here too. */
        if (name >= TAV_HTTP_HEADER_CONTENT_LENGTH && name <= TAV_HTTP_HEADER_WARNING) {
            TAV_LOGF_ERROR(
                TAV_LS_HTTP_STREAM,
                "id=static: Trailing Header '%.*s' has invalid value",
                (int)header.name.len,
                (const char *)header.name.ptr);
            tav_raise_error(TAV_ERROR_HTTP_INVALID_HEADER_FIELD);
            return NULL;
        }
        if (s_add_checked(total, header.name.len, &total) || s_add_checked(total, value.len, &total) ||
            s_add_checked(total, 4, &total)) {
            return NULL;
        }
    }
    struct tav_h1_trailer *trailer = tav_mem_calloc(allocator, 1, sizeof(struct tav_h1_trailer));
    if (!trailer) {
        return NULL;
    }
    trailer->allocator = allocator;
    if (tav_byte_buf_init(&trailer->trailer_data, allocator, total)) {
        tav_mem_release(allocator, trailer);
        return NULL;
    }
    s_write_headers(&trailer->trailer_data, trailing_headers);
    tav_byte_buf_write_from_whole_cursor(&trailer->trailer_data, s_crlf);
    return trailer;
}

/* Accepts NULL because message cleanup calls it for every message, including those without a
   trailer. */
void tav_h1_trailer_destroy(struct tav_h1_trailer *trailer) {
    if (!trailer) {
        return;
    }
    tav_byte_buf_clean_up(&trailer->trailer_data);
    tav_mem_release(trailer->allocator, trailer);
}

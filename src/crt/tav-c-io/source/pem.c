/*
 * Turns PEM text into a list of typed objects holding decoded bytes, and can strip a PEM buffer of
 * what lies outside its blocks. Parsing works on one list in two stages: the text is split into
 * lines and the base64 of each block is gathered into an object, then the data of each object is
 * swapped for its decoded form. Loading from a path only reads the file and passes its text to
 * that parser. A caller that gets a list back owns it and releases it with
 * tav_pem_objects_clean_up. Sanitizing stands apart: no parsing function here calls it.
 */
#include <tav/io/pem.h>

#include <tav/common/encoding.h>
#include <tav/common/file.h>

#include <string.h>

/* States of the byte scan in tav_sanitize_pem. BEGIN drops bytes until a begin marker, ON_DATA
   copies the rest of the begin line and the body, and END copies the label after the end marker up
   to its closing dashes. */
enum pem_parse_state {
    BEGIN,
    ON_DATA,
    END,
};

/* The markers stop before the space and the label, so one prefix fits every kind of block. Each
   len must match its literal without the terminator. */
static const struct tav_byte_cursor s_pem_type_begin = {.ptr = (uint8_t *)"-----BEGIN", .len = 10};
static const struct tav_byte_cursor s_pem_type_end = {.ptr = (uint8_t *)"-----END", .len = 8};
static const struct tav_byte_cursor s_delim = {.ptr = (uint8_t *)"-----", .len = 5};

/* The length test comes first, so memcmp never reads past buf->len when a marker is cut off at the
   end. With 12 bytes in the buffer and i at 5, a 10-byte marker would need 15 and is refused. */
static bool s_starts_at(const struct tav_byte_buf *buf, size_t i, const struct tav_byte_cursor *marker) {
    return i + marker->len <= buf->len && memcmp(buf->buffer + i, marker->ptr, marker->len) == 0;
}

/* Rewrites pem through a scratch buffer, keeping the blocks and dropping text before, between and
   after them. It does not check that a block ends: an unfinished one is copied up to the end of
   the input. Empty input, or input without a begin marker, is an invalid argument. */
int tav_sanitize_pem(struct tav_byte_buf *pem, struct tav_allocator *allocator) {
    if (!pem->len) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_byte_buf clean;
    if (tav_byte_buf_init(&clean, allocator, pem->len + 8)) {
        return TAV_OP_ERR;
    }
    enum pem_parse_state state = BEGIN;
    for (size_t i = 0; i < pem->len; ++i) {
        uint8_t c = pem->buffer[i];
        switch (state) {
            case BEGIN:
                /* Only the first dash is stored here; the other nine marker bytes pass through
                   ON_DATA as plain data. They cannot match the end marker, having just four dashes
                   left before BEGIN. */
                if (c == '-' && s_starts_at(pem, i, &s_pem_type_begin)) {
                    state = ON_DATA;
                    tav_byte_buf_append_byte_dynamic(&clean, c);
                }
                break;
            case ON_DATA:
                if (c == '-' && s_starts_at(pem, i, &s_pem_type_end)) {
                    state = END;
                    tav_byte_buf_append_dynamic(&clean, &s_pem_type_end);
                    /* The marker was appended whole, so its bytes are skipped: 7 here and 1 by the
                       loop's own increment make 8. */
                    i += s_pem_type_end.len - 1;
                } else {
                    tav_byte_buf_append_byte_dynamic(&clean, c);
                }
                break;
            case END:
                if (c == '-' && s_starts_at(pem, i, &s_delim)) {
                    state = BEGIN;
                    tav_byte_buf_append_dynamic(&clean, &s_delim);
                    /* The line break that followed in the input is dropped in state BEGIN, so one
                       is added here. Without it the next begin marker would not start a line,
                       which the parser below requires. */
                    tav_byte_buf_append_byte_dynamic(&clean, '\n');
                    i += s_delim.len - 1;
                } else {
                    tav_byte_buf_append_byte_dynamic(&clean, c);
                }
                break;
        }
    }
    if (clean.len == 0) {
        tav_byte_buf_clean_up(&clean);
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* Reached only when something was kept, so a failed call leaves pem as it was. The old content
       may include a private key, hence the zeroing here and the secure calls below. */
    tav_byte_buf_reset(pem, true);
    tav_byte_buf_append_dynamic_secure(pem, &(struct tav_byte_cursor){.ptr = clean.buffer, .len = clean.len});
    tav_byte_buf_clean_up_secure(&clean);
    return TAV_OP_SUCCESS;
}

struct pem_label {
    const char *label;
    enum tav_pem_object_type type;
};

/* The whole label has to be equal to an entry, so PRIVATE KEY and RSA PRIVATE KEY do not clash and
   the order of the entries is free. */
static const struct pem_label s_labels[] = {
    {"X509 CERTIFICATE", TAV_PEM_TYPE_X509_OLD},
    {"CERTIFICATE", TAV_PEM_TYPE_X509},
    {"TRUSTED CERTIFICATE", TAV_PEM_TYPE_X509_TRUSTED},
    {"NEW CERTIFICATE REQUEST", TAV_PEM_TYPE_X509_REQ_OLD},
    {"CERTIFICATE REQUEST", TAV_PEM_TYPE_X509_REQ},
    {"X509 CRL", TAV_PEM_TYPE_X509_CRL},
    {"ANY PRIVATE KEY", TAV_PEM_TYPE_EVP_PKEY},
    {"PUBLIC KEY", TAV_PEM_TYPE_PUBLIC_PKCS8},
    {"RSA PRIVATE KEY", TAV_PEM_TYPE_PRIVATE_RSA_PKCS1},
    {"RSA PUBLIC KEY", TAV_PEM_TYPE_PUBLIC_RSA_PKCS1},
    {"DSA PRIVATE KEY", TAV_PEM_TYPE_PRIVATE_DSA_PKCS1},
    {"DSA PUBLIC KEY", TAV_PEM_TYPE_PUBLIC_DSA_PKCS1},
    {"PKCS7", TAV_PEM_TYPE_PKCS7},
    {"PKCS #7 SIGNED DATA", TAV_PEM_TYPE_PKCS7_SIGNED_DATA},
    {"ENCRYPTED PRIVATE KEY", TAV_PEM_TYPE_PRIVATE_PKCS8_ENCRYPTED},
    {"PRIVATE KEY", TAV_PEM_TYPE_PRIVATE_PKCS8},
    {"DH PARAMETERS", TAV_PEM_TYPE_DH_PARAMETERS},
    {"X9.42 DH PARAMETERS", TAV_PEM_TYPE_DH_PARAMETERS_X942},
    {"SSL SESSION PARAMETERS", TAV_PEM_TYPE_SSL_SESSION_PARAMETERS},
    {"DSA PARAMETERS", TAV_PEM_TYPE_DSA_PARAMETERS},
    {"ECDSA PUBLIC KEY", TAV_PEM_TYPE_ECDSA_PUBLIC},
    {"EC PARAMETERS", TAV_PEM_TYPE_EC_PARAMETERS},
    {"EC PRIVATE KEY", TAV_PEM_TYPE_EC_PRIVATE},
    {"PARAMETERS", TAV_PEM_TYPE_PARAMETERS},
    {"CMS", TAV_PEM_TYPE_CMS},
    {"SM2 PARAMETERS", TAV_PEM_TYPE_SM2_PARAMETERS},
};

/* A label missing from the table is no error: the object is kept as TAV_PEM_TYPE_UNKNOWN, and its
   type_string still carries the text. */
static enum tav_pem_object_type s_map_label(struct tav_byte_cursor label) {
    for (size_t i = 0; i < sizeof(s_labels) / sizeof(s_labels[0]); ++i) {
        if (tav_byte_cursor_eq_c_str(&label, s_labels[i].label)) {
            return s_labels[i].type;
        }
    }
    return TAV_PEM_TYPE_UNKNOWN;
}

static bool s_is_space(uint8_t c) {
    return tav_isspace(c);
}

/* Parses the begin line: 0 with the label, or -1 (the caller stops). */
static int s_parse_begin(struct tav_byte_cursor line, struct tav_byte_cursor *label) {
    if (!tav_byte_cursor_starts_with(&line, &s_pem_type_begin)) {
        TAV_LOGF_ERROR(TAV_LS_IO_PEM, "Invalid PEM buffer: invalid begin token");
        return TAV_OP_ERR;
    }
    /* Skips the marker and the one separator after it. A begin line for CERTIFICATE has 27 bytes:
       11 are skipped, 16 remain, and without the five closing dashes the label is 11 bytes long. */
    tav_byte_cursor_advance(&line, s_pem_type_begin.len + 1);
    /* The length is tested first because the comparison steps back from the end of the line. A
       line of five dashes, BEGIN and five dashes has only four left here and is refused. */
    if (line.len < s_delim.len || memcmp(line.ptr + line.len - s_delim.len, s_delim.ptr, s_delim.len) != 0) {
        TAV_LOGF_ERROR(TAV_LS_IO_PEM, "Invalid PEM buffer: invalid end token");
        return TAV_OP_ERR;
    }
    /* The label borrows the caller's text and owns nothing, so it must be copied before that text
       goes away. */
    label->ptr = line.ptr;
    label->len = line.len - s_delim.len;
    return TAV_OP_SUCCESS;
}

/* Works at either stage of parsing, with base64 or decoded data. Each object owns its buffer and
   its type string, so both are released before the list's storage; the data is wiped because it
   may be a private key. */
void tav_pem_objects_clean_up(struct tav_array_list *pem_objects) {
    for (size_t i = 0; i < tav_array_list_length(pem_objects); ++i) {
        struct tav_pem_object *pem_obj_ptr = NULL;
        tav_array_list_get_at_ptr(pem_objects, (void **)&pem_obj_ptr, i);
        if (pem_obj_ptr != NULL) {
            tav_byte_buf_clean_up_secure(&pem_obj_ptr->data);
            tav_string_destroy(pem_obj_ptr->type_string);
        }
    }
    tav_array_list_clear(pem_objects);
    tav_array_list_clean_up(pem_objects);
}

/* On success the list holds at least one object, in text order, and none of them refers to the
   input text any more. On failure the list has already been released, so the caller must not clean
   it up again. */
int tav_pem_objects_init_from_file_contents(
    struct tav_array_list *pem_objects, struct tav_allocator *allocator, struct tav_byte_cursor pem_cursor) {
    if (tav_array_list_init_dynamic(pem_objects, allocator, 2, sizeof(struct tav_pem_object))) {
        return TAV_OP_ERR;
    }
    struct tav_array_list lines;
    if (tav_array_list_init_dynamic(&lines, allocator, 16, sizeof(struct tav_byte_cursor)) ||
        tav_byte_cursor_split_on_char(&pem_cursor, '\n', &lines)) {
        TAV_LOGF_ERROR(TAV_LS_IO_PEM, "Invalid PEM buffer: failed to split on newline");
        tav_array_list_clean_up(&lines);
        tav_array_list_clean_up(pem_objects);
        return tav_raise_error(TAV_ERROR_PEM_MALFORMED);
    }
    /* True from an accepted begin line until its object is in the list, so leaving the loop in
       between fails the whole parse. */
    bool in_block = false;
    bool failed = false;
    size_t line_count = tav_array_list_length(&lines);
    size_t i = 0;
    while (i < line_count) {
        struct tav_byte_cursor line;
        tav_array_list_get_at(&lines, &line, i);
        /* Lines are split at the newline alone; trimming removes the carriage return of CRLF text
           and any indentation. */
        line = tav_byte_cursor_trim_pred(&line, s_is_space);
        if (!tav_byte_cursor_starts_with(&line, &s_pem_type_begin)) {
            ++i;
            continue;
        }
        struct tav_byte_cursor label;
        /* in_block is still false here, so blocks finished earlier are kept and returned. If there
           are none, the empty list makes the parse fail. */
        if (s_parse_begin(line, &label)) {
            break;
        }
        in_block = true;
        /* First pass: size of the body. */
        size_t body_len = 0;
        size_t j = i + 1;
        bool found_end = false;
        for (; j < line_count; ++j) {
            struct tav_byte_cursor body_line;
            tav_array_list_get_at(&lines, &body_line, j);
            body_line = tav_byte_cursor_trim_pred(&body_line, s_is_space);
            if (tav_byte_cursor_starts_with(&body_line, &s_pem_type_end)) {
                found_end = true;
                break;
            }
            /* The buffer is sized from this sum, so the copy below must trim in the same way.
               Lines of 64 and 20 characters give 84; the extra byte at the allocation keeps an
               empty body from asking for zero. */
            body_len += body_line.len;
        }
        if (!found_end) {
            break;
        }
        struct tav_pem_object object;
        memset(&object, 0, sizeof(object));
        if (tav_byte_buf_init(&object.data, allocator, body_len + 1)) {
            failed = true;
            break;
        }
        for (size_t k = i + 1; k < j; ++k) {
            struct tav_byte_cursor body_line;
            tav_array_list_get_at(&lines, &body_line, k);
            body_line = tav_byte_cursor_trim_pred(&body_line, s_is_space);
            tav_byte_buf_append(&object.data, &body_line);
        }
        object.type = s_map_label(label);
        object.type_string = tav_string_new_from_cursor(allocator, &label);
        /* Until the push succeeds the object belongs to this function, which then has to release
           both parts itself. Afterwards the list owns them. */
        if (object.type_string == NULL || tav_array_list_push_back(pem_objects, &object)) {
            tav_byte_buf_clean_up_secure(&object.data);
            tav_string_destroy(object.type_string);
            failed = true;
            break;
        }
        in_block = false;
        i = j + 1;
    }
    tav_array_list_clean_up(&lines);

    if (failed || in_block || tav_array_list_length(pem_objects) == 0) {
        TAV_LOGF_ERROR(TAV_LS_IO_PEM, "Invalid PEM buffer.");
        tav_pem_objects_clean_up(pem_objects);
        return tav_raise_error(TAV_ERROR_PEM_MALFORMED);
    }

    /* Second stage: data still holds base64 text here. QUJDREVG, eight characters, becomes the six
       bytes ABCDEF. */
    for (size_t n = 0; n < tav_array_list_length(pem_objects); ++n) {
        struct tav_pem_object *object = NULL;
        tav_array_list_get_at_ptr(pem_objects, (void **)&object, n);
        struct tav_byte_cursor encoded = tav_byte_cursor_from_buf(&object->data);
        size_t decoded_len = 0;
        if (tav_base64_compute_decoded_len(&encoded, &decoded_len)) {
            TAV_LOGF_ERROR(TAV_LS_IO_PEM, "Failed to get length for decoded base64 pem object.");
            tav_pem_objects_clean_up(pem_objects);
            return tav_raise_error(TAV_ERROR_PEM_MALFORMED);
        }
        struct tav_byte_buf decoded;
        if (tav_byte_buf_init(&decoded, allocator, decoded_len > 0 ? decoded_len : 1)) {
            tav_pem_objects_clean_up(pem_objects);
            return TAV_OP_ERR;
        }
        if (tav_base64_decode(&encoded, &decoded)) {
            TAV_LOGF_ERROR(TAV_LS_IO_PEM, "Failed to base 64 decode pem object.");
            tav_byte_buf_clean_up_secure(&decoded);
            tav_pem_objects_clean_up(pem_objects);
            return tav_raise_error(TAV_ERROR_PEM_MALFORMED);
        }
        /* The text buffer is wiped and released before its pointer is overwritten. The assignment
           then hands the memory of decoded to the object, so decoded itself must not be cleaned
           up. */
        tav_byte_buf_clean_up_secure(&object->data);
        object->data = decoded;
    }
    return TAV_OP_SUCCESS;
}

int tav_pem_objects_init_from_file_path(
    struct tav_array_list *pem_objects, struct tav_allocator *allocator, const char *filename) {
    struct tav_byte_buf raw_file_buffer;
    if (tav_byte_buf_init_from_file(&raw_file_buffer, allocator, filename)) {
        TAV_LOGF_ERROR(TAV_LS_IO_PEM, "Failed to read file %s.", filename);
        return TAV_OP_ERR;
    }
    struct tav_byte_cursor file_cursor = tav_byte_cursor_from_buf(&raw_file_buffer);
    if (tav_pem_objects_init_from_file_contents(pem_objects, allocator, file_cursor)) {
        /* Saved because the logging and the clean-up may replace the last error before it is
           raised again. */
        int error = tav_last_error();
        TAV_LOGF_ERROR(TAV_LS_IO_PEM, "Failed to decode PEM file %s.", filename);
        tav_byte_buf_clean_up_secure(&raw_file_buffer);
        return tav_raise_error(error);
    }
    /* The objects hold their own copies, so the file text, which may contain a private key, can be
       wiped at once. */
    tav_byte_buf_clean_up_secure(&raw_file_buffer);
    return TAV_OP_SUCCESS;
}

/*
 * SigV4 and SigV4a signing: canonical request, string to sign, signature and authorization value.
 */
#include <tav/auth/private/sigv4_signing.h>

#include <tav/auth/credentials.h>
#include <tav/auth/signable.h>
#include <tav/cal/ecc.h>
#include <tav/cal/hash.h>
#include <tav/cal/hmac.h>
#include <tav/common/assert.h>
#include <tav/common/date_time.h>
#include <tav/common/encoding.h>
#include <tav/common/hash_table.h>
#include <tav/common/uri.h>
#include <tav/io/stream.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define S_CURSOR(text)                                                                                                 \
    { .len = sizeof(text) - 1, .ptr = (uint8_t *)(text) }

/* These are starting capacities and not limits for the text built with s_append, which grows its
   buffer when needed. */
#define S_CANONICAL_REQUEST_STARTING_SIZE 1024
#define S_STRING_TO_SIGN_STARTING_SIZE 256
#define S_SIGNED_HEADERS_STARTING_SIZE 256
#define S_CANONICAL_HEADER_BLOCK_STARTING_SIZE 1024
#define S_PAYLOAD_HASH_STARTING_SIZE 64
#define S_CREDENTIAL_SCOPE_STARTING_SIZE 128
#define S_ACCESS_CREDENTIAL_SCOPE_STARTING_SIZE 149
#define S_DATE_STARTING_SIZE 100
#define S_SIGNATURE_STARTING_SIZE 64
#define S_STRING_TO_SIGN_PAYLOAD_STARTING_SIZE 64
#define S_SCRATCH_STARTING_SIZE 256
#define S_AUTHORIZATION_VALUE_STARTING_SIZE 512
#define S_PAYLOAD_READ_SIZE 4096
/* A DER-encoded P-256 signature takes at most 72 bytes, 2 of header plus two integers of 2 + 33
   bytes each. That makes 144 hex characters, the width shorter signatures are padded to. */
#define S_SIGV4A_PADDED_SIGNATURE_LENGTH 144
#define S_DEFAULT_SIGNING_TABLE_SIZE 10
/* Together with the + 1 where it is used, this makes room for the seven parameters query signing
   can add: algorithm, credential, date, signed headers, expiry, session token and region set. */
#define S_QUERY_SIGNING_EXTRA_PARAMS 6

static const struct tav_byte_cursor s_hmac_request_label = S_CURSOR("TAV4-HMAC-SHA256");
static const struct tav_byte_cursor s_ecdsa_request_label = S_CURSOR("TAV4-ECDSA-P256-SHA256");
static const struct tav_byte_cursor s_hmac_payload_label = S_CURSOR("TAV4-HMAC-SHA256-PAYLOAD");
static const struct tav_byte_cursor s_ecdsa_payload_label = S_CURSOR("TAV4-ECDSA-P256-SHA256-PAYLOAD");
static const struct tav_byte_cursor s_hmac_trailer_label = S_CURSOR("TAV4-HMAC-SHA256-TRAILER");
static const struct tav_byte_cursor s_ecdsa_trailer_label = S_CURSOR("TAV4-ECDSA-P256-SHA256-TRAILER");
static const struct tav_byte_cursor s_scope_terminator = S_CURSOR("tav4_request");
static const struct tav_byte_cursor s_secret_key_prefix = S_CURSOR("TAV4");
static const struct tav_byte_cursor s_credential_prefix = S_CURSOR(" Credential=");
static const struct tav_byte_cursor s_signed_headers_prefix = S_CURSOR(", SignedHeaders=");
static const struct tav_byte_cursor s_signature_prefix = S_CURSOR(", Signature=");
static const struct tav_byte_cursor s_event_date_header_name = S_CURSOR(":date");
static const struct tav_byte_cursor s_empty_sha256 =
    S_CURSOR("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

/* These names go on the request as spelled here. The lookup tables compare them without case and
   the canonical header block lowercases them, so a header sent as "X-Crv-Date" is signed as
   "x-crv-date". In the canonical query the spelling is kept. */
static struct tav_byte_cursor s_content_sha256_name = S_CURSOR("x-crv-content-sha256");
static struct tav_byte_cursor s_authorization_name = S_CURSOR("Authorization");
static struct tav_byte_cursor s_signature_param_name = S_CURSOR("X-Crv-Signature");
static struct tav_byte_cursor s_algorithm_name = S_CURSOR("X-Crv-Algorithm");
static struct tav_byte_cursor s_credential_name = S_CURSOR("X-Crv-Credential");
static struct tav_byte_cursor s_date_name = S_CURSOR("X-Crv-Date");
static struct tav_byte_cursor s_signed_headers_name = S_CURSOR("X-Crv-SignedHeaders");
static struct tav_byte_cursor s_security_token_name = S_CURSOR("X-Crv-Security-Token");
static struct tav_byte_cursor s_cask_session_token_name = S_CURSOR("X-Crv-Casksession-Token");
static struct tav_byte_cursor s_expires_name = S_CURSOR("X-Crv-Expires");
static struct tav_byte_cursor s_region_set_name = S_CURSOR("X-Crv-Region-Set");

/* Headers left out of the signature without an error. They stay on the request, but a change to
   one of them on the way does not invalidate the signature. */
static struct tav_byte_cursor s_skipped_header_names[] = {
    S_CURSOR("x-crvn-trace-id"),
    S_CURSOR("User-Agent"),
    S_CURSOR("connection"),
    S_CURSOR("expect"),
    S_CURSOR("sec-websocket-key"),
    S_CURSOR("sec-websocket-protocol"),
    S_CURSOR("sec-websocket-version"),
    S_CURSOR("upgrade"),
};

/* Tables of pointers to static cursors, compared ignoring ASCII case; built at library start-up and
 * only read afterwards. */
static struct tav_hash_table s_skipped_headers;
/* Finding one of these names in the request to be signed is an error, because the signer produces
   them itself and a second copy would leave it unclear which value the signature covers. */
static struct tav_hash_table s_forbidden_headers;
static struct tav_hash_table s_forbidden_params;
/* Set only once all three tables are complete, and checked by tav_sign_request_tav before any
   lookup is made. */
static bool s_tables_built = false;

/* Has to agree with the hash function of the table, which ignores case too: names that are equal
   here must also hash alike, or lookups would miss them. */
static bool s_cursor_ptr_eq_ignore_case(const void *a, const void *b) {
    return tav_byte_cursor_eq_ignore_case(a, b);
}

/* The table stores the pointers found in names and no copies, and it has no destroy callbacks, so
   the cursors must live as long as the table. The names array itself may be a local, since only
   its elements are kept. */
static int s_init_table(
    struct tav_allocator *allocator, struct tav_hash_table *table, struct tav_byte_cursor *const *names, size_t count) {
    if (tav_hash_table_init(
            table,
            allocator,
            S_DEFAULT_SIGNING_TABLE_SIZE,
            tav_hash_byte_cursor_ptr_ignore_case,
            s_cursor_ptr_eq_ignore_case,
            NULL,
            NULL)) {
        return TAV_OP_ERR;
    }
    for (size_t i = 0; i < count; ++i) {
        if (tav_hash_table_put(table, names[i], NULL, NULL)) {
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Has to finish before the first signing starts, because the tables are read without a lock. */
int tav_signing_init_signing_tables(struct tav_allocator *allocator) {
    if (allocator == NULL) {
        allocator = tav_default_allocator();
    }
    struct tav_byte_cursor *skipped[TAV_ARRAY_SIZE(s_skipped_header_names)];
    for (size_t i = 0; i < TAV_ARRAY_SIZE(s_skipped_header_names); ++i) {
        skipped[i] = &s_skipped_header_names[i];
    }
    struct tav_byte_cursor *const forbidden_headers[] = {
        &s_content_sha256_name,
        &s_date_name,
        &s_authorization_name,
        &s_region_set_name,
        &s_security_token_name,
        &s_cask_session_token_name,
    };
    struct tav_byte_cursor *const forbidden_params[] = {
        &s_signature_param_name,
        &s_date_name,
        &s_credential_name,
        &s_algorithm_name,
        &s_signed_headers_name,
        &s_security_token_name,
        &s_expires_name,
        &s_region_set_name,
    };
    if (s_init_table(allocator, &s_skipped_headers, skipped, TAV_ARRAY_SIZE(skipped)) ||
        s_init_table(allocator, &s_forbidden_headers, forbidden_headers, TAV_ARRAY_SIZE(forbidden_headers)) ||
        s_init_table(allocator, &s_forbidden_params, forbidden_params, TAV_ARRAY_SIZE(forbidden_params))) {
        return TAV_OP_ERR;
    }
    s_tables_built = true;
    return TAV_OP_SUCCESS;
}

/* No signing may be running when this is called, and none may start until the tables have been
   built again. */
void tav_signing_clean_up_signing_tables(void) {
    tav_hash_table_clean_up(&s_skipped_headers);
    tav_hash_table_clean_up(&s_forbidden_headers);
    tav_hash_table_clean_up(&s_forbidden_params);
    s_tables_built = false;
}

/* Entries are stored with a NULL value, so presence is judged by the element found and not by its
   value. */
static bool s_table_contains(const struct tav_hash_table *table, const struct tav_byte_cursor *name) {
    struct tav_hash_element *element = NULL;
    tav_hash_table_find(table, name, &element);
    return element != NULL;
}

/* Log redaction. -------------------------------------------------------------------------------------- */

static const char *const s_redacted_header_prefixes[] = {
    "x-crv-security-token:",
    "x-crv-casksession-token:",
    "authorization:",
};
/* The "=" belongs to the prefix, so only a complete parameter name matches and a longer name that
   begins the same way is left alone. */
static const char *const s_redacted_param_prefixes[] = {
    "X-Crv-Security-Token=",
    "X-Crv-Casksession-Token=",
};
static const struct tav_byte_cursor s_redacted = S_CURSOR("<redacted>");

/* Appends one piece of a query line, with the value of a session-token parameter replaced. */
static int s_append_redacted_param(struct tav_byte_buf *out, struct tav_byte_cursor piece) {
    /* The name is written from the table and not from the piece, so the log shows the table's
       spelling. For "x-crv-security-token=abc" the output starts with "X-Crv-Security-Token=" and
       abc is dropped. */
    for (size_t i = 0; i < TAV_ARRAY_SIZE(s_redacted_param_prefixes); ++i) {
        struct tav_byte_cursor prefix = tav_byte_cursor_from_c_str(s_redacted_param_prefixes[i]);
        if (tav_byte_cursor_starts_with_ignore_case(&piece, &prefix)) {
            return tav_byte_buf_append_dynamic(out, &prefix) || tav_byte_buf_append_dynamic(out, &s_redacted);
        }
    }
    return tav_byte_buf_append_dynamic(out, &piece);
}

/* A copy of a canonical request fit for a log: session-token and authorization header values and
 * session-token query values replaced. */
static int s_redact_for_log(struct tav_byte_buf *out, struct tav_byte_cursor text) {
    struct tav_byte_cursor line = {0};
    bool first_line = true;
    /* Newlines are put back between lines, so the copy keeps the line structure of the original. A
       line that matches no header prefix is treated as a possible query line, split on "&" and
       joined again, so text without a secret value comes out unchanged. */
    while (tav_byte_cursor_next_split(&text, '\n', &line)) {
        if (!first_line && tav_byte_buf_append_byte_dynamic(out, '\n')) {
            return TAV_OP_ERR;
        }
        first_line = false;
        bool done = false;
        for (size_t i = 0; i < TAV_ARRAY_SIZE(s_redacted_header_prefixes) && !done; ++i) {
            struct tav_byte_cursor prefix = tav_byte_cursor_from_c_str(s_redacted_header_prefixes[i]);
            if (tav_byte_cursor_starts_with_ignore_case(&line, &prefix)) {
                if (tav_byte_buf_append_dynamic(out, &prefix) || tav_byte_buf_append_dynamic(out, &s_redacted)) {
                    return TAV_OP_ERR;
                }
                done = true;
            }
        }
        if (done) {
            continue;
        }
        struct tav_byte_cursor piece = {0};
        bool first_piece = true;
        /* Values in a canonical query are percent-encoded, with "&" as "%26", so a token there is
           one piece and no tail of it is printed. */
        while (tav_byte_cursor_next_split(&line, '&', &piece)) {
            if (!first_piece && tav_byte_buf_append_byte_dynamic(out, '&')) {
                return TAV_OP_ERR;
            }
            first_piece = false;
            if (s_append_redacted_param(out, piece)) {
                return TAV_OP_ERR;
            }
        }
    }
    return TAV_OP_SUCCESS;
}

/* The copy is made only when a logger is set to info level or more detail, as it would be wasted
   otherwise. If the copy cannot be allocated or filled, the log line is dropped and the signing
   goes on. */
static void s_log_canonical_request(const struct tav_signing_state_tav *state) {
    struct tav_logger *logger = tav_logger_get();
    if (logger == NULL || logger->vtable->get_log_level(logger, TAV_LS_AUTH_SIGNING) < TAV_LL_INFO) {
        return;
    }
    struct tav_byte_buf redacted;
    /* The 16 extra bytes leave headroom for a marker that is longer than the value it replaces.
       The dynamic appends grow the buffer if that is not enough. */
    if (tav_byte_buf_init(&redacted, state->allocator, state->canonical_request.len + 16)) {
        return;
    }
    if (s_redact_for_log(&redacted, tav_byte_cursor_from_buf(&state->canonical_request)) == TAV_OP_SUCCESS) {
        TAV_LOGF_INFO(
            TAV_LS_AUTH_SIGNING,
            "(id=%p) Signing successfully built canonical request for algorithm %s, with contents \n%.*s\n",
            (void *)state->signable,
            tav_signing_algorithm_to_string(state->config.algorithm),
            (int)redacted.len,
            (const char *)redacted.buffer);
    }
    tav_byte_buf_clean_up(&redacted);
}

/* State. ------------------------------------------------------------------------------------------------ */

struct tav_signing_state_tav *tav_signing_state_new(
    struct tav_allocator *allocator,
    const struct tav_signing_config_tav *config,
    const struct tav_signable *signable,
    tav_signing_complete_fn *on_complete,
    void *userdata) {
    /* Validation comes before any allocation, so a config that fails it gives NULL with the
       validator's error raised and nothing to undo. */
    if (tav_validate_tav_signing_config_tav(config)) {
        return NULL;
    }
    /* Zeroed memory matters for the error path: the jump to error can come before all buffers are
       set up, and tav_signing_state_destroy then runs over the ones that are still zero. */
    struct tav_signing_state_tav *state = tav_mem_calloc(allocator, 1, sizeof(struct tav_signing_state_tav));
    if (state == NULL) {
        return NULL;
    }
    state->allocator = allocator;
    /* The signable is borrowed with no reference taken, so the caller has to keep it alive until
       on_complete has run. */
    state->signable = signable;
    state->on_complete = on_complete;
    state->userdata = userdata;
    /* A shallow copy that the next steps complete: credentials and provider get references of
       their own, and the region, service and body-value cursors are moved into a private buffer.
       The caller's config and those strings may then go away while a provider is still at work.
       What should_sign_header_ud points to stays the caller's and must live on. */
    state->config = *config;
    tav_credentials_acquire(state->config.credentials);
    tav_credentials_provider_acquire(state->config.credentials_provider);

    if (tav_byte_buf_init_cache_and_update_cursors(
            &state->config_string_buffer,
            allocator,
            &state->config.region,
            &state->config.service,
            &state->config.signed_body_value,
            NULL) ||
        tav_signing_result_init(&state->result, allocator)) {
        goto error;
    }
    struct {
        struct tav_byte_buf *buffer;
        size_t capacity;
    } buffers[] = {
        {&state->canonical_request, S_CANONICAL_REQUEST_STARTING_SIZE},
        {&state->string_to_sign, S_STRING_TO_SIGN_STARTING_SIZE},
        {&state->signed_headers, S_SIGNED_HEADERS_STARTING_SIZE},
        {&state->canonical_header_block, S_CANONICAL_HEADER_BLOCK_STARTING_SIZE},
        {&state->payload_hash, S_PAYLOAD_HASH_STARTING_SIZE},
        {&state->credential_scope, S_CREDENTIAL_SCOPE_STARTING_SIZE},
        {&state->access_credential_scope, S_ACCESS_CREDENTIAL_SCOPE_STARTING_SIZE},
        {&state->date, S_DATE_STARTING_SIZE},
        {&state->signature, S_SIGNATURE_STARTING_SIZE},
        {&state->string_to_sign_payload, S_STRING_TO_SIGN_PAYLOAD_STARTING_SIZE},
        {&state->scratch_buf, S_SCRATCH_STARTING_SIZE},
    };
    for (size_t i = 0; i < TAV_ARRAY_SIZE(buffers); ++i) {
        if (tav_byte_buf_init(buffers[i].buffer, allocator, buffers[i].capacity)) {
            goto error;
        }
    }
    /* The text is kept in the state and not in a local, because the canonical query holds a cursor
       to it until the parameters are encoded. */
    snprintf(
        state->expiration_array,
        sizeof(state->expiration_array),
        "%llu",
        (unsigned long long)config->expiration_in_seconds);
    return state;
error:
    tav_signing_state_destroy(state);
    return NULL;
}

/* Releases whatever credentials the state holds by now, either the ones referenced in
   tav_signing_state_new or those put in their place later. The result's strings go as well, so
   nothing taken from the result may be used afterwards. */
void tav_signing_state_destroy(struct tav_signing_state_tav *state) {
    if (state == NULL) {
        return;
    }
    tav_signing_result_clean_up(&state->result);
    tav_credentials_provider_release(state->config.credentials_provider);
    tav_credentials_release(state->config.credentials);
    tav_byte_buf_clean_up(&state->config_string_buffer);
    /* The canonical request and the header block can hold a session token. */
    tav_byte_buf_clean_up_secure(&state->canonical_request);
    tav_byte_buf_clean_up(&state->string_to_sign);
    tav_byte_buf_clean_up(&state->signed_headers);
    tav_byte_buf_clean_up_secure(&state->canonical_header_block);
    tav_byte_buf_clean_up(&state->payload_hash);
    tav_byte_buf_clean_up(&state->credential_scope);
    tav_byte_buf_clean_up(&state->access_credential_scope);
    tav_byte_buf_clean_up(&state->date);
    tav_byte_buf_clean_up(&state->signature);
    tav_byte_buf_clean_up(&state->string_to_sign_payload);
    tav_byte_buf_clean_up_secure(&state->scratch_buf);
    tav_mem_release(state->allocator, state);
}

/* Helpers. ----------------------------------------------------------------------------------------------- */

static int s_append(struct tav_byte_buf *buffer, struct tav_byte_cursor cursor) {
    return tav_byte_buf_append_dynamic(buffer, &cursor);
}

/* Adds to whatever out already holds. The digest is 32 bytes, so each call appends 64 hex
   characters. */
static int
s_append_sha256_hex(struct tav_allocator *allocator, struct tav_byte_cursor input, struct tav_byte_buf *out) {
    uint8_t digest[TAV_SHA256_LEN];
    struct tav_byte_buf digest_buf = tav_byte_buf_from_empty_array(digest, sizeof(digest));
    if (tav_sha256_compute(allocator, &input, &digest_buf, 0)) {
        return TAV_OP_ERR;
    }
    struct tav_byte_cursor digest_cursor = tav_byte_cursor_from_buf(&digest_buf);
    return tav_hex_encode_append_dynamic(&digest_cursor, out);
}

static bool s_is_star(uint8_t value) {
    return value == '*';
}

/* A star is not a hex digit, so only padding is removed and an unpadded signature comes back as it
   was. The returned cursor still points into the caller's bytes and is valid only as long as they
   are. */
struct tav_byte_cursor tav_trim_padded_sigv4a_signature(struct tav_byte_cursor signature) {
    return tav_byte_cursor_trim_pred(&signature, s_is_star);
}

/* Cask Express shares the HMAC label with V4, since both are signed by the same HMAC chain. Only
   the asymmetric algorithm has a label of its own. */
static struct tav_byte_cursor s_request_label(const struct tav_signing_state_tav *state) {
    return state->config.algorithm == TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC ? s_ecdsa_request_label
                                                                          : s_hmac_request_label;
}

/* Used for the header form and the query form alike, so the token goes by one name per algorithm
   in both places. */
static struct tav_byte_cursor s_session_token_name(const struct tav_signing_state_tav *state) {
    return state->config.algorithm == TAV_SIGNING_ALGORITHM_V4_CASK_EXPRESS ? s_cask_session_token_name
                                                                            : s_security_token_name;
}

/* Payload hash. -------------------------------------------------------------------------------------------- */

static int s_build_payload_hash(struct tav_signing_state_tav *state) {
    /* A value set in the config is taken word for word as the payload hash and the body is not
       read. That is how fixed values such as "UNSIGNED-PAYLOAD" get into the canonical request. */
    if (state->config.signed_body_value.len > 0) {
        return s_append(&state->payload_hash, state->config.signed_body_value);
    }
    struct tav_input_stream *stream = NULL;
    if (tav_signable_get_payload_stream(state->signable, &stream)) {
        return TAV_OP_ERR;
    }
    struct tav_hash *hash = tav_sha256_new(state->allocator);
    if (hash == NULL) {
        return TAV_OP_ERR;
    }
    int result = TAV_OP_ERR;
    struct tav_byte_buf piece = {0};
    /* No stream counts as an empty body: nothing is fed to the hash, and the outcome is the
       SHA-256 of zero bytes. */
    if (stream != NULL) {
        /* The stream is rewound before reading, so that bytes already consumed are hashed too, and
           again afterwards, so that the body can be sent from its start. If either seek fails, the
           signing fails. */
        if (tav_byte_buf_init(&piece, state->allocator, S_PAYLOAD_READ_SIZE) ||
            tav_input_stream_seek(stream, 0, TAV_STREAM_SEEK_BEGIN)) {
            goto done;
        }
        /* The status is checked before each read, so an empty stream ends the loop at once. A read
           that yields no bytes short of the end only skips the hash update and the loop goes round
           again. */
        while (true) {
            struct tav_stream_status status;
            if (tav_input_stream_get_status(stream, &status)) {
                goto done;
            }
            if (status.end_of_stream) {
                break;
            }
            /* Sets the length back and keeps the 4096 bytes of storage, so a body of any size is
               hashed piece by piece without being held in memory as a whole. */
            tav_byte_buf_reset(&piece, false);
            if (tav_input_stream_read(stream, &piece)) {
                goto done;
            }
            if (piece.len > 0) {
                struct tav_byte_cursor piece_cursor = tav_byte_cursor_from_buf(&piece);
                if (tav_hash_update(hash, &piece_cursor)) {
                    goto done;
                }
            }
        }
        if (tav_input_stream_seek(stream, 0, TAV_STREAM_SEEK_BEGIN)) {
            goto done;
        }
    }
    uint8_t digest[TAV_SHA256_LEN];
    struct tav_byte_buf digest_buf = tav_byte_buf_from_empty_array(digest, sizeof(digest));
    if (tav_hash_finalize(hash, &digest_buf, 0)) {
        goto done;
    }
    struct tav_byte_cursor digest_cursor = tav_byte_cursor_from_buf(&digest_buf);
    result = tav_hex_encode_append_dynamic(&digest_cursor, &state->payload_hash);
done:
    tav_byte_buf_clean_up(&piece);
    tav_hash_destroy(hash);
    return result;
}

/* Headers. -------------------------------------------------------------------------------------------------- */

struct tav_signing_header_entry {
    struct tav_byte_cursor name;
    struct tav_byte_cursor value;
    /* Order of arrival, needed to settle ties between equal names when sorting. */
    size_t position;
};

/* Orders by name without regard to case, then by position. The sort need not keep equal elements
   in order by itself, yet repeated headers must join their values in request order: two foo
   headers with values a and b have to give "foo:a,b" and never "foo:b,a". */
static int s_compare_header_entries(const void *lhs, const void *rhs) {
    const struct tav_signing_header_entry *left = lhs;
    const struct tav_signing_header_entry *right = rhs;
    int result = tav_byte_cursor_compare_lookup(&left->name, &right->name, tav_lookup_table_to_lower_get());
    if (result != 0) {
        return result;
    }
    return left->position < right->position ? -1 : (left->position > right->position ? 1 : 0);
}

/* Writes the value with white space trimmed at both ends and every inner run of it as one space. */
static int s_append_normalized_value(struct tav_byte_buf *out, struct tav_byte_cursor value) {
    struct tav_byte_cursor trimmed = tav_byte_cursor_trim_pred(&value, tav_isspace);
    /* in_space marks a space that is owed and gets written only in front of the next visible
       character. The value "  a \t b " is trimmed to "a \t b" and comes out as "a b". As the end
       is trimmed, no owed space is left over. */
    bool in_space = false;
    for (size_t i = 0; i < trimmed.len; ++i) {
        uint8_t c = trimmed.ptr[i];
        if (tav_isspace(c)) {
            in_space = true;
            continue;
        }
        if (in_space) {
            if (tav_byte_buf_append_byte_dynamic(out, ' ')) {
                return TAV_OP_ERR;
            }
            in_space = false;
        }
        if (tav_byte_buf_append_byte_dynamic(out, c)) {
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Goes through a fixed lookup table and not through tolower, so the signed text does not depend on
   the locale of the process. */
static int s_append_lower(struct tav_byte_buf *out, struct tav_byte_cursor text) {
    const uint8_t *lower = tav_lookup_table_to_lower_get();
    for (size_t i = 0; i < text.len; ++i) {
        if (tav_byte_buf_append_byte_dynamic(out, lower[text.ptr[i]])) {
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Puts a header made by the signer on the result, so that it gets sent, and with sign set also
   among the entries to be signed. The entry holds cursors and no copies, so name and value must
   stay in place until the header block has been written. */
static int s_add_signed_entry(
    struct tav_signing_state_tav *state,
    struct tav_array_list *entries,
    struct tav_byte_cursor name,
    struct tav_byte_cursor value,
    bool sign,
    size_t *total_length) {
    if (tav_signing_result_append_property_list(&state->result, g_tav_http_headers_property_list_name, &name, &value)) {
        return TAV_OP_ERR;
    }
    /* Taken for a session token that the config wants omitted: it is still sent but the signature
       does not cover it. */
    if (!sign) {
        return TAV_OP_SUCCESS;
    }
    struct tav_signing_header_entry entry = {.name = name, .value = value, .position = tav_array_list_length(entries)};
    if (tav_array_list_push_back(entries, &entry)) {
        return TAV_OP_ERR;
    }
    *total_length += name.len + value.len;
    return TAV_OP_SUCCESS;
}

/* Fills canonical_header_block and signed_headers in the same pass over the sorted entries, so
   both list the same names in the same order. The two must agree, because a verifier uses the
   signed list to rebuild the block. Both are appended to, so they have to be empty when this is
   called. */
static int s_build_canonical_headers(struct tav_signing_state_tav *state) {
    struct tav_array_list *headers = NULL;
    if (tav_signable_get_property_list(state->signable, g_tav_http_headers_property_list_name, &headers) ||
        headers == NULL) {
        return TAV_OP_ERR;
    }
    size_t header_count = tav_array_list_length(headers);
    /* This first pass looks at every header before anything is added to the result, so a forbidden
       name ends the signing without leaving half of the signer's headers there. */
    for (size_t i = 0; i < header_count; ++i) {
        struct tav_signable_property_list_pair *pair = NULL;
        if (tav_array_list_get_at_ptr(headers, (void **)&pair, i)) {
            return TAV_OP_ERR;
        }
        if (s_table_contains(&s_forbidden_headers, &pair->name)) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_SIGNING,
                "TAV authorization header \"%.*s\" found in request while signing",
                (int)pair->name.len,
                (const char *)pair->name.ptr);
            return tav_raise_error(TAV_AUTH_SIGNING_ILLEGAL_REQUEST_HEADER);
        }
    }

    int result = TAV_OP_ERR;
    struct tav_array_list entries;
    if (tav_array_list_init_dynamic(
            &entries, state->allocator, header_count + 4, sizeof(struct tav_signing_header_entry))) {
        return TAV_OP_ERR;
    }
    size_t total_length = 0;
    for (size_t i = 0; i < header_count; ++i) {
        struct tav_signable_property_list_pair *pair = NULL;
        /* The return code is not needed here, as the first pass has already fetched the same
           indexes with success. */
        tav_array_list_get_at_ptr(headers, (void **)&pair, i);
        /* The caller's filter and the fixed skip list must both let a header through, so the
           filter can take headers out but cannot bring a skipped one back. */
        if (state->config.should_sign_header != NULL &&
            !state->config.should_sign_header(&pair->name, state->config.should_sign_header_ud)) {
            continue;
        }
        if (s_table_contains(&s_skipped_headers, &pair->name)) {
            continue;
        }
        struct tav_signing_header_entry entry = {.name = pair->name, .value = pair->value, .position = i};
        if (tav_array_list_push_back(&entries, &entry)) {
            goto done;
        }
        total_length += pair->name.len + pair->value.len;
    }

    /* Only header signing adds headers of its own. Query signing sends the same facts as
       parameters from s_append_canonical_query, and trailing headers are signed just as given. The
       date and payload hash used here were built earlier by tav_signing_build_canonical_request. */
    if (state->config.signature_type == TAV_ST_HTTP_REQUEST_HEADERS) {
        struct tav_byte_cursor token = tav_credentials_get_session_token(state->config.credentials);
        if (token.len > 0) {
            bool sign = (state->config.flags & TAV_SIGNING_FLAG_OMIT_SESSION_TOKEN) == 0;
            if (s_add_signed_entry(state, &entries, s_session_token_name(state), token, sign, &total_length)) {
                goto done;
            }
        }
        if (s_add_signed_entry(
                state, &entries, s_date_name, tav_byte_cursor_from_buf(&state->date), true, &total_length)) {
            goto done;
        }
        /* The asymmetric algorithm has no region in its credential scope, so the region reaches
           the signature through this header. */
        if (state->config.algorithm == TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC &&
            s_add_signed_entry(state, &entries, s_region_set_name, state->config.region, true, &total_length)) {
            goto done;
        }
        if (state->config.signed_body_header == TAV_SBHT_X_CRV_CONTENT_SHA256 &&
            s_add_signed_entry(
                state,
                &entries,
                s_content_sha256_name,
                tav_byte_cursor_from_buf(&state->payload_hash),
                true,
                &total_length)) {
            goto done;
        }
    }

    size_t entry_count = tav_array_list_length(&entries);
    /* Room for each name and value plus two separators per entry, a colon and then a newline or
       comma. Folding white space can only shorten a value and merging drops names, so the block
       written here fits. */
    if (tav_byte_buf_reserve_relative(&state->canonical_header_block, total_length + 2 * entry_count)) {
        goto done;
    }
    /* Sorting makes equal names neighbours, and the merge below depends on that, as it compares an
       entry only with the one before it. */
    tav_array_list_sort(&entries, s_compare_header_entries);

    struct tav_byte_cursor previous_name = {0};
    for (size_t i = 0; i < entry_count; ++i) {
        struct tav_signing_header_entry *entry = NULL;
        tav_array_list_get_at_ptr(&entries, (void **)&entry, i);
        /* A repeated name adds its value after a comma and is not listed again. Headers "Foo: a",
           "bar: x" and "foo: b" give the lines "bar:x" and "foo:a,b", and the signed list
           "bar;foo". */
        if (i > 0 && tav_byte_cursor_eq_ignore_case(&previous_name, &entry->name)) {
            if (tav_byte_buf_append_byte_dynamic(&state->canonical_header_block, ',')) {
                goto done;
            }
        } else {
            if (i > 0 && (tav_byte_buf_append_byte_dynamic(&state->canonical_header_block, '\n') ||
                          tav_byte_buf_append_byte_dynamic(&state->signed_headers, ';'))) {
                goto done;
            }
            if (s_append_lower(&state->signed_headers, entry->name) ||
                s_append_lower(&state->canonical_header_block, entry->name) ||
                tav_byte_buf_append_byte_dynamic(&state->canonical_header_block, ':')) {
                goto done;
            }
        }
        if (s_append_normalized_value(&state->canonical_header_block, entry->value)) {
            goto done;
        }
        previous_name = entry->name;
    }
    /* Ends the last header line, since the newline inside the loop is written only in front of the
       second and later names. */
    if (tav_byte_buf_append_byte_dynamic(&state->canonical_header_block, '\n')) {
        goto done;
    }
    result = TAV_OP_SUCCESS;
done:
    tav_array_list_clean_up(&entries);
    return result;
}

/* Path. ------------------------------------------------------------------------------------------------------- */

static int
s_append_normalized_path(struct tav_byte_buf *out, struct tav_allocator *allocator, struct tav_byte_cursor path) {
    /* Segments are collected before anything is written, because ".." has to take back one already
       accepted. For "/a/./b//../c/" the list gets a and b, loses b at "..", gets c, and the output
       is "/a/c/". */
    struct tav_array_list segments;
    if (tav_array_list_init_dynamic(&segments, allocator, 8, sizeof(struct tav_byte_cursor))) {
        return TAV_OP_ERR;
    }
    int result = TAV_OP_ERR;
    struct tav_byte_cursor segment = {0};
    while (tav_byte_cursor_next_split(&path, '/', &segment)) {
        if (segment.len == 0 || tav_byte_cursor_eq_c_str(&segment, ".")) {
            continue;
        }
        if (tav_byte_cursor_eq_c_str(&segment, "..")) {
            /* At the top there is nothing to take back and the ".." is simply dropped, so "/../a"
               becomes "/a". */
            if (tav_array_list_length(&segments) > 0) {
                tav_array_list_pop_back(&segments);
            }
            continue;
        }
        if (tav_array_list_push_back(&segments, &segment)) {
            goto done;
        }
    }
    bool trailing_slash = path.len > 0 && path.ptr[path.len - 1] == '/';
    size_t count = tav_array_list_length(&segments);
    /* The leading slash is written even when no segment is left. In that case the loop does not
       run, so a trailing slash in the input does not produce a second one and "/" stays "/". */
    if (tav_byte_buf_append_byte_dynamic(out, '/')) {
        goto done;
    }
    for (size_t i = 0; i < count; ++i) {
        struct tav_byte_cursor kept = {0};
        tav_array_list_get_at(&segments, &kept, i);
        if (tav_byte_buf_append_dynamic(out, &kept)) {
            goto done;
        }
        if ((i + 1 < count || trailing_slash) && tav_byte_buf_append_byte_dynamic(out, '/')) {
            goto done;
        }
    }
    result = TAV_OP_SUCCESS;
done:
    tav_array_list_clean_up(&segments);
    return result;
}

static int s_append_canonical_path(struct tav_signing_state_tav *state, const struct tav_uri *uri) {
    struct tav_byte_cursor path = *tav_uri_path(uri);
    struct tav_byte_buf *out = &state->canonical_request;
    /* From here path points into scratch_buf, so that buffer must not be written again before the
       path has been appended to the canonical request. */
    if (state->config.flags & TAV_SIGNING_FLAG_SHOULD_NORMALIZE_URI_PATH) {
        tav_byte_buf_reset(&state->scratch_buf, false);
        if (s_append_normalized_path(&state->scratch_buf, state->allocator, path)) {
            return TAV_OP_ERR;
        }
        path = tav_byte_cursor_from_buf(&state->scratch_buf);
    }
    /* The path in the URI is normally encoded already, so this is a second encoding and "%20" is
       signed as "%2520". The reservation allows three output bytes per input byte, the worst case
       of percent-encoding. Without the flag the path is signed as it stands. */
    if (state->config.flags & TAV_SIGNING_FLAG_USE_DOUBLE_URI_ENCODE) {
        if (tav_byte_buf_reserve_relative(out, path.len * 3) || tav_byte_buf_append_encoding_uri_path(out, &path)) {
            return TAV_OP_ERR;
        }
    } else if (tav_byte_buf_append_dynamic(out, &path)) {
        return TAV_OP_ERR;
    }
    return tav_byte_buf_append_byte_dynamic(out, '\n');
}

/* Query. --------------------------------------------------------------------------------------------------- */

static int s_compare_params(const void *lhs, const void *rhs) {
    const struct tav_uri_param *left = lhs;
    const struct tav_uri_param *right = rhs;
    /* Key and value are compared apart and not as one joined text. Keys "a" and "a-b" sort in that
       order, whereas comparing "a=" with "a-b=" would put "a-b" first, because "-" is a lower byte
       than "=". */
    int result = tav_byte_cursor_compare_lexical(&left->key, &right->key);
    if (result != 0) {
        return result;
    }
    return tav_byte_cursor_compare_lexical(&left->value, &right->value);
}

/* The result gets the parameter percent-encoded, ready for the URL, while the working list gets it
   raw, because that whole list is encoded together later. The result copies its strings, so
   encode_scratch can be reused by the next call. The raw name and value must stay valid until the
   list is encoded. */
static int s_add_auth_param(
    struct tav_signing_state_tav *state,
    struct tav_array_list *working,
    struct tav_byte_buf *encode_scratch,
    struct tav_byte_cursor name,
    struct tav_byte_cursor value,
    bool sign) {
    tav_byte_buf_reset(encode_scratch, false);
    if (tav_byte_buf_append_encoding_uri_param(encode_scratch, &name)) {
        return TAV_OP_ERR;
    }
    /* Kept as an offset and not as a pointer, since the second append may move the buffer. The
       cursors are made only when both parts are in place. */
    size_t name_length = encode_scratch->len;
    if (tav_byte_buf_append_encoding_uri_param(encode_scratch, &value)) {
        return TAV_OP_ERR;
    }
    struct tav_byte_cursor encoded_name = tav_byte_cursor_from_array(encode_scratch->buffer, name_length);
    struct tav_byte_cursor encoded_value =
        tav_byte_cursor_from_array(encode_scratch->buffer + name_length, encode_scratch->len - name_length);
    if (tav_signing_result_append_property_list(
            &state->result, g_tav_http_query_params_property_list_name, &encoded_name, &encoded_value)) {
        return TAV_OP_ERR;
    }
    /* As with headers, an omitted session token is sent as a parameter but stays out of the
       canonical query. */
    if (!sign) {
        return TAV_OP_SUCCESS;
    }
    struct tav_uri_param param = {.key = name, .value = value};
    return tav_array_list_push_back(working, &param);
}

/* Takes the parameters through decode, check, encode and sort, so that differently escaped
   spellings of a query lead to one canonical line: "b=%41&a=1" is written as "a=1&b=A". For query
   signing it also adds the signer's own parameters, except the signature, which cannot cover
   itself and follows in tav_signing_build_authorization_value. */
static int s_append_canonical_query(struct tav_signing_state_tav *state, const struct tav_uri *uri) {
    int result = TAV_OP_ERR;
    bool query_signing = state->config.signature_type == TAV_ST_HTTP_REQUEST_QUERY_PARAMS;
    struct tav_array_list raw_params;
    struct tav_array_list working;
    struct tav_byte_buf decoded = {0};
    struct tav_byte_buf encoded = {0};
    struct tav_byte_buf encode_scratch = {0};
    bool raw_made = false;
    bool working_made = false;

    if (tav_array_list_init_dynamic(&raw_params, state->allocator, 8, sizeof(struct tav_uri_param))) {
        return TAV_OP_ERR;
    }
    raw_made = true;
    if (tav_uri_query_string_params(uri, &raw_params)) {
        goto done;
    }
    size_t count = tav_array_list_length(&raw_params);
    /* An empty query still takes up its line, so the lines after it keep their places in the
       canonical request. */
    if (count == 0 && !query_signing) {
        result = tav_byte_buf_append_byte_dynamic(&state->canonical_request, '\n');
        goto done;
    }
    if (tav_array_list_init_dynamic(
            &working,
            state->allocator,
            count + (query_signing ? S_QUERY_SIGNING_EXTRA_PARAMS : 0) + 1,
            sizeof(struct tav_uri_param))) {
        goto done;
    }
    working_made = true;

    /* Decoded text is never longer than the query itself: one reservation keeps every cursor valid. */
    if (tav_byte_buf_init(&decoded, state->allocator, tav_uri_query_string(uri)->len + 1)) {
        goto done;
    }
    for (size_t i = 0; i < count; ++i) {
        struct tav_uri_param *param = NULL;
        tav_array_list_get_at_ptr(&raw_params, (void **)&param, i);
        size_t start = decoded.len;
        if (tav_byte_buf_append_decoding_uri(&decoded, &param->key)) {
            goto done;
        }
        /* The end of the key is the start of the value, so three offsets are enough to cut both
           out of the one shared buffer. */
        size_t middle = decoded.len;
        if (tav_byte_buf_append_decoding_uri(&decoded, &param->value)) {
            goto done;
        }
        struct tav_uri_param decoded_param = {
            .key = tav_byte_cursor_from_array(decoded.buffer + start, middle - start),
            .value = tav_byte_cursor_from_array(decoded.buffer + middle, decoded.len - middle),
        };
        /* The decoded name is what gets checked, so a reserved name written with escapes, such as
           "X%2DCrv-Date", is found as well. */
        if (s_table_contains(&s_forbidden_params, &decoded_param.key)) {
            TAV_LOGF_ERROR(
                TAV_LS_AUTH_SIGNING,
                "TAV authorization query param \"%.*s\" found in request while signing",
                (int)decoded_param.key.len,
                (const char *)decoded_param.key.ptr);
            tav_raise_error(TAV_AUTH_SIGNING_ILLEGAL_REQUEST_QUERY_PARAM);
            goto done;
        }
        if (tav_array_list_push_back(&working, &decoded_param)) {
            goto done;
        }
    }

    if (query_signing) {
        if (tav_byte_buf_init(&encode_scratch, state->allocator, 256)) {
            goto done;
        }
        /* These values are read straight from access_credential_scope, date and signed_headers, so
           the scope and the canonical headers have to be complete before this function runs, and
           the buffers must not change until the parameters are encoded below. */
        if (s_add_auth_param(state, &working, &encode_scratch, s_algorithm_name, s_request_label(state), true) ||
            s_add_auth_param(
                state,
                &working,
                &encode_scratch,
                s_credential_name,
                tav_byte_cursor_from_buf(&state->access_credential_scope),
                true) ||
            s_add_auth_param(
                state, &working, &encode_scratch, s_date_name, tav_byte_cursor_from_buf(&state->date), true) ||
            s_add_auth_param(
                state,
                &working,
                &encode_scratch,
                s_signed_headers_name,
                tav_byte_cursor_from_buf(&state->signed_headers),
                true)) {
            goto done;
        }
        /* Zero means that no expiry was asked for, and the parameter is then left out and not sent
           as 0. */
        if (state->config.expiration_in_seconds > 0 && s_add_auth_param(
                                                           state,
                                                           &working,
                                                           &encode_scratch,
                                                           s_expires_name,
                                                           tav_byte_cursor_from_c_str(state->expiration_array),
                                                           true)) {
            goto done;
        }
        /* The token is added in either case, and the flag decides only whether it is signed. */
        struct tav_byte_cursor token = tav_credentials_get_session_token(state->config.credentials);
        if (token.len > 0) {
            bool sign = (state->config.flags & TAV_SIGNING_FLAG_OMIT_SESSION_TOKEN) == 0;
            if (s_add_auth_param(state, &working, &encode_scratch, s_session_token_name(state), token, sign)) {
                goto done;
            }
        }
        if (state->config.algorithm == TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC &&
            s_add_auth_param(state, &working, &encode_scratch, s_region_set_name, state->config.region, true)) {
            goto done;
        }
    }

    /* Encode everything in one reservation (three bytes per byte at most), then sort and write. */
    size_t working_count = tav_array_list_length(&working);
    size_t raw_total = 0;
    for (size_t i = 0; i < working_count; ++i) {
        struct tav_uri_param *param = NULL;
        tav_array_list_get_at_ptr(&working, (void **)&param, i);
        raw_total += param->key.len + param->value.len;
    }
    if (tav_byte_buf_init(&encoded, state->allocator, raw_total * 3 + 1)) {
        goto done;
    }
    for (size_t i = 0; i < working_count; ++i) {
        struct tav_uri_param *param = NULL;
        tav_array_list_get_at_ptr(&working, (void **)&param, i);
        size_t start = encoded.len;
        if (tav_byte_buf_append_encoding_uri_param(&encoded, &param->key)) {
            goto done;
        }
        size_t middle = encoded.len;
        if (tav_byte_buf_append_encoding_uri_param(&encoded, &param->value)) {
            goto done;
        }
        /* The entry changes here from raw to encoded text, so the list can be sorted and written
           without another copy. */
        param->key = tav_byte_cursor_from_array(encoded.buffer + start, middle - start);
        param->value = tav_byte_cursor_from_array(encoded.buffer + middle, encoded.len - middle);
    }
    /* Sorting has to follow the encoding, because encoding can change the order: a raw "{" sorts
       after "a", but its encoded form "%7B" sorts before it. */
    tav_array_list_sort(&working, s_compare_params);
    for (size_t i = 0; i < working_count; ++i) {
        struct tav_uri_param *param = NULL;
        tav_array_list_get_at_ptr(&working, (void **)&param, i);
        /* The "=" is written for an empty value too, so a query of just "acl" is signed as "acl=". */
        if ((i > 0 && tav_byte_buf_append_byte_dynamic(&state->canonical_request, '&')) ||
            tav_byte_buf_append_dynamic(&state->canonical_request, &param->key) ||
            tav_byte_buf_append_byte_dynamic(&state->canonical_request, '=') ||
            tav_byte_buf_append_dynamic(&state->canonical_request, &param->value)) {
            goto done;
        }
    }
    result = tav_byte_buf_append_byte_dynamic(&state->canonical_request, '\n');
done:
    if (raw_made) {
        tav_array_list_clean_up(&raw_params);
    }
    if (working_made) {
        tav_array_list_clean_up(&working);
    }
    /* These buffers can hold the session token in raw or encoded form, so they are wiped as they
       are freed. */
    tav_byte_buf_clean_up_secure(&decoded);
    tav_byte_buf_clean_up_secure(&encoded);
    tav_byte_buf_clean_up_secure(&encode_scratch);
    return result;
}

/* Canonical request by type. ---------------------------------------------------------------------------------- */

static int s_build_full_canonical_request(struct tav_signing_state_tav *state) {
    struct tav_byte_cursor uri_cursor = {0};
    struct tav_byte_cursor method = {0};
    if (tav_signable_get_property(state->signable, g_tav_http_uri_property_name, &uri_cursor) ||
        tav_signable_get_property(state->signable, g_tav_http_method_property_name, &method)) {
        return TAV_OP_ERR;
    }
    struct tav_uri uri;
    if (tav_uri_init_parse(&uri, state->allocator, &uri_cursor)) {
        return TAV_OP_ERR;
    }
    int result = TAV_OP_ERR;
    /* Headers are built before the query although they come after it in the text, since query
       signing sends signed_headers as a parameter. The block then gets a blank line, the signed
       header names and a newline, which leaves only the payload hash to follow. */
    if (s_build_canonical_headers(state) || tav_byte_buf_append_byte_dynamic(&state->canonical_header_block, '\n') ||
        s_append(&state->canonical_header_block, tav_byte_cursor_from_buf(&state->signed_headers)) ||
        tav_byte_buf_append_byte_dynamic(&state->canonical_header_block, '\n')) {
        goto done;
    }
    /* The resulting order is method, path, query, header lines, a blank line, signed header names
       and payload hash, with no newline at the end. s_build_from_canonical_request counts on the
       same layout when it looks for the signed names. */
    if (s_append(&state->canonical_request, method) ||
        tav_byte_buf_append_byte_dynamic(&state->canonical_request, '\n') || s_append_canonical_path(state, &uri) ||
        s_append_canonical_query(state, &uri) ||
        s_append(&state->canonical_request, tav_byte_cursor_from_buf(&state->canonical_header_block)) ||
        s_append(&state->canonical_request, tav_byte_cursor_from_buf(&state->payload_hash))) {
        goto done;
    }
    /* The request enters the string to sign only as this 64-character hash and not as text. */
    result = s_append_sha256_hex(
        state->allocator, tav_byte_cursor_from_buf(&state->canonical_request), &state->string_to_sign_payload);
done:
    tav_uri_clean_up(&uri);
    return result;
}

/* missing_message serves as a format string and must hold one %p for the signable. Star padding is
   stripped from the previous signature, so a padded value handed on from an earlier chunk and its
   plain form lead to the same string to sign. */
static int s_get_previous_signature(
    struct tav_signing_state_tav *state, const char *missing_message, struct tav_byte_cursor *out) {
    if (tav_signable_get_property(state->signable, g_tav_previous_signature_property_name, out)) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_SIGNING, missing_message, (void *)state->signable);
        return tav_raise_error(TAV_AUTH_SIGNING_MISSING_PREVIOUS_SIGNATURE);
    }
    *out = tav_trim_padded_sigv4a_signature(*out);
    return TAV_OP_SUCCESS;
}

/* Each chunk is tied to the one before it by including that chunk's signature, so chunks have to
   be signed in the order in which they are sent. The text is three lines: the previous signature,
   the hash of empty text and the hash of this chunk's data. */
static int s_build_chunk_payload(struct tav_signing_state_tav *state) {
    struct tav_byte_cursor previous = {0};
    if (s_get_previous_signature(state, "(id=%p) Chunk signable missing previous signature property", &previous)) {
        return TAV_OP_ERR;
    }
    struct tav_byte_buf *payload = &state->string_to_sign_payload;
    /* The || chain yields 1 on failure and not TAV_OP_ERR, so callers have to test for nonzero and
       not for one particular code. */
    return s_append(payload, previous) || tav_byte_buf_append_byte_dynamic(payload, '\n') ||
           s_append(payload, s_empty_sha256) || tav_byte_buf_append_byte_dynamic(payload, '\n') ||
           s_append(payload, tav_byte_cursor_from_buf(&state->payload_hash));
}

static int s_build_event_payload(struct tav_signing_state_tav *state) {
    struct tav_byte_cursor previous = {0};
    if (s_get_previous_signature(state, "(id=%p) Event signable missing previous signature property", &previous)) {
        return TAV_OP_ERR;
    }
    /* The layout fills the 15 bytes exactly: 1 for the name length, 5 for ":date", 1 for the byte
       8, and 8 for the time in milliseconds with the high byte first. A change to the layout has
       to change this size too. */
    uint8_t date_header[15];
    struct tav_byte_buf date_buf = tav_byte_buf_from_empty_array(date_header, sizeof(date_header));
    tav_byte_buf_write_u8(&date_buf, (uint8_t)s_event_date_header_name.len);
    tav_byte_buf_write_from_whole_cursor(&date_buf, s_event_date_header_name);
    tav_byte_buf_write_u8(&date_buf, 8);
    tav_byte_buf_write_be64(&date_buf, tav_date_time_as_millis(&state->config.date));

    struct tav_byte_buf *payload = &state->string_to_sign_payload;
    /* Chained like a chunk, but with the hash of the date bytes where a chunk has the hash of
       empty text, so the signature covers the event's exact time in milliseconds. */
    return s_append(payload, previous) || tav_byte_buf_append_byte_dynamic(payload, '\n') ||
           s_append_sha256_hex(state->allocator, tav_byte_cursor_from_buf(&date_buf), payload) ||
           tav_byte_buf_append_byte_dynamic(payload, '\n') ||
           s_append(payload, tav_byte_cursor_from_buf(&state->payload_hash));
}

static int s_build_trailing_headers_payload(struct tav_signing_state_tav *state) {
    struct tav_byte_cursor previous = {0};
    if (s_get_previous_signature(
            state, "(id=%p) trailing_headers signable missing previous signature property", &previous)) {
        return TAV_OP_ERR;
    }
    struct tav_byte_buf *payload = &state->string_to_sign_payload;
    /* The previous signature goes in as text, followed by a line with the hash of the header block
       alone; method, path and query take no part. canonical_request only serves to collect that
       block, so for this type the log of the canonical request shows just the trailing headers. */
    if (s_append(payload, previous) || tav_byte_buf_append_byte_dynamic(payload, '\n') ||
        s_build_canonical_headers(state) ||
        s_append(&state->canonical_request, tav_byte_cursor_from_buf(&state->canonical_header_block))) {
        return TAV_OP_ERR;
    }
    return s_append_sha256_hex(state->allocator, tav_byte_cursor_from_buf(&state->canonical_request), payload);
}

/* Used when the caller has made the canonical request itself. The text is hashed as given, and the
   signed header names are picked out of it only because the authorization value has to list them. */
static int s_build_from_canonical_request(struct tav_signing_state_tav *state) {
    struct tav_byte_cursor canonical_request = {0};
    if (tav_signable_get_property(state->signable, g_tav_canonical_request_property_name, &canonical_request) ||
        s_append(&state->canonical_request, canonical_request)) {
        return TAV_OP_ERR;
    }
    /* The signed headers are the second-to-last line. */
    struct tav_byte_cursor line = {0};
    struct tav_byte_cursor previous_line = {0};
    struct tav_byte_cursor before_previous = {0};
    size_t line_count = 0;
    struct tav_byte_cursor text = tav_byte_cursor_from_buf(&state->canonical_request);
    while (tav_byte_cursor_next_split(&text, '\n', &line)) {
        /* A window of two lines moves down the text. After lines A, B and C it holds C in
           previous_line and B in before_previous, which is the line wanted when the text ends with
           the payload hash and no newline. */
        before_previous = previous_line;
        previous_line = line;
        line_count++;
    }
    /* With fewer than two lines there is no such line, and signed_headers stays empty. */
    if (line_count >= 2 && s_append(&state->signed_headers, before_previous)) {
        return TAV_OP_ERR;
    }
    return s_append_sha256_hex(
        state->allocator, tav_byte_cursor_from_buf(&state->canonical_request), &state->string_to_sign_payload);
}

/* Prepares what the signature types share, then lets the type choose the rest. The date, payload
   hash and scopes come first because the branches read them. config.credentials must be set by
   now. The state must be fresh, since the text is appended and a second call would add to that of
   the first. */
int tav_signing_build_canonical_request(struct tav_signing_state_tav *state) {
    const struct tav_signing_config_tav *config = &state->config;
    if (tav_date_time_to_utc_time_str(&config->date, TAV_DATE_FORMAT_ISO_8601_BASIC, &state->date) ||
        s_build_payload_hash(state)) {
        return TAV_OP_ERR;
    }
    /* Gives date/region/service/tav4_request for the HMAC algorithms. The asymmetric one leaves
       the region out and has date/service/tav4_request, because its signature can be meant for a
       set of regions, which is sent and signed separately. */
    struct tav_byte_buf *scope = &state->credential_scope;
    if (tav_date_time_to_utc_time_short_str(&config->date, TAV_DATE_FORMAT_ISO_8601_BASIC, scope) ||
        tav_byte_buf_append_byte_dynamic(scope, '/')) {
        return TAV_OP_ERR;
    }
    if (config->algorithm != TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC &&
        (s_append(scope, config->region) || tav_byte_buf_append_byte_dynamic(scope, '/'))) {
        return TAV_OP_ERR;
    }
    if (s_append(scope, config->service) || tav_byte_buf_append_byte_dynamic(scope, '/') ||
        s_append(scope, s_scope_terminator)) {
        return TAV_OP_ERR;
    }
    /* The access key id in front of the scope makes the credential text that is sent with the
       request. The string to sign uses the scope without it. */
    if (s_append(&state->access_credential_scope, tav_credentials_get_access_key_id(config->credentials)) ||
        tav_byte_buf_append_byte_dynamic(&state->access_credential_scope, '/') ||
        s_append(&state->access_credential_scope, tav_byte_cursor_from_buf(scope))) {
        return TAV_OP_ERR;
    }
    switch (config->signature_type) {
        case TAV_ST_HTTP_REQUEST_HEADERS:
        case TAV_ST_HTTP_REQUEST_QUERY_PARAMS:
            return s_build_full_canonical_request(state);
        case TAV_ST_HTTP_REQUEST_CHUNK:
            return s_build_chunk_payload(state);
        case TAV_ST_HTTP_REQUEST_EVENT:
            return s_build_event_payload(state);
        case TAV_ST_CANONICAL_REQUEST_HEADERS:
        case TAV_ST_CANONICAL_REQUEST_QUERY_PARAMS:
            return s_build_from_canonical_request(state);
        case TAV_ST_HTTP_REQUEST_TRAILING_HEADERS:
            return s_build_trailing_headers_payload(state);
        default:
            return TAV_OP_ERR;
    }
}

/* String to sign. ------------------------------------------------------------------------------------------------ */

int tav_signing_build_string_to_sign(struct tav_signing_state_tav *state) {
    /* The finished text has the label, the date and the credential scope on a line each, followed
       by string_to_sign_payload. tav_signing_build_canonical_request fills in the last three, so
       it has to succeed before this is called. */
    bool ecdsa = state->config.algorithm == TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC;
    struct tav_byte_cursor label;
    /* The label differs by use as well as by algorithm, so the signature of a chunk or trailer
       cannot match that of a whole request even if the rest of the text were the same. */
    switch (state->config.signature_type) {
        case TAV_ST_HTTP_REQUEST_HEADERS:
        case TAV_ST_HTTP_REQUEST_QUERY_PARAMS:
        case TAV_ST_CANONICAL_REQUEST_HEADERS:
        case TAV_ST_CANONICAL_REQUEST_QUERY_PARAMS:
            label = ecdsa ? s_ecdsa_request_label : s_hmac_request_label;
            break;
        case TAV_ST_HTTP_REQUEST_CHUNK:
        case TAV_ST_HTTP_REQUEST_EVENT:
            label = ecdsa ? s_ecdsa_payload_label : s_hmac_payload_label;
            break;
        case TAV_ST_HTTP_REQUEST_TRAILING_HEADERS:
            label = ecdsa ? s_ecdsa_trailer_label : s_hmac_trailer_label;
            break;
        default:
            return tav_raise_error(TAV_AUTH_SIGNING_UNSUPPORTED_SIGNATURE_TYPE);
    }
    struct tav_byte_buf *out = &state->string_to_sign;
    return s_append(out, label) || tav_byte_buf_append_byte_dynamic(out, '\n') ||
           s_append(out, tav_byte_cursor_from_buf(&state->date)) || tav_byte_buf_append_byte_dynamic(out, '\n') ||
           s_append(out, tav_byte_cursor_from_buf(&state->credential_scope)) ||
           tav_byte_buf_append_byte_dynamic(out, '\n') ||
           s_append(out, tav_byte_cursor_from_buf(&state->string_to_sign_payload));
}

/* Signature. ------------------------------------------------------------------------------------------------------ */

static int s_hmac_step(struct tav_allocator *allocator, struct tav_byte_buf *key, struct tav_byte_cursor input) {
    /* The output goes to a local first, because the key being read lives in the buffer that is
       about to be overwritten. The old key is wiped even when the HMAC fails, so no earlier link
       of the chain is left behind. */
    uint8_t output[TAV_SHA256_LEN];
    struct tav_byte_buf output_buf = tav_byte_buf_from_empty_array(output, sizeof(output));
    struct tav_byte_cursor key_cursor = tav_byte_cursor_from_buf(key);
    int result = tav_sha256_hmac_compute(allocator, &key_cursor, &input, &output_buf, 0);
    tav_byte_buf_reset(key, true);
    if (result == TAV_OP_SUCCESS) {
        struct tav_byte_cursor output_cursor = tav_byte_cursor_from_buf(&output_buf);
        result = tav_byte_buf_append_dynamic_secure(key, &output_cursor);
    }
    tav_secure_zero(output, sizeof(output));
    return result;
}

static int s_compute_sigv4_signature(struct tav_signing_state_tav *state) {
    struct tav_byte_buf key;
    struct tav_byte_cursor secret = tav_credentials_get_secret_access_key(state->config.credentials);
    /* Sized so that the secret does not have to be moved to a larger buffer: a 40-character secret
       gives 4 + 40 + 32 = 76 bytes, and each later step needs only 32. */
    if (tav_byte_buf_init(&key, state->allocator, s_secret_key_prefix.len + secret.len + TAV_SHA256_LEN)) {
        return TAV_OP_ERR;
    }
    int result = TAV_OP_ERR;
    uint8_t short_date[16];
    struct tav_byte_buf short_date_buf = tav_byte_buf_from_empty_array(short_date, sizeof(short_date));
    /* The chain starts with "TAV4" and the secret as the key and runs over the short date, region,
       service and terminator, the output of each step being the key of the next. Order and values
       are fixed by the scheme, and a verifier has to repeat them exactly. The fifth step is the
       signing itself, so afterwards key holds the raw 32-byte signature. */
    if (tav_byte_buf_append_dynamic_secure(&key, &s_secret_key_prefix) ||
        tav_byte_buf_append_dynamic_secure(&key, &secret) ||
        tav_date_time_to_utc_time_short_str(&state->config.date, TAV_DATE_FORMAT_ISO_8601_BASIC, &short_date_buf) ||
        s_hmac_step(state->allocator, &key, tav_byte_cursor_from_buf(&short_date_buf)) ||
        s_hmac_step(state->allocator, &key, state->config.region) ||
        s_hmac_step(state->allocator, &key, state->config.service) ||
        s_hmac_step(state->allocator, &key, s_scope_terminator) ||
        s_hmac_step(state->allocator, &key, tav_byte_cursor_from_buf(&state->string_to_sign))) {
        goto done;
    }
    struct tav_byte_cursor signature = tav_byte_cursor_from_buf(&key);
    result = tav_hex_encode_append_dynamic(&signature, &state->signature);
done:
    tav_byte_buf_clean_up_secure(&key);
    return result;
}

static int s_compute_sigv4a_signature(struct tav_signing_state_tav *state) {
    /* The key pair has to be in the credentials by now. tav_sign_request_tav, s_on_credentials and
       tav_verify_sigv4a_signing see to that by deriving one where it is missing. */
    struct tav_ecc_key_pair *key_pair = tav_credentials_get_ecc_key_pair(state->config.credentials);
    if (key_pair == NULL) {
        return tav_raise_error(TAV_AUTH_SIGNING_INVALID_CREDENTIALS);
    }
    uint8_t digest[TAV_SHA256_LEN];
    struct tav_byte_buf digest_buf = tav_byte_buf_from_empty_array(digest, sizeof(digest));
    struct tav_byte_cursor string_to_sign = tav_byte_cursor_from_buf(&state->string_to_sign);
    if (tav_sha256_compute(state->allocator, &string_to_sign, &digest_buf, 0)) {
        return TAV_OP_ERR;
    }
    struct tav_byte_buf der;
    /* Sized by what the key pair reports for its signatures. The DER form varies in length, so the
       hex text does too; padding is left to tav_signing_build_authorization_value, since only some
       signature types want it. */
    if (tav_byte_buf_init(&der, state->allocator, tav_ecc_key_pair_signature_length(key_pair))) {
        return TAV_OP_ERR;
    }
    struct tav_byte_cursor digest_cursor = tav_byte_cursor_from_buf(&digest_buf);
    int result = tav_ecc_key_pair_sign_message(key_pair, &digest_cursor, &der);
    if (result == TAV_OP_SUCCESS) {
        struct tav_byte_cursor der_cursor = tav_byte_cursor_from_buf(&der);
        result = tav_hex_encode_append_dynamic(&der_cursor, &state->signature);
    }
    tav_byte_buf_clean_up(&der);
    return result;
}

/* Computes the signature and places it by type: in the Authorization header, in the signature
   query parameter, or, for chunks, events and trailing headers, in the signature property alone.
   That property is set for the other types as well, so the signature of a request can be passed on
   as the previous signature of its first chunk. Needs the string to sign to be built. */
int tav_signing_build_authorization_value(struct tav_signing_state_tav *state) {
    switch (state->config.algorithm) {
        case TAV_SIGNING_ALGORITHM_V4:
        case TAV_SIGNING_ALGORITHM_V4_CASK_EXPRESS:
            if (s_compute_sigv4_signature(state)) {
                return TAV_OP_ERR;
            }
            break;
        case TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC:
            if (s_compute_sigv4a_signature(state)) {
                return TAV_OP_ERR;
            }
            break;
        default:
            return tav_raise_error(TAV_AUTH_SIGNING_UNSUPPORTED_ALGORITHM);
    }

    struct tav_byte_buf value;
    if (tav_byte_buf_init(&value, state->allocator, S_AUTHORIZATION_VALUE_STARTING_SIZE)) {
        return TAV_OP_ERR;
    }
    int result = TAV_OP_ERR;
    struct tav_byte_cursor signature = tav_byte_cursor_from_buf(&state->signature);
    enum tav_signature_type type = state->config.signature_type;
    bool logged = false;
    if (type == TAV_ST_HTTP_REQUEST_HEADERS || type == TAV_ST_CANONICAL_REQUEST_HEADERS) {
        /* The value reads: label, " Credential=" with key id and scope, ", SignedHeaders=" with
           names such as "host;x-crv-date", and ", Signature=" with the hex text. The signature is
           held back until after the log call, so the buffer can be logged as it is. */
        if (s_append(&value, s_request_label(state)) || s_append(&value, s_credential_prefix) ||
            s_append(&value, tav_byte_cursor_from_buf(&state->access_credential_scope)) ||
            s_append(&value, s_signed_headers_prefix) ||
            s_append(&value, tav_byte_cursor_from_buf(&state->signed_headers)) ||
            s_append(&value, s_signature_prefix)) {
            goto done;
        }
        /* The log line shows everything but the signature. */
        TAV_LOGF_INFO(
            TAV_LS_AUTH_SIGNING,
            "(id=%p) Http request successfully built final authorization value via algorithm %s, with contents "
            "\n%.*s%s\n",
            (void *)state->signable,
            tav_signing_algorithm_to_string(state->config.algorithm),
            (int)value.len,
            (const char *)value.buffer,
            "<redacted>");
        logged = true;
        struct tav_byte_cursor value_cursor;
        if (s_append(&value, signature)) {
            goto done;
        }
        /* Made only after the last append, because an append can move the buffer. */
        value_cursor = tav_byte_cursor_from_buf(&value);
        if (tav_signing_result_append_property_list(
                &state->result, g_tav_http_headers_property_list_name, &s_authorization_name, &value_cursor)) {
            goto done;
        }
    } else if (type == TAV_ST_HTTP_REQUEST_QUERY_PARAMS || type == TAV_ST_CANONICAL_REQUEST_QUERY_PARAMS) {
        /* Hex digits need no percent-encoding, so this value can go on the result directly, while
           the other parameters pass through s_add_auth_param. */
        if (tav_signing_result_append_property_list(
                &state->result, g_tav_http_query_params_property_list_name, &s_signature_param_name, &signature)) {
            goto done;
        }
    }

    /* Padding gives each signed chunk or trailer a signature of the same length whatever the DER
       size was: 140 hex characters get 4 stars to reach 144. The receiving side, and
       s_get_previous_signature here, have to strip the stars again. */
    if (state->config.algorithm == TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC &&
        (type == TAV_ST_HTTP_REQUEST_CHUNK || type == TAV_ST_HTTP_REQUEST_TRAILING_HEADERS)) {
        while (state->signature.len < S_SIGV4A_PADDED_SIGNATURE_LENGTH) {
            if (tav_byte_buf_append_byte_dynamic(&state->signature, '*')) {
                goto done;
            }
        }
        /* Padding changed the length and may have moved the storage, so the cursor taken before it
           must not be used any more. */
        signature = tav_byte_cursor_from_buf(&state->signature);
    }
    if (tav_signing_result_set_property(&state->result, g_tav_signature_property_name, &signature)) {
        goto done;
    }
    /* The header branch has logged its value already. This covers the remaining types, which have
       no authorization value to show besides the signature itself. */
    if (!logged) {
        TAV_LOGF_INFO(
            TAV_LS_AUTH_SIGNING,
            "(id=%p) Http request successfully built final authorization value via algorithm %s, with contents "
            "\n%.*s\n",
            (void *)state->signable,
            tav_signing_algorithm_to_string(state->config.algorithm),
            10,
            "<redacted>");
    }
    result = TAV_OP_SUCCESS;
done:
    tav_byte_buf_clean_up(&value);
    return result;
}

/* Running a signing. ----------------------------------------------------------------------------------------------- */

static int s_error_or_unknown(void) {
    /* A step can fail without having raised an error. The zero would then reach on_complete
       looking like success, so it is replaced. */
    int error_code = tav_last_error();
    return error_code != TAV_ERROR_SUCCESS ? error_code : TAV_ERROR_UNKNOWN;
}

/* Runs the three building steps in order, each working on what the one before left in the state.
   Every path calls on_complete once and then destroys the state, so the caller must not touch the
   state after this returns. on_complete has to copy or apply what it needs from the result before
   it returns. */
static void s_perform_signing(struct tav_signing_state_tav *state) {
    const char *algorithm = tav_signing_algorithm_to_string(state->config.algorithm);
    /* Set by s_on_credentials when no credentials could be had. This check has to come first,
       since config.credentials is still NULL then. */
    if (state->error_code != TAV_ERROR_SUCCESS) {
        goto failed;
    }
    /* Anonymous credentials succeed with an empty result, and applying that result leaves the
       request unsigned. */
    if (tav_credentials_is_anonymous(state->config.credentials)) {
        state->on_complete(&state->result, TAV_ERROR_SUCCESS, state->userdata);
        tav_signing_state_destroy(state);
        return;
    }
    if (tav_signing_build_canonical_request(state)) {
        state->error_code = s_error_or_unknown();
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_SIGNING,
            "(id=%p) Signing failed to build canonical request via algorithm %s, error %d(%s)",
            (void *)state->signable,
            algorithm,
            state->error_code,
            tav_error_debug_str(state->error_code));
        goto failed;
    }
    s_log_canonical_request(state);
    if (tav_signing_build_string_to_sign(state)) {
        state->error_code = s_error_or_unknown();
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_SIGNING,
            "(id=%p) Signing failed to build string-to-sign via algorithm %s, error %d(%s)",
            (void *)state->signable,
            algorithm,
            state->error_code,
            tav_error_debug_str(state->error_code));
        goto failed;
    }
    TAV_LOGF_INFO(
        TAV_LS_AUTH_SIGNING,
        "(id=%p) Signing successfully built string-to-sign via algorithm %s, with contents \n%.*s\n",
        (void *)state->signable,
        algorithm,
        (int)state->string_to_sign.len,
        (const char *)state->string_to_sign.buffer);
    if (tav_signing_build_authorization_value(state)) {
        state->error_code = s_error_or_unknown();
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_SIGNING,
            "(id=%p) Signing failed to build final authorization value via algorithm %s",
            (void *)state->signable,
            algorithm);
        goto failed;
    }
    state->on_complete(&state->result, TAV_ERROR_SUCCESS, state->userdata);
    tav_signing_state_destroy(state);
    return;
failed:
    /* A failure passes NULL in place of the result, so on_complete has to look at the error code
       first. */
    state->on_complete(NULL, state->error_code, state->userdata);
    tav_signing_state_destroy(state);
}

/* Reached only when the config held no credentials, so the assignments below replace NULL and lose
   no reference. There is no way to return an error from here: it is put in error_code, and
   s_perform_signing then reports it through on_complete and frees the state. */
static void s_on_credentials(struct tav_credentials *credentials, int error_code, void *user_data) {
    struct tav_signing_state_tav *state = user_data;
    if (credentials == NULL) {
        /* The provider's own code appears only in the log. on_complete is given
           TAV_AUTH_SIGNING_NO_CREDENTIALS whatever the reason was. */
        int reported = error_code != TAV_ERROR_SUCCESS ? error_code : TAV_ERROR_UNKNOWN;
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_SIGNING,
            "(id=%p) Credentials Provider failed to source credentials with error %d(%s)",
            (void *)state->signable,
            reported,
            tav_error_debug_str(reported));
        state->error_code = TAV_AUTH_SIGNING_NO_CREDENTIALS;
    } else if (
        state->config.algorithm == TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC && !tav_credentials_is_anonymous(credentials) &&
        tav_credentials_get_ecc_key_pair(credentials) == NULL) {
        /* Credentials that already carry a key pair are used as they are: they have no secret to derive
         * from, and a key derived from an empty secret would sign with the wrong key. */
        struct tav_credentials *ecc = tav_credentials_new_ecc_from_tav_credentials(state->allocator, credentials);
        if (ecc == NULL) {
            state->error_code = TAV_AUTH_SIGNING_NO_CREDENTIALS;
        } else {
            state->config.credentials = ecc;
        }
    } else {
        /* These credentials are only lent for the call, so the state takes a reference to match
           the release in tav_signing_state_destroy. The derived ones above are newly made and
           already belong to the state. */
        tav_credentials_acquire(credentials);
        state->config.credentials = credentials;
    }
    s_perform_signing(state);
}

/* An error return means that the signing did not start and on_complete is not called. After a
   successful return the outcome, failures included, comes through on_complete alone. With
   credentials in the config, on_complete has already run when this returns; with a provider it may
   still be to come. */
int tav_sign_request_tav(
    struct tav_allocator *allocator,
    const struct tav_signable *signable,
    const struct tav_signing_config_tav *config,
    tav_signing_complete_fn *on_complete,
    void *userdata) {
    TAV_PRECONDITION(s_tables_built);
    if (config == NULL || config->config_type != TAV_SIGNING_CONFIG_TAV) {
        return tav_raise_error(TAV_AUTH_SIGNING_MISMATCHED_CONFIGURATION);
    }
    struct tav_signing_state_tav *state = tav_signing_state_new(allocator, config, signable, on_complete, userdata);
    if (state == NULL) {
        return TAV_OP_ERR;
    }
    /* Derives a key pair from the secret unless the credentials already have one. Doing it before
       the signing starts means a failure can still be returned directly to the caller. */
    if (state->config.algorithm == TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC && state->config.credentials != NULL &&
        !tav_credentials_is_anonymous(state->config.credentials) &&
        tav_credentials_get_ecc_key_pair(state->config.credentials) == NULL) {
        struct tav_credentials *ecc =
            tav_credentials_new_ecc_from_tav_credentials(allocator, state->config.credentials);
        if (ecc == NULL) {
            tav_signing_state_destroy(state);
            return TAV_OP_ERR;
        }
        /* Released only after the derivation, which reads the old credentials. The state holds one
           reference throughout and swaps it here for the new object. */
        tav_credentials_release(state->config.credentials);
        state->config.credentials = ecc;
    }
    if (state->config.credentials != NULL) {
        s_perform_signing(state);
        return TAV_OP_SUCCESS;
    }
    /* An error is taken to mean that s_on_credentials will not be called. The callback path
       destroys the state itself, so the two must not both happen. */
    if (tav_credentials_provider_get_credentials(state->config.credentials_provider, s_on_credentials, state)) {
        tav_signing_state_destroy(state);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Verification. ------------------------------------------------------------------------------------------------------- */

int tav_validate_v4a_authorization_value(
    struct tav_allocator *allocator,
    struct tav_ecc_key_pair *ecc_key,
    struct tav_byte_cursor string_to_sign_cursor,
    struct tav_byte_cursor signature_value_cursor) {
    TAV_LOGF_DEBUG(
        TAV_LS_AUTH_SIGNING,
        "(id=%p) Verifying v4a auth value: \n%.*s\n\nusing string-to-sign: \n%.*s\n\n",
        (void *)ecc_key,
        (int)signature_value_cursor.len,
        (const char *)signature_value_cursor.ptr,
        (int)string_to_sign_cursor.len,
        (const char *)string_to_sign_cursor.ptr);
    /* Makes padded and plain signatures equal: 144 characters ending in 4 stars shrink to 140,
       which decode to 70 bytes of DER. */
    signature_value_cursor = tav_trim_padded_sigv4a_signature(signature_value_cursor);
    size_t decoded_length = 0;
    if (tav_hex_compute_decoded_len(signature_value_cursor.len, &decoded_length)) {
        return TAV_OP_ERR;
    }
    struct tav_byte_buf der;
    /* The + 1 keeps the capacity above zero when nothing is left of the signature after trimming. */
    if (tav_byte_buf_init(&der, allocator, decoded_length + 1)) {
        return TAV_OP_ERR;
    }
    int result = TAV_OP_ERR;
    uint8_t digest[TAV_SHA256_LEN];
    struct tav_byte_buf digest_buf = tav_byte_buf_from_empty_array(digest, sizeof(digest));
    if (tav_hex_decode(&signature_value_cursor, &der) ||
        tav_sha256_compute(allocator, &string_to_sign_cursor, &digest_buf, 0)) {
        goto done;
    }
    struct tav_byte_cursor digest_cursor = tav_byte_cursor_from_buf(&digest_buf);
    struct tav_byte_cursor der_cursor = tav_byte_cursor_from_buf(&der);
    /* The key is applied to the SHA-256 digest of the string to sign, the same input that
       s_compute_sigv4a_signature signs, so the two functions have to change together. */
    result = tav_ecc_key_pair_verify_signature(ecc_key, &digest_cursor, &der_cursor);
done:
    tav_byte_buf_clean_up(&der);
    return result;
}

/* Logs and raises nothing. The caller either raises its own code afterwards or leaves in place the
   one raised by the call that failed. */
static int s_verify_fail(const char *message) {
    TAV_LOGF_ERROR(TAV_LS_AUTH_SIGNING, "%s", message);
    return TAV_OP_ERR;
}

/* Rebuilds the canonical request and string to sign from the signable, then checks the given
   signature with the public key. It does not sign again and compare, because ECDSA need not give
   the same bytes twice. Credentials are needed all the same, as the key id and session token can
   be part of the canonical request. */
int tav_verify_sigv4a_signing(
    struct tav_allocator *allocator,
    const struct tav_signable *signable,
    const struct tav_signing_config_tav *config,
    struct tav_byte_cursor expected_canonical_request,
    struct tav_byte_cursor signature,
    struct tav_byte_cursor ecc_key_pub_x,
    struct tav_byte_cursor ecc_key_pub_y) {
    if (config == NULL || config->config_type != TAV_SIGNING_CONFIG_TAV) {
        s_verify_fail("Signing config is not an TAV signing config");
        return tav_raise_error(TAV_AUTH_SIGNING_MISMATCHED_CONFIGURATION);
    }
    if (tav_validate_tav_signing_config_tav(config)) {
        s_verify_fail("Signing config failed validation");
        return tav_raise_error(TAV_AUTH_SIGNING_INVALID_CONFIGURATION);
    }
    if (config->algorithm != TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC) {
        s_verify_fail("Signing algorithm is not V4_ASYMMETRIC");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (config->credentials == NULL) {
        s_verify_fail("TAV credentials were not provided/null");
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* No callback is set, so this state must not be handed to s_perform_signing, which would call
       it. Only the building functions are used on it. */
    struct tav_signing_state_tav *state = tav_signing_state_new(allocator, config, signable, NULL, NULL);
    if (state == NULL) {
        return s_verify_fail("Unable to create new signing state");
    }
    {
        /* The expected canonical request can carry a session token: the log shows it redacted. */
        struct tav_byte_buf redacted;
        if (tav_byte_buf_init(&redacted, allocator, expected_canonical_request.len + 16) == TAV_OP_SUCCESS) {
            if (s_redact_for_log(&redacted, expected_canonical_request) == TAV_OP_SUCCESS) {
                TAV_LOGF_DEBUG(
                    TAV_LS_AUTH_SIGNING,
                    "(id=%p) Verifying v4a signature: \n%.*s\n\nagainst expected canonical request: \n%.*s\n\nusing "
                    "ecc "
                    "key:\n X:%.*s\n Y:%.*s\n\n",
                    (void *)signable,
                    (int)signature.len,
                    (const char *)signature.ptr,
                    (int)redacted.len,
                    (const char *)redacted.buffer,
                    (int)ecc_key_pub_x.len,
                    (const char *)ecc_key_pub_x.ptr,
                    (int)ecc_key_pub_y.len,
                    (const char *)ecc_key_pub_y.ptr);
            }
            tav_byte_buf_clean_up(&redacted);
        }
    }
    int result = TAV_OP_ERR;
    /* This key, made from the caller's coordinates, is the one the signature is checked against.
       The key pair derived for the credentials below takes no part in that check. */
    struct tav_ecc_key_pair *public_key =
        tav_ecc_key_new_from_hex_coordinates(allocator, TAV_CAL_ECDSA_P256, ecc_key_pub_x, ecc_key_pub_y);
    if (public_key == NULL) {
        s_verify_fail("Unable to create an ECC key from provided coordinates");
        goto done;
    }
    if (tav_credentials_get_ecc_key_pair(state->config.credentials) == NULL) {
        struct tav_credentials *ecc =
            tav_credentials_new_ecc_from_tav_credentials(allocator, state->config.credentials);
        if (ecc == NULL) {
            s_verify_fail("Unable to create ECC from provided credentials");
            goto done;
        }
        tav_credentials_release(state->config.credentials);
        state->config.credentials = ecc;
    }
    if (tav_signing_build_canonical_request(state)) {
        s_verify_fail("Unable to canonicalize request for signing");
        goto done;
    }
    struct tav_byte_cursor canonical_request = tav_byte_cursor_from_buf(&state->canonical_request);
    /* Compared byte for byte before the signature is looked at, so a difference in the canonical
       form is reported under its own error code and not as a bad signature. */
    if (!tav_byte_cursor_eq(&canonical_request, &expected_canonical_request)) {
        s_verify_fail("Canonicalized request and expected canonical request do not match");
        tav_raise_error(TAV_AUTH_CANONICAL_REQUEST_MISMATCH);
        goto done;
    }
    if (tav_signing_build_string_to_sign(state)) {
        s_verify_fail("Unable to build string to sign from canonical request");
        goto done;
    }
    /* Works on the string to sign rebuilt here and not on one supplied by the caller, so the
       signature has to belong to this request, date and scope. */
    if (tav_validate_v4a_authorization_value(
            allocator, public_key, tav_byte_cursor_from_buf(&state->string_to_sign), signature)) {
        s_verify_fail("Signature does not validate");
        tav_raise_error(TAV_AUTH_SIGV4A_SIGNATURE_VALIDATION_FAILURE);
        goto done;
    }
    result = TAV_OP_SUCCESS;
done:
    tav_ecc_key_pair_release(public_key);
    tav_signing_state_destroy(state);
    return result;
}

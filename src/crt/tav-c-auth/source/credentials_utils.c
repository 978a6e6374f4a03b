/*
 * Credentials documents in JSON, retry classification of failed credential requests and the
 * configuration-file loader shared by the providers.
 */
#include <tav/auth/credentials.h>

#include <tav/common/assert.h>
#include <tav/common/date_time.h>
#include <tav/common/json.h>
#include <tav/io/io.h>
#include <tav/io/retry_strategy.h>
#include <tav/sdkutils/tav_profile.h>

#include <math.h>

/* HTTP library codes (its error slot), compared by value until that library's table is linked here. */
#define S_ERROR_HTTP_CONNECTION_CLOSED 2058
#define S_ERROR_HTTP_SERVER_CLOSED 2070

/* Logs the message, raises the parser error and returns NULL, so a failing check can end the parse
   with a single return statement. */
static struct tav_credentials *s_parse_fail(const char *message) {
    TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "%s", message);
    tav_raise_error(TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE);
    return NULL;
}

/* Clamps a number to the uint64_t range and drops its fraction: -5.0 gives 0, 12.9 gives 12 and
   1e30 gives UINT64_MAX. Casting an out-of-range double directly is undefined behaviour in C. */
static uint64_t s_double_to_u64(double value) {
    /* The negated comparison also catches NaN, which compares false with everything and so ends up
       as 0. */
    if (!(value > 0.0)) {
        return 0;
    }
    /* As a double this literal rounds to 2^64, so whatever gets past the test is below 2^64 and
       fits the cast. */
    if (value >= 18446744073709551615.0) {
        return UINT64_MAX;
    }
    return (uint64_t)value;
}

/* Looks the fields up by the names in options and builds credentials only once every check has
   passed. Both key fields must be non-empty strings; token and expiration may be absent unless
   options marks them as required. Returns NULL on failure and leaves document_root to the caller. */
struct tav_credentials *tav_parse_credentials_from_tav_json_object(
    struct tav_allocator *allocator,
    const struct tav_json_value *document_root,
    const struct tav_credentials_json_parse_options *options) {
    /* Inconsistent options abort the process, whereas a bad document only raises an error. Since a
       required field must have a name, the code below can skip a field whose name is NULL. */
    TAV_FATAL_ASSERT(options->access_key_id_name != NULL && options->secret_access_key_name != NULL);
    TAV_FATAL_ASSERT(!options->token_required || options->token_name != NULL);
    TAV_FATAL_ASSERT(!options->expiration_required || options->expiration_name != NULL);

    struct tav_byte_cursor access_key_id = {0};
    struct tav_byte_cursor secret_access_key = {0};
    struct tav_byte_cursor token = {0};

    const struct tav_json_value *access_key_id_value =
        tav_json_value_get_from_object(document_root, tav_byte_cursor_from_c_str(options->access_key_id_name));
    if (!tav_json_value_is_string(access_key_id_value) ||
        tav_json_value_get_string(access_key_id_value, &access_key_id) != TAV_OP_SUCCESS) {
        return s_parse_fail("Failed to parse AccessKeyId from Json document.");
    }
    const struct tav_json_value *secret_value =
        tav_json_value_get_from_object(document_root, tav_byte_cursor_from_c_str(options->secret_access_key_name));
    if (!tav_json_value_is_string(secret_value) ||
        tav_json_value_get_string(secret_value, &secret_access_key) != TAV_OP_SUCCESS) {
        return s_parse_fail("Failed to parse SecretAccessKey from Json document.");
    }

    const struct tav_json_value *token_value = NULL;
    if (options->token_name != NULL) {
        token_value = tav_json_value_get_from_object(document_root, tav_byte_cursor_from_c_str(options->token_name));
        /* An optional token of another type does not fail the parse here; the extraction further
           down settles its value. */
        if (!tav_json_value_is_string(token_value) && options->token_required) {
            return s_parse_fail("Failed to parse Token from Json document.");
        }
    }

    /* UINT64_MAX stands for no known expiration, and it stays in place when no expiration name is
       configured. */
    uint64_t expiration = UINT64_MAX;
    if (options->expiration_name != NULL) {
        /* Becomes true only where a value was converted. Absent, mistyped, empty and unparsable
           values leave it false and are settled together after the switch. */
        bool have_expiration = false;
        const struct tav_json_value *expiration_value =
            tav_json_value_get_from_object(document_root, tav_byte_cursor_from_c_str(options->expiration_name));
        if (expiration_value == NULL) {
            TAV_LOGF_INFO(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "No credentials Expiration field in Json document.");
        } else {
            double number = 0.0;
            struct tav_byte_cursor text = {0};
            switch (options->expiration_format) {
                case TAV_PCEF_NUMBER_UNIX_EPOCH_MS:
                    if (tav_json_value_is_number(expiration_value) &&
                        tav_json_value_get_number(expiration_value, &number) == TAV_OP_SUCCESS) {
                        /* The clamp comes before the division, which drops the milliseconds:
                           1700000000123 becomes 1700000000. A negative number becomes 0 and still
                           counts as a found expiration. */
                        expiration = s_double_to_u64(number) / 1000;
                        have_expiration = true;
                    } else {
                        TAV_LOGF_INFO(
                            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                            "Unabled to extract credentials Expiration field from Json document.");
                    }
                    break;
                case TAV_PCEF_NUMBER_UNIX_EPOCH:
                    if (tav_json_value_is_number(expiration_value) &&
                        tav_json_value_get_number(expiration_value, &number) == TAV_OP_SUCCESS) {
                        expiration = s_double_to_u64(number);
                        have_expiration = true;
                    } else {
                        TAV_LOGF_INFO(
                            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                            "Unabled to extract credentials Expiration field from Json document.");
                    }
                    break;
                /* A format value that matches no case is also read as ISO 8601 text. */
                case TAV_PCEF_STRING_ISO_8601_DATE:
                default:
                    if (tav_json_value_is_string(expiration_value) &&
                        tav_json_value_get_string(expiration_value, &text) == TAV_OP_SUCCESS) {
                        /* An empty string is treated like an absent field, so it fails the parse
                           only if the expiration is required. */
                        if (text.len == 0) {
                            TAV_LOGF_INFO(
                                TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                                "Parsed a credentials json document with empty expiration.");
                        } else {
                            struct tav_date_time date;
                            if (tav_date_time_init_from_str_cursor(&date, &text, TAV_DATE_FORMAT_ISO_8601) !=
                                TAV_OP_SUCCESS) {
                                TAV_LOGF_INFO(
                                    TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                                    "credentials Expiration in Json document is not a valid ISO_8601 date string.");
                            } else {
                                /* The epoch seconds arrive as a double, hence the clamp:
                                   "2023-11-14T22:13:20Z" gives 1700000000, and a date before 1970
                                   gives 0. */
                                expiration = s_double_to_u64(tav_date_time_as_epoch_secs(&date));
                                have_expiration = true;
                            }
                        }
                    } else {
                        TAV_LOGF_INFO(
                            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
                            "Unabled to extract credentials Expiration field from Json document.");
                    }
                    break;
            }
        }
        /* An unusable expiration is fatal only when required. Otherwise the credentials are built
           as if they had no expiration. */
        if (!have_expiration) {
            if (options->expiration_required) {
                return s_parse_fail("Failed to parse Expiration from Json document.");
            }
            expiration = UINT64_MAX;
        }
    }

    /* The earlier checks accept "" because it is a string, so emptiness needs its own test. */
    if (access_key_id.len == 0 || secret_access_key.len == 0) {
        return s_parse_fail("Parsed an unexpected credentials json document, either access key, secret key is empty.");
    }
    if (token_value != NULL) {
        /* If the text cannot be extracted, the cursor is cleared, so an optional token is passed
           on as empty. */
        if (tav_json_value_get_string(token_value, &token) != TAV_OP_SUCCESS) {
            token = (struct tav_byte_cursor){0};
        }
        /* Rejects a required token given as "", which the type check above lets through. */
        if (options->token_required && token.len == 0) {
            return s_parse_fail("Parsed an unexpected credentials json document with empty token.");
        }
    }

    struct tav_credentials *credentials =
        tav_credentials_new(allocator, access_key_id, secret_access_key, token, expiration);
    if (credentials == NULL) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "Failed to allocate memory for credentials.");
    }
    return credentials;
}

/* Parses the text into a JSON tree, picks the object that holds the fields and hands it to
   tav_parse_credentials_from_tav_json_object. The tree belongs to this function and is destroyed
   on every path after a successful parse. */
struct tav_credentials *tav_parse_credentials_from_json_document(
    struct tav_allocator *allocator,
    struct tav_byte_cursor document,
    const struct tav_credentials_json_parse_options *options) {
    struct tav_json_value *root = tav_json_value_new_from_string(allocator, document);
    if (root == NULL) {
        TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "Failed to parse document as Json document.");
        tav_raise_error(TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE);
        return NULL;
    }
    const struct tav_json_value *object = root;
    /* Without a top-level name the fields are read straight from the root. With one, they are
       looked up one level down, and an absent object is an error. */
    if (options->top_level_object_name != NULL) {
        object = tav_json_value_get_from_object(root, tav_byte_cursor_from_c_str(options->top_level_object_name));
        if (object == NULL) {
            TAV_LOGF_ERROR(TAV_LS_AUTH_CREDENTIALS_PROVIDER, "failed to parse top level object in json document.");
            tav_json_value_destroy(root);
            tav_raise_error(TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE);
            return NULL;
        }
    }
    /* The chosen object is part of the root's tree, so the root may be destroyed only after this
       call. */
    struct tav_credentials *credentials = tav_parse_credentials_from_tav_json_object(allocator, object, options);
    tav_json_value_destroy(root);
    return credentials;
}

/* Classifies in steps where later ones win: status class, then connection errors, then statuses
   408 and 429. A 404 alone is a client error, but a 404 with a socket timeout is transient. Any
   status outside 400 to 499, including 0, starts as a server error. */
int tav_credentials_provider_compute_retry_error_type(int response_code, int error_code) {
    enum tav_retry_error_type type = (response_code >= 400 && response_code <= 499) ? TAV_RETRY_ERROR_TYPE_CLIENT_ERROR
                                                                                    : TAV_RETRY_ERROR_TYPE_SERVER_ERROR;
    switch (error_code) {
        /* These failures concern the connection rather than the request, so they replace the class
           taken from the status. */
        case TAV_IO_SOCKET_CONNECTION_REFUSED:
        case TAV_IO_SOCKET_TIMEOUT:
        case TAV_IO_SOCKET_NETWORK_DOWN:
        case TAV_IO_SOCKET_CLOSED:
        case TAV_IO_SOCKET_CONNECT_ABORTED:
        case TAV_IO_DNS_QUERY_FAILED:
        case TAV_IO_DNS_NO_ADDRESS_FOR_HOST:
        case TAV_IO_TLS_NEGOTIATION_TIMEOUT:
        case S_ERROR_HTTP_CONNECTION_CLOSED:
        case S_ERROR_HTTP_SERVER_CLOSED:
            type = TAV_RETRY_ERROR_TYPE_TRANSIENT;
            break;
        default:
            break;
    }
    /* Request Timeout lies in the 4xx range and would otherwise stay a client error. */
    if (response_code == 408) {
        type = TAV_RETRY_ERROR_TYPE_TRANSIENT;
    }
    /* Tested last so that throttling wins even when error_code has already made the type
       transient. */
    if (response_code == 429) {
        type = TAV_RETRY_ERROR_TYPE_THROTTLING;
    }
    return (int)type;
}

/* Resolves the path, with the override as input, and loads the file as a config-type profile
   collection. Returns NULL if either step fails; otherwise the collection passes to the caller. */
struct tav_profile_collection *tav_load_profile_collection_from_config_file(
    struct tav_allocator *allocator, struct tav_byte_cursor config_file_name_override) {
    struct tav_string *path = tav_get_config_file_path(allocator, &config_file_name_override);
    if (path == NULL) {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to resolve config file path: %s",
            tav_error_str(tav_last_error()));
        return NULL;
    }
    struct tav_profile_collection *collection = tav_profile_collection_new_from_file(allocator, path, TAV_PST_CONFIG);
    if (collection != NULL) {
        TAV_LOGF_DEBUG(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Successfully built config profile collection from file at (%s)",
            (const char *)path->bytes);
    } else {
        TAV_LOGF_ERROR(
            TAV_LS_AUTH_CREDENTIALS_PROVIDER,
            "Failed to build config profile collection from file at (%s) : %s",
            (const char *)path->bytes,
            tav_error_str(tav_last_error()));
    }
    /* Both log calls above print the path, so it is released only after them. */
    tav_string_destroy(path);
    return collection;
}

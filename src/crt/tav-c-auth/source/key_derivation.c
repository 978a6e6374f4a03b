/*
 * Derives an ECDSA P-256 key pair from credentials, with the same access key id and secret leading
 * to the same private key. The prefixed secret keys an HMAC-SHA256 over a fixed input that holds
 * the access key id and a counter. The counter rises until a digest is not above a fixed bound,
 * and that digest plus one becomes the private key. Two big-endian helpers do the comparison and
 * the increment without branching on byte values. Scratch data lives in local buffers that are
 * released at one exit.
 */
#include <tav/auth/private/key_derivation.h>

#include <tav/auth/credentials.h>
#include <tav/cal/ecc.h>
#include <tav/cal/hash.h>
#include <tav/cal/hmac.h>
#include <tav/common/assert.h>

/* A character array rather than a string literal, so sizeof gives 5 with no terminator in the HMAC
   key. */
static const uint8_t s_secret_buffer_prefix[] = {'T', 'A', 'V', '4', 'A'};
static const uint8_t s_1_as_four_bytes_be[] = {0x00, 0x00, 0x00, 0x01};
static const uint8_t s_256_as_four_bytes_be[] = {0x00, 0x00, 0x01, 0x00};
static const char g_signature_type_sigv4a_http_request[] = "TAV4-ECDSA-P256-SHA256";
/* Inclusive upper bound for a digest, big endian. Its 32 bytes match the SHA-256 length, as the
   comparison rejects unequal lengths. */
static const uint8_t s_n_minus_2[] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x4F,
};

/* The counter is written as one byte, so this limit must not exceed 255; 256 would be encoded as
   0. */
#define S_MAX_COUNTER 254

/* Sets the result to 1, 0 or -1 for lhs above, equal to or below rhs. For {1,5} and {1,3}, the
   first byte leaves eq at 1, the second sets gt to 1 and clears eq, and 1+1+0-1 gives 1. Unequal
   lengths raise an error and leave the result unwritten. */
int tav_be_bytes_compare_constant_time(
    const struct tav_byte_buf *lhs_raw_be_bigint,
    const struct tav_byte_buf *rhs_raw_be_bigint,
    int *comparison_result) {
    TAV_FATAL_PRECONDITION(tav_byte_buf_is_valid(lhs_raw_be_bigint));
    TAV_FATAL_PRECONDITION(tav_byte_buf_is_valid(rhs_raw_be_bigint));
    size_t length = lhs_raw_be_bigint->len;
    if (length != rhs_raw_be_bigint->len) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    volatile uint8_t gt = 0;
    volatile uint8_t eq = 1;
    const uint8_t *lhs = lhs_raw_be_bigint->buffer;
    const uint8_t *rhs = rhs_raw_be_bigint->buffer;
    /* Runs over the full length even after a difference, so the duration does not reveal where the
       values part. */
    for (size_t i = 0; i < length; ++i) {
        volatile int32_t lhs_digit = lhs[i];
        volatile int32_t rhs_digit = rhs[i];
        /* gt becomes 1 at the first difference where lhs is larger (while eq is still 1). */
        gt |= ((uint32_t)(rhs_digit - lhs_digit) >> 31) & eq;
        /* eq clears at the first difference. */
        eq &= (((uint32_t)(lhs_digit ^ rhs_digit) - 1) >> 31) & 0x01;
    }
    *comparison_result = gt + gt + eq - 1;
    return TAV_OP_SUCCESS;
}

/* Adds one in place from the last byte backwards: {0x01,0xFF} becomes {0x02,0x00}. It visits every
   byte even once the carry is 0. An all-0xFF value would wrap to zero, but digests accepted by the
   derivation lie below that. */
int tav_be_bytes_add_one_constant_time(struct tav_byte_buf *raw_be_bigint) {
    TAV_FATAL_PRECONDITION(tav_byte_buf_is_valid(raw_be_bigint));
    size_t length = raw_be_bigint->len;
    uint32_t carry = 1;
    for (size_t i = 0; i < length; ++i) {
        size_t index = length - i - 1;
        uint32_t sum = (uint32_t)raw_be_bigint->buffer[index] + carry;
        carry = sum >> 8;
        raw_be_bigint->buffer[index] = (uint8_t)(sum & 0xFF);
    }
    return TAV_OP_SUCCESS;
}

static int
s_build_fixed_input(struct tav_byte_buf *fixed_input, struct tav_byte_cursor access_key_id, uint8_t counter) {
    /* Empties the buffer but keeps its memory for the next counter value. The order and width of
       the parts below determine the derived key, so changing them changes every key. */
    tav_byte_buf_reset(fixed_input, false);
    struct tav_byte_cursor one = tav_byte_cursor_from_array(s_1_as_four_bytes_be, sizeof(s_1_as_four_bytes_be));
    struct tav_byte_cursor label = tav_byte_cursor_from_c_str(g_signature_type_sigv4a_http_request);
    struct tav_byte_cursor bits = tav_byte_cursor_from_array(s_256_as_four_bytes_be, sizeof(s_256_as_four_bytes_be));
    if (tav_byte_buf_append_dynamic(fixed_input, &one) || tav_byte_buf_append_dynamic(fixed_input, &label) ||
        tav_byte_buf_append_byte_dynamic(fixed_input, 0) || tav_byte_buf_append_dynamic(fixed_input, &access_key_id) ||
        tav_byte_buf_append_byte_dynamic(fixed_input, counter) || tav_byte_buf_append_dynamic(fixed_input, &bits)) {
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

struct tav_ecc_key_pair *tav_ecc_key_pair_new_ecdsa_p256_key_from_tav_credentials(
    struct tav_allocator *allocator, const struct tav_credentials *credentials) {
    if (allocator == NULL || credentials == NULL) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* Lets a whole digest serve as the private key without padding or cutting. */
    TAV_FATAL_ASSERT(tav_ecc_key_coordinate_byte_size_from_curve_name(TAV_CAL_ECDSA_P256) == TAV_SHA256_LEN);

    struct tav_ecc_key_pair *key_pair = NULL;
    struct tav_byte_cursor access_key_id = tav_credentials_get_access_key_id(credentials);
    struct tav_byte_cursor secret = tav_credentials_get_secret_access_key(credentials);

    struct tav_byte_buf fixed_input = {0};
    struct tav_byte_buf hmac_key = {0};
    struct tav_byte_buf k0 = {0};
    struct tav_byte_buf private_key = {0};
    /* The constant parts of the fixed input take 4+22+1+1+4 = 32 bytes, so an access key id of 20
       characters needs 52 and the buffer need not grow. */
    if (tav_byte_buf_init(&fixed_input, allocator, access_key_id.len + 32) ||
        tav_byte_buf_init(&hmac_key, allocator, secret.len + sizeof(s_secret_buffer_prefix)) ||
        tav_byte_buf_init(&k0, allocator, TAV_SHA256_LEN) ||
        tav_byte_buf_init(&private_key, allocator, TAV_SHA256_LEN)) {
        goto done;
    }

    struct tav_byte_cursor prefix = tav_byte_cursor_from_array(s_secret_buffer_prefix, sizeof(s_secret_buffer_prefix));
    if (tav_byte_buf_append_dynamic(&hmac_key, &prefix) || tav_byte_buf_append_dynamic(&hmac_key, &secret)) {
        goto done;
    }
    struct tav_byte_cursor key_cursor = tav_byte_cursor_from_buf(&hmac_key);
    struct tav_byte_buf n_minus_2 = tav_byte_buf_from_array(s_n_minus_2, sizeof(s_n_minus_2));

    bool found = false;
    for (int counter = 1; counter <= S_MAX_COUNTER; ++counter) {
        if (s_build_fixed_input(&fixed_input, access_key_id, (uint8_t)counter)) {
            goto done;
        }
        /* Makes room for the next digest, since k0 holds just one, and wipes the rejected one. */
        tav_byte_buf_reset(&k0, true);
        struct tav_byte_cursor input_cursor = tav_byte_cursor_from_buf(&fixed_input);
        if (tav_sha256_hmac_compute(allocator, &key_cursor, &input_cursor, &k0, 0)) {
            goto done;
        }
        int comparison = 0;
        if (tav_be_bytes_compare_constant_time(&k0, &n_minus_2, &comparison)) {
            goto done;
        }
        /* Equality is accepted because the bound is inclusive. */
        if (comparison <= 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        goto done;
    }
    struct tav_byte_cursor k0_cursor = tav_byte_cursor_from_buf(&k0);
    if (tav_byte_buf_append(&private_key, &k0_cursor)) {
        goto done;
    }
    /* Shifts the accepted range up by one, so a digest of 0 becomes 1 and the private key is never
       zero. The helper has no failing path, so its result is not checked. */
    tav_be_bytes_add_one_constant_time(&private_key);
    struct tav_byte_cursor private_key_cursor = tav_byte_cursor_from_buf(&private_key);
    key_pair = tav_ecc_key_pair_new_from_private_key(allocator, TAV_CAL_ECDSA_P256, &private_key_cursor);

/* Success and failure both end here, with key_pair still NULL unless the last step produced it.
   The buffers that hold secret material are zeroed; fixed_input contains only the access key id
   and constants. */
done:
    tav_byte_buf_clean_up_secure(&hmac_key);
    tav_byte_buf_clean_up_secure(&k0);
    tav_byte_buf_clean_up_secure(&private_key);
    tav_byte_buf_clean_up(&fixed_input);
    return key_pair;
}

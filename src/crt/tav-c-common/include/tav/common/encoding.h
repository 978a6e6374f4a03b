#ifndef TAV_COMMON_ENCODING_H
#define TAV_COMMON_ENCODING_H
/*
 * Text codings: lower-case hexadecimal, base64 with padding (standard alphabet) and UTF-8
 * validation/decoding, in one call or streamed through a decoder that keeps its state between
 * chunks. Base64 has an AVX2 path chosen per call through tav_common_private_has_avx2.
 *
 * Errors: TAV_ERROR_SHORT_BUFFER (output capacity too small, nothing written),
 * TAV_ERROR_OVERFLOW_DETECTED (length computation overflows), TAV_ERROR_INVALID_HEX_STR,
 * TAV_ERROR_INVALID_BASE64_STR, TAV_ERROR_INVALID_UTF8. No allocation except the streaming
 * decoder itself; no shared state.
 */
#include <tav/common/byte_buf.h>

TAV_EXTERN_C_BEGIN

/* ---- hex ---- */

/* 2n + 1 (room for a NUL). */
int tav_hex_compute_encoded_len(size_t to_encode_len, size_t *encoded_length);
/* Writes from the start of output's storage, then a NUL; output->len = 2n + 1 (NUL counted). */
int tav_hex_encode(const struct tav_byte_cursor *to_encode, struct tav_byte_buf *output);
/* Reserves and appends 2n digits behind output->len (no NUL). */
int tav_hex_encode_append_dynamic(const struct tav_byte_cursor *to_encode, struct tav_byte_buf *output);
/* (n + 1) / 2. */
int tav_hex_compute_decoded_len(size_t to_decode_len, size_t *decoded_len);
/* Writes from the start of output's storage; an odd count reads as if a '0' were in front. */
int tav_hex_decode(const struct tav_byte_cursor *to_decode, struct tav_byte_buf *output);

/* ---- base64 ---- */

/* 4 x ceil(n / 3) + 1 (room for a NUL). */
int tav_base64_compute_encoded_len(size_t to_encode_len, size_t *encoded_len);
/* Appends behind output->len, writes a NUL after the text; len grows by the text only. */
int tav_base64_encode(const struct tav_byte_cursor *to_encode, struct tav_byte_buf *output);
int tav_base64_compute_decoded_len(const struct tav_byte_cursor *to_decode, size_t *decoded_len);
/* Writes from the start of output's storage; output->len = decoded size. */
int tav_base64_decode(const struct tav_byte_cursor *to_decode, struct tav_byte_buf *output);

/* The two base64 paths, for the dispatcher above and for tests. Encoders write 4 x ceil(n / 3)
 * characters to out; decoders write decoded_len bytes and answer false on malformed input. The
 * AVX2 members may only be called where tav_cpu_has_feature(TAV_CPU_FEATURE_AVX2) is true. */
void tav_common_private_base64_encode_scalar(const uint8_t *in, size_t len, uint8_t *out);
bool tav_common_private_base64_decode_scalar(const uint8_t *in, size_t len, uint8_t *out, size_t decoded_len);
void tav_common_private_base64_encode_avx2(const uint8_t *in, size_t len, uint8_t *out);
bool tav_common_private_base64_decode_avx2(const uint8_t *in, size_t len, uint8_t *out, size_t decoded_len);

/* ---- UTF-8 ---- */

struct tav_utf8_decoder_options {
    /* Called for each code point; a non-zero answer stops decoding with -1 (the callback raises). */
    int (*on_codepoint)(uint32_t codepoint, void *user_data);
    void *user_data;
};

/* Validates the whole text (overlong forms, surrogates, truncated sequences are errors). */
int tav_decode_utf8(struct tav_byte_cursor bytes, const struct tav_utf8_decoder_options *options);

struct tav_utf8_decoder;
struct tav_utf8_decoder *
tav_utf8_decoder_new(struct tav_allocator *allocator, const struct tav_utf8_decoder_options *options);
void tav_utf8_decoder_destroy(struct tav_utf8_decoder *decoder);
/* Forgets a partial sequence. */
void tav_utf8_decoder_reset(struct tav_utf8_decoder *decoder);
/* After an error the partial state stays until reset or finalize. */
int tav_utf8_decoder_update(struct tav_utf8_decoder *decoder, struct tav_byte_cursor bytes);
/* Fails when a sequence is still waiting for continuation bytes; clears the state either way. */
int tav_utf8_decoder_finalize(struct tav_utf8_decoder *decoder);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_ENCODING_H */

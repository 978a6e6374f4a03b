#ifndef TAV_CAL_DER_H
#define TAV_CAL_DER_H
/*
 * A small ASN.1 DER encoder and decoder for keys and signatures: definite lengths of up to 4 length
 * bytes, at most 15 constructed elements nested in one another, non-negative integers.
 *
 * The decoder parses the whole input once, in tav_der_decoder_new, into a flat list of elements in
 * document order (containers before their children), then steps through it. Cursors it gives refer
 * into the input, which must outlive the decoder.
 * The encoder writes into storage of a fixed capacity; open containers collect their children in
 * buffers of their own and are written out when closed. Its storage is zeroed when destroyed.
 *
 * Errors: TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, TAV_ERROR_CAL_DER_UNSUPPORTED_NEGATIVE_INT,
 * TAV_ERROR_CAL_MISMATCHED_DER_TYPE, TAV_ERROR_INVALID_BUFFER_SIZE (encoder output does not fit),
 * TAV_ERROR_LIST_EMPTY (closing with nothing open), TAV_ERROR_INVALID_STATE.
 * Thread safety: single-threaded objects.
 */
#include <tav/cal/cal.h>
#include <tav/common/array_list.h>
#include <tav/common/byte_buf.h>

#include <stdbool.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

enum tav_der_type {
    TAV_DER_BOOLEAN = 0x01,
    TAV_DER_INTEGER = 0x02,
    TAV_DER_BIT_STRING = 0x03,
    TAV_DER_OCTET_STRING = 0x04,
    TAV_DER_NULL = 0x05,
    TAV_DER_OBJECT_IDENTIFIER = 0x06,
    TAV_DER_UTF8_STRING = 0x0C,
    TAV_DER_PRINTABLE_STRING = 0x13,
    TAV_DER_IA5_STRING = 0x16,
    TAV_DER_BMP_STRING = 0x1E,
    TAV_DER_SEQUENCE = 0x30,
    TAV_DER_SET = 0x31,
};

#define TAV_DER_FORM_CONSTRUCTED 0x20

struct tav_der_tlv {
    uint8_t tag;
    uint32_t length;
    /* Direct children of a constructed element. */
    uint32_t count;
    /* Inside the decoder's input; null for NULL. */
    uint8_t *value;
};

struct tav_der_decoder {
    struct tav_allocator *allocator;
    struct tav_array_list tlvs;
    int tlv_idx;
    struct tav_byte_cursor input;
    uint32_t depth;
    /* Index in `tlvs` of the element whose children are being parsed, -1 at the top level. An index,
     * not an address, since the list may move while it grows. */
    int container;
};

struct tav_der_encoder {
    struct tav_allocator *allocator;
    struct tav_byte_buf storage;
    struct tav_byte_buf *buffer;
    /* Open containers: tag and, as value, the address of the container's own byte buffer. */
    struct tav_array_list stack;
};

/* Parses the whole input; null (error raised) when it is not well-formed DER of the supported subset. */
struct tav_der_decoder *tav_der_decoder_new(struct tav_allocator *allocator, struct tav_byte_cursor input);
void tav_der_decoder_destroy(struct tav_der_decoder *decoder);
/* Steps to the next element; false once all have been visited. */
bool tav_der_decoder_next(struct tav_der_decoder *decoder);
enum tav_der_type tav_der_decoder_tlv_type(struct tav_der_decoder *decoder);
uint32_t tav_der_decoder_tlv_length(struct tav_der_decoder *decoder);
/* The current element must be constructed. */
uint32_t tav_der_decoder_tlv_count(struct tav_der_decoder *decoder);
/* BIT STRING (without its unused-bits byte) or OCTET STRING. */
int tav_der_decoder_tlv_string(struct tav_der_decoder *decoder, struct tav_byte_cursor *string);
/* INTEGER magnitude, a leading 0x00 dropped. */
int tav_der_decoder_tlv_unsigned_integer(struct tav_der_decoder *decoder, struct tav_byte_cursor *integer);
int tav_der_decoder_tlv_boolean(struct tav_der_decoder *decoder, bool *boolean);
/* The value of any element but NULL. */
int tav_der_decoder_tlv_blob(struct tav_der_decoder *decoder, struct tav_byte_cursor *blob);

/* Null when the storage cannot be set up. */
struct tav_der_encoder *tav_der_encoder_new(struct tav_allocator *allocator, size_t capacity);
void tav_der_encoder_destroy(struct tav_der_encoder *encoder);
/* A big-endian magnitude of at least one byte; a 0x00 is put in front when its high bit is set. */
int tav_der_encoder_write_unsigned_integer(struct tav_der_encoder *encoder, struct tav_byte_cursor integer);
int tav_der_encoder_write_boolean(struct tav_der_encoder *encoder, bool boolean);
int tav_der_encoder_write_null(struct tav_der_encoder *encoder);
int tav_der_encoder_write_bit_string(struct tav_der_encoder *encoder, struct tav_byte_cursor bit_string);
int tav_der_encoder_write_octet_string(struct tav_der_encoder *encoder, struct tav_byte_cursor octet_string);
int tav_der_encoder_begin_sequence(struct tav_der_encoder *encoder);
int tav_der_encoder_end_sequence(struct tav_der_encoder *encoder);
int tav_der_encoder_begin_set(struct tav_der_encoder *encoder);
int tav_der_encoder_end_set(struct tav_der_encoder *encoder);
/* A cursor over the finished storage (valid until destroy); TAV_ERROR_INVALID_STATE when empty or a
 * container is still open. */
int tav_der_encoder_get_contents(struct tav_der_encoder *encoder, struct tav_byte_cursor *contents);

TAV_EXTERN_C_END

#endif /* TAV_CAL_DER_H */

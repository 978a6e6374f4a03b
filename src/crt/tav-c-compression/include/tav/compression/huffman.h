#ifndef TAV_COMPRESSION_HUFFMAN_H
#define TAV_COMPRESSION_HUFFMAN_H
/*
 * Table-agnostic Huffman coding of byte symbols. The caller supplies the code as a symbol coder:
 * `encode` maps a byte to its bit pattern, `decode` maps a 32-bit window (first bit most
 * significant) to a byte and the number of bits it used.
 *
 * Both directions are resumable: an encode that runs out of output space keeps the unwritten low
 * bits of its last symbol (`overflow_bits`), and the decoder keeps undecoded bits between calls.
 * Reset them before an unrelated string. Nothing here allocates (a decoder with growth allowed
 * grows the caller's buffer); there is no clean-up.
 *
 * Errors: TAV_ERROR_SHORT_BUFFER (no output space), TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL (a symbol
 * without a code, or an undecodable window with 32 or more bits left).
 * Thread safety: an encoder or decoder is used by one thread at a time.
 */
#include <tav/common/byte_buf.h>
#include <tav/compression/compression.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

TAV_EXTERN_C_BEGIN

struct tav_huffman_code {
    /* The code, right-aligned. */
    uint32_t pattern;
    /* Its length in bits; 0: the symbol has no code. */
    uint8_t num_bits;
};

typedef struct tav_huffman_code(tav_huffman_symbol_encoder_fn)(uint8_t symbol, void *userdata);
/* Answers the bits used by the symbol at the start of `bits`, 0 when no code starts there. */
typedef uint8_t(tav_huffman_symbol_decoder_fn)(uint32_t bits, uint8_t *symbol, void *userdata);

struct tav_huffman_symbol_coder {
    tav_huffman_symbol_encoder_fn *encode;
    tav_huffman_symbol_decoder_fn *decode;
    void *userdata;
};

struct tav_huffman_encoder {
    struct tav_huffman_symbol_coder *coder;
    /* Low bits fill the last partial output byte; 0xFF after init. */
    uint8_t eos_padding;
    /* Unwritten low bits of the last symbol when the output filled up. */
    struct tav_huffman_code overflow_bits;
};

struct tav_huffman_decoder {
    struct tav_huffman_symbol_coder *coder;
    bool allow_growth;
    /* Bit reservoir, next undecoded bit most significant; num_bits of it are valid. */
    uint64_t working_bits;
    uint8_t num_bits;
};

void tav_huffman_encoder_init(struct tav_huffman_encoder *encoder, struct tav_huffman_symbol_coder *coder);
void tav_huffman_encoder_reset(struct tav_huffman_encoder *encoder);
/* Bytes that encoding `to_encode` takes (symbols without a code count 0 bits). */
size_t tav_huffman_get_encoded_length(struct tav_huffman_encoder *encoder, struct tav_byte_cursor to_encode);
/* Encodes from the cursor (advancing it) into `output`'s free capacity. On TAV_ERROR_SHORT_BUFFER the
 * cursor is past the last symbol started; a later call with more room continues exactly there. */
int tav_huffman_encode(
    struct tav_huffman_encoder *encoder, struct tav_byte_cursor *to_encode, struct tav_byte_buf *output);

void tav_huffman_decoder_init(struct tav_huffman_decoder *decoder, struct tav_huffman_symbol_coder *coder);
void tav_huffman_decoder_reset(struct tav_huffman_decoder *decoder);
void tav_huffman_decoder_allow_growth(struct tav_huffman_decoder *decoder, bool allow_growth);
/* Decodes from the cursor (advancing it), one output byte per symbol. Trailing bits that match no code
 * (fewer than 32) are left in the reservoir as padding and the call succeeds. */
int tav_huffman_decode(
    struct tav_huffman_decoder *decoder, struct tav_byte_cursor *to_decode, struct tav_byte_buf *output);

TAV_EXTERN_C_END

#endif /* TAV_COMPRESSION_HUFFMAN_H */

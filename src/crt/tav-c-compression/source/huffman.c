/*
 * Moves codes of varying bit length in and out of whole bytes. The encoder packs codes into the
 * byte held in s_bit_writer and emits it when full; the decoder refills a 64-bit reservoir and
 * shows its top 32 bits to the coder. What an interrupted call must remember sits in overflow_bits
 * or the reservoir, so it has to be continued with the same encoder or decoder. The decoder's
 * input cursor can be ahead of the symbols written.
 */
#include <tav/compression/huffman.h>

#include <tav/common/assert.h>

#include <string.h>

void tav_huffman_encoder_init(struct tav_huffman_encoder *encoder, struct tav_huffman_symbol_coder *coder) {
    TAV_PRECONDITION(encoder);
    TAV_PRECONDITION(coder);
    memset(encoder, 0, sizeof(*encoder));
    encoder->coder = coder;
    encoder->eos_padding = UINT8_MAX;
}

void tav_huffman_encoder_reset(struct tav_huffman_encoder *encoder) {
    TAV_PRECONDITION(encoder);
    encoder->overflow_bits.pattern = 0;
    encoder->overflow_bits.num_bits = 0;
}

size_t tav_huffman_get_encoded_length(struct tav_huffman_encoder *encoder, struct tav_byte_cursor to_encode) {
    TAV_PRECONDITION(encoder);
    size_t num_bits = 0;
    for (size_t i = 0; i < to_encode.len; ++i) {
        num_bits += encoder->coder->encode(to_encode.ptr[i], encoder->coder->userdata).num_bits;
    }
    /* Rounds up: 13 bits give 1 + 1 = 2 bytes. Bits still held in overflow_bits are not part of
       the count. */
    return num_bits / 8 + (num_bits % 8 != 0);
}

/* The byte being assembled during one encode call. */
struct s_bit_writer {
    uint8_t working;
    uint8_t bit_pos; /* free positions left in `working` */
};

static bool s_output_full(const struct tav_byte_buf *output) {
    return output->len == output->capacity;
}

/* Packs the code's bits, most significant first. When the output fills up after a completed byte while
 * bits of the code remain, they are kept in the encoder and TAV_ERROR_SHORT_BUFFER is raised. */
static int s_write_bits(
    struct tav_huffman_encoder *encoder,
    struct s_bit_writer *w,
    struct tav_huffman_code code,
    struct tav_byte_buf *output) {
    uint32_t pattern = code.pattern;
    uint8_t remaining = code.num_bits;
    while (remaining > 0) {
        /* With 3 positions free and the 5-bit code 10110, the first round takes 101 and completes
           the byte. The second puts the remaining 10 at the top of a new byte, leaving 6 positions
           free. */
        uint8_t take = remaining < w->bit_pos ? remaining : w->bit_pos;
        uint32_t bits = (uint32_t)((pattern >> (remaining - take)) & ((1u << take) - 1u));
        w->working |= (uint8_t)(bits << (w->bit_pos - take));
        w->bit_pos -= take;
        remaining -= take;
        if (w->bit_pos == 0) {
            TAV_ASSERT(!s_output_full(output));
            output->buffer[output->len++] = w->working;
            w->working = 0;
            w->bit_pos = 8;
            /* Bits go into a new byte only while the output has room for it, which is why the
               assertion above holds. A code cut off here stops on a byte boundary, so a later call
               can begin with an empty working byte. */
            if (remaining > 0 && s_output_full(output)) {
                encoder->overflow_bits.num_bits = remaining;
                encoder->overflow_bits.pattern = pattern & (uint32_t)((1ull << remaining) - 1u);
                return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
            }
        }
    }
    return TAV_OP_SUCCESS;
}

int tav_huffman_encode(
    struct tav_huffman_encoder *encoder, struct tav_byte_cursor *to_encode, struct tav_byte_buf *output) {
    TAV_PRECONDITION(encoder);
    TAV_PRECONDITION(to_encode);
    TAV_PRECONDITION(output);

    struct s_bit_writer w = {.working = 0, .bit_pos = 8};

    if (encoder->overflow_bits.num_bits > 0) {
        if (s_output_full(output)) {
            return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
        }
        /* Copied and cleared first, because s_write_bits stores a new remainder in the same field
           if the output fills again. */
        struct tav_huffman_code pending = encoder->overflow_bits;
        encoder->overflow_bits.pattern = 0;
        encoder->overflow_bits.num_bits = 0;
        if (s_write_bits(encoder, &w, pending, output)) {
            return TAV_OP_ERR;
        }
    }

    while (to_encode->len > 0) {
        if (s_output_full(output)) {
            return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
        }
        uint8_t symbol = to_encode->ptr[0];
        struct tav_huffman_code code = encoder->coder->encode(symbol, encoder->coder->userdata);
        if (code.num_bits == 0) {
            return tav_raise_error(TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL);
        }
        tav_byte_cursor_advance(to_encode, 1);
        if (s_write_bits(encoder, &w, code, output)) {
            return TAV_OP_ERR;
        }
    }

    if (w.bit_pos < 8) {
        /* A partial byte only survives a completed one when the output still had room. */
        TAV_ASSERT(!s_output_full(output));
        /* With 3 positions free the mask is 7, so the default padding sets the three low bits to
           1. Input encoded by a further call then starts in a new byte. */
        w.working |= (uint8_t)(encoder->eos_padding & ((1u << w.bit_pos) - 1u));
        output->buffer[output->len++] = w.working;
    }
    return TAV_OP_SUCCESS;
}

void tav_huffman_decoder_init(struct tav_huffman_decoder *decoder, struct tav_huffman_symbol_coder *coder) {
    TAV_PRECONDITION(decoder);
    TAV_PRECONDITION(coder);
    memset(decoder, 0, sizeof(*decoder));
    decoder->coder = coder;
}

void tav_huffman_decoder_reset(struct tav_huffman_decoder *decoder) {
    TAV_PRECONDITION(decoder);
    /* Leftover padding bits would otherwise be read as the start of the next string. The coder and
       the growth setting stay. */
    decoder->working_bits = 0;
    decoder->num_bits = 0;
}

void tav_huffman_decoder_allow_growth(struct tav_huffman_decoder *decoder, bool allow_growth) {
    TAV_PRECONDITION(decoder);
    decoder->allow_growth = allow_growth;
}

static void s_refill(struct tav_huffman_decoder *decoder, struct tav_byte_cursor *input) {
    /* Going on to 32 bits or more gives the coder a full window, and the shift stays at 25 or
       above. With 5 valid bits a byte is shifted by 51, right behind them, and four bytes bring
       the count to 37. */
    while (decoder->num_bits <= 31 && input->len > 0) {
        uint8_t byte = input->ptr[0];
        tav_byte_cursor_advance(input, 1);
        decoder->working_bits |= (uint64_t)byte << (56 - decoder->num_bits);
        decoder->num_bits += 8;
    }
}

int tav_huffman_decode(
    struct tav_huffman_decoder *decoder, struct tav_byte_cursor *to_decode, struct tav_byte_buf *output) {
    TAV_PRECONDITION(decoder);
    TAV_PRECONDITION(to_decode);
    TAV_PRECONDITION(output);

    /* Includes bits held from an earlier call. It marks where the input ends, because the
       reservoir below its valid bits is zero and could itself look like a code. */
    size_t bits_left = decoder->num_bits + to_decode->len * 8;
    while (bits_left > 0) {
        if (decoder->num_bits <= 31) {
            s_refill(decoder, to_decode);
        }
        uint8_t symbol = 0;
        uint8_t bits_read =
            decoder->coder->decode((uint32_t)(decoder->working_bits >> 32), &symbol, decoder->coder->userdata);
        if (bits_read == 0) {
            if (bits_left < 32) {
                /* Padding at the end of the string: leave it in the reservoir. */
                return TAV_OP_SUCCESS;
            }
            return tav_raise_error(TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL);
        }
        if (bits_read > bits_left) {
            /* Matched against bits beyond the input. */
            return TAV_OP_SUCCESS;
        }
        /* Checked before the symbol's bits are consumed, so after an error they are still in the
           reservoir and the next call decodes the symbol again. */
        if (output->len == output->capacity) {
            if (!decoder->allow_growth) {
                return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
            }
            /* Asks for as much again as is in use, such as 8 more bytes after 8, and for 1 when
               the buffer is empty. */
            size_t grow = output->len > 0 ? output->len : 1;
            if (tav_byte_buf_reserve_relative(output, grow)) {
                return TAV_OP_ERR;
            }
        }
        /* A window never claims more bits than the reservoir holds once refilled. */
        TAV_ASSERT(bits_read <= decoder->num_bits);
        decoder->working_bits <<= bits_read;
        decoder->num_bits -= bits_read;
        output->buffer[output->len++] = symbol;
        bits_left -= bits_read;
    }
    return TAV_OP_SUCCESS;
}

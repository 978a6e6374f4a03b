/* The HPACK Huffman code as a symbol coder of the compression library's Huffman encoder and decoder. */
#include <tav/http/private/hpack.h>

/* s_hpack_code_points, s_hpack_decode_symbols and s_hpack_decode_lengths, generated from the
 * committed code table. */
#include "hpack_huffman_code.inc"

static struct tav_huffman_code s_encode_symbol(uint8_t symbol, void *userdata) {
    (void)userdata;
    return s_hpack_code_points[symbol];
}

/* The code is canonical: left-aligned, the codes of each length occupy one range above those of all
 * shorter lengths, so the first length whose upper limit lies above the window is the code's length. */
static uint8_t s_decode_symbol(uint32_t bits, uint8_t *symbol, void *userdata) {
    (void)userdata;
    for (size_t i = 0; i < TAV_ARRAY_SIZE(s_hpack_decode_lengths); ++i) {
        const struct s_hpack_decode_length *length = &s_hpack_decode_lengths[i];
        if ((uint64_t)bits < length->limit) {
            uint32_t code = bits >> (32 - length->length);
            uint16_t decoded = s_hpack_decode_symbols[length->first_symbol + (code - length->first_code)];
            if (decoded > UINT8_MAX) {
                /* End-of-string is no symbol. */
                return 0;
            }
            *symbol = (uint8_t)decoded;
            return length->length;
        }
    }
    return 0;
}

static struct tav_huffman_symbol_coder s_coder = {
    .encode = s_encode_symbol,
    .decode = s_decode_symbol,
    .userdata = NULL,
};

struct tav_huffman_symbol_coder *hpack_get_coder(void) {
    return &s_coder;
}

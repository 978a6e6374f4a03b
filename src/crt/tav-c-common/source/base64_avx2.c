/* Base64 with 256-bit vector instructions: 24 bytes to 32 characters and back per step. The
 * functions carry their own target attribute, so the rest of the library needs no AVX2 flags;
 * callers reach them only after tav_cpu_has_feature(TAV_CPU_FEATURE_AVX2). */
#include <tav/common/encoding.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#    include <immintrin.h>
/* Converts between bytes and Base64 text, running full blocks through vector helpers and the
   remainder through padded stack buffers. The encoder turns byte triples into 6-bit indices and
   then into characters; the decoder checks the characters, maps them back to 6-bit values and
   packs them. The buffers keep the wide loads and stores from running past the end of the caller's
   data, and the '=' padding is dealt with outside the helpers. On other targets the same two entry
   points forward to the scalar code. */
#    define S_AVX2 __attribute__((target("avx2")))

/* 24 input bytes (28 readable) -> 32 characters. */
static S_AVX2 __m256i s_encode_block(const uint8_t *in) {
    __m128i lo = _mm_loadu_si128((const __m128i *)in);
    /* Loading from byte 12 gives each 128-bit half its own four triples, as the byte shuffle
       cannot cross halves. This load ends at byte 28, though only 24 bytes are encoded. */
    __m128i hi = _mm_loadu_si128((const __m128i *)(in + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    /* Each 32-bit lane receives the bytes (b1, b0, b2, b1) of one input triple. */
    v = _mm256_shuffle_epi8(
        v,
        _mm256_setr_epi8(
            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    /* Move the four 6-bit fields into the four bytes of each lane. */
    __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    /* Multiplying by a power of two acts as a separate shift for each 16-bit half: the high
       product moves the first field right by 10 and the third right by 6. */
    __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    /* The low product shifts left instead, moving the second field up by 4 and the fourth by 8,
       into the bytes that t1 leaves empty. */
    __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    __m256i indices = _mm256_or_si256(t1, t3);
    /* Translate 0..63 into the alphabet with a per-range offset. */
    __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    /* Indices below 26 also came out as 0, so they get slot 13 to tell capitals from small
       letters. Index 5 picks 'A' and gives 'F'; index 28 stays in slot 0 and gives 28 + 'a' - 26,
       which is 'c'. */
    __m256i below_26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    range = _mm256_or_si256(range, _mm256_and_si256(below_26, _mm256_set1_epi8(13)));
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '+' - 62,
        '/' - 63,
        'A',
        0,
        0,
        'a' - 26,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '0' - 52,
        '+' - 62,
        '/' - 63,
        'A',
        0,
        0);
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), indices);
}

S_AVX2 void tav_common_private_base64_encode_avx2(const uint8_t *in, size_t len, uint8_t *out) {
    size_t i = 0;
    /* A step consumes 24 bytes but loads 28, so the bound of 32 keeps the load inside the input. */
    while (len - i >= 32) {
        _mm256_storeu_si256((__m256i *)out, s_encode_block(in + i));
        i += 24;
        out += 32;
    }
    /* The rest in blocks of at most 24 bytes, zero-filled, with the padding written as usual. */
    while (i < len) {
        size_t take = len - i < 24 ? len - i : 24;
        uint8_t block[32] = {0};
        memcpy(block, in + i, take);
        uint8_t chars[32];
        _mm256_storeu_si256((__m256i *)chars, s_encode_block(block));
        size_t full = take / 3;
        size_t produced = full * 4;
        size_t rest = take % 3;
        /* One left-over byte needs 2 characters and two need 3. For 7 bytes, two triples give 8
           characters, the last byte gives 2 more, and two '=' bring the total to 12. Only the
           final block can have a remainder, because 24 is a multiple of 3. */
        if (rest) {
            produced += rest + 1;
        }
        memcpy(out, chars, produced);
        out += produced;
        if (rest == 1) {
            *out++ = '=';
            *out++ = '=';
        } else if (rest == 2) {
            *out++ = '=';
        }
        i += take;
    }
}

/* 32 characters -> 24 bytes written to out (which must have room for 24). False when any
 * character is outside the alphabet ('=' included). */
static S_AVX2 bool s_decode_block(const uint8_t *chars, uint8_t *out) {
    __m256i in = _mm256_loadu_si256((const __m256i *)chars);
    const __m256i lut_lo = _mm256_setr_epi8(
        0x15,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x13,
        0x1A,
        0x1B,
        0x1B,
        0x1B,
        0x1A,
        0x15,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x11,
        0x13,
        0x1A,
        0x1B,
        0x1B,
        0x1B,
        0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(
        0x10,
        0x10,
        0x01,
        0x02,
        0x04,
        0x08,
        0x04,
        0x08,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10,
        0x01,
        0x02,
        0x04,
        0x08,
        0x04,
        0x08,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10,
        0x10);
    const __m256i lut_roll = _mm256_setr_epi8(
        0,
        16,
        19,
        4,
        -65,
        -65,
        -71,
        -71,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        16,
        19,
        4,
        -65,
        -65,
        -71,
        -71,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0);
    const __m256i nibble_mask = _mm256_set1_epi8(0x0f);

    __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble_mask);
    __m256i lo_nibbles = _mm256_and_si256(in, nibble_mask);
    __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    /* A character is valid when its two table entries share no bit. 'A' (0x41) looks up 0x11 and
       0x04, which do not meet; '=' (0x3D) looks up 0x1B and 0x02, which share 0x02 and fail the
       block. */
    if (!_mm256_testz_si256(lo, hi)) {
        return false;
    }
    /* '/' and '+' share the high nibble 2 but need different offsets. The compare yields -1 for
       '/', moving it to entry 1: 47 + 16 = 63, while '+' uses entry 2: 43 + 19 = 62. */
    __m256i is_slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
    __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    __m256i values = _mm256_add_epi8(in, roll);

    /* Joins neighbours as first * 64 + second, giving 12 bits, then pairs as first * 4096 +
       second, giving 24 bits in each 32-bit lane. */
    __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i triples = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    /* Reverses the three bytes of each lane into output order and closes the gaps, leaving 12
       bytes at the start of each half. */
    triples = _mm256_shuffle_epi8(
        triples,
        _mm256_setr_epi8(
            2,
            1,
            0,
            6,
            5,
            4,
            10,
            9,
            8,
            14,
            13,
            12,
            -1,
            -1,
            -1,
            -1,
            2,
            1,
            0,
            6,
            5,
            4,
            10,
            9,
            8,
            14,
            13,
            12,
            -1,
            -1,
            -1,
            -1));
    /* Moves the empty fourth word of the lower half behind the data, so the 24 bytes are
       contiguous for the two stores of 16 and 8 bytes. */
    triples = _mm256_permutevar8x32_epi32(triples, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128((__m128i *)out, _mm256_castsi256_si128(triples));
    _mm_storel_epi64((__m128i *)(out + 16), _mm256_extracti128_si256(triples, 1));
    return true;
}

S_AVX2 bool tav_common_private_base64_decode_avx2(const uint8_t *in, size_t len, uint8_t *out, size_t decoded_len) {
    size_t i = 0;
    size_t written = 0;
    /* The strict bound leaves a final full block to the code below, since padding may only be
       accepted there. An '=' in an earlier block makes the decoder fail, with preceding blocks
       already written to out. */
    while (len - i > 32) {
        if (!s_decode_block(in + i, out + written)) {
            return false;
        }
        i += 32;
        written += 24;
    }
    /* The last 1..32 characters: filled up with 'A', trailing padding read as 'A'. */
    size_t rest = len - i;
    uint8_t block[32];
    memset(block, 'A', sizeof(block));
    memcpy(block, in + i, rest);
    if (rest > 0 && block[rest - 1] == '=') {
        block[rest - 1] = 'A';
        if (rest > 1 && block[rest - 2] == '=') {
            block[rest - 2] = 'A';
        }
    }
    uint8_t bytes[24];
    if (!s_decode_block(block, bytes)) {
        return false;
    }
    /* decoded_len must match the input, leaving at most 24 bytes for this block. */
    size_t tail = decoded_len - written;
    /* Padding must follow zero bits: every decoded byte past the real ones is zero. */
    for (size_t k = tail; k < sizeof(bytes); ++k) {
        /* "QQ==" decodes to 0x41, 0, 0 and passes with one real byte; "QR==" gives 0x41, 0x10, 0
           and is refused, as its unused bits are not zero. */
        if (bytes[k] != 0) {
            return false;
        }
    }
    /* Going through the local buffer means only the real bytes reach out, which need not have room
       for a full 24-byte store here. */
    memcpy(out + written, bytes, tail);
    return true;
}

#else

/* Keeps the symbol available on targets without these instructions, so callers link unchanged. */
void tav_common_private_base64_encode_avx2(const uint8_t *in, size_t len, uint8_t *out) {
    tav_common_private_base64_encode_scalar(in, len, out);
}

bool tav_common_private_base64_decode_avx2(const uint8_t *in, size_t len, uint8_t *out, size_t decoded_len) {
    return tav_common_private_base64_decode_scalar(in, len, out, decoded_len);
}

#endif

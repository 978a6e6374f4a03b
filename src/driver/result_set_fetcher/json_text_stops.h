// Where a run of a JSON string's plain characters stops, found sixteen
// characters at a time: the one scanner of the readers that take JSON
// where it was received (ResultPage for pages, the streamed rows' compact
// scan). Walks B1 and B2 in docs/internals/walks.md describe those roads;
// update them when the scanner changes.
//
// A string's characters run up to its closing quote; a backslash starts an
// escape. The readers differ in what else they refuse inside a string, which
// is the stop set:
//   kQuoteBackslashNul      a NUL as well (the page reader checks the rest
//                           of the JSON string rule itself);
//   kQuoteBackslashControl  every control character (U+0000 to U+001F), so
//                           that a text without a stop is a JSON string
//                           exactly as it stands.
//
// Thread safety: pure functions.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_JSON_TEXT_STOPS_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_JSON_TEXT_STOPS_H

#include <cstdint>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

enum class TextStopSet { kQuoteBackslashNul, kQuoteBackslashControl };

template <TextStopSet kSet>
inline bool IsTextStop(char c) {
    if (kSet == TextStopSet::kQuoteBackslashNul) return c == '"' || c == '\\' || c == '\0';
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

#ifdef __SSE2__
// A bit per character of the sixteen at `p` (bit i for p[i]): set for a stop.
template <TextStopSet kSet>
inline __attribute__((always_inline)) unsigned TextStops16(const char* p) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quoteOrBackslash =
        _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\')));
    __m128i other;
    if (kSet == TextStopSet::kQuoteBackslashNul) {
        other = _mm_cmpeq_epi8(chunk, _mm_setzero_si128());
    } else {
        // Unsigned, a character at most 0x1F is its maximum with 0x1F.
        const __m128i control = _mm_set1_epi8(0x1F);
        other = _mm_cmpeq_epi8(_mm_max_epu8(chunk, control), control);
    }
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quoteOrBackslash, other)));
}
#endif

// The first stop in [p, end), or `end` when there is none.
template <TextStopSet kSet>
inline const char* FindTextStop(const char* p, const char* const end) {
#ifdef __SSE2__
    while (end - p >= 16) {
        const unsigned stops = TextStops16<kSet>(p);
        if (stops != 0) return p + __builtin_ctz(stops);
        p += 16;
    }
#endif
    while (p < end && !IsTextStop<kSet>(*p)) ++p;
    return p;
}

#endif

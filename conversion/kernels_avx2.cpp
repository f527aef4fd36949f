// SPDX-License-Identifier: GPL-3.0-or-later
// AVX2 kernels: the channel sums of 8 pixels at a time in a vector, moved
// to general-purpose registers two sums to a 64-bit word, each colour looked
// up by its sum with a plain load, two neighbouring colours joined with one
// OR and stored as one 64-bit word. Compiled for AVX2 function by function,
// so the library still loads on any x86-64; only called where
// cpu_runs_avx2().
//
// On the Zen cores these were measured on, a gather costs more than the
// loads it stands for, and so do 256-entry lookups built of 16-byte
// shuffles, round trips of the sums or the colours through memory, and
// colours moved back into vectors to be packed there (docs/kernels.md).
#include "pixel_kernels.h"

#ifdef LUMITONE_X86_KERNELS

#include "color_table.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define LUMITONE_AVX2 __attribute__((target("avx2")))

namespace {

// Sums the first three bytes of every 32-bit lane: (r + g) and (b + 0) in
// 16 bits, then those two in 32 bits.
LUMITONE_AVX2 inline __m256i channel_sums(__m256i pixels)
{
    return _mm256_madd_epi16(_mm256_maddubs_epi16(pixels, _mm256_set1_epi32(0x00010101)),
                             _mm256_set1_epi16(1));
}

LUMITONE_AVX2 inline __m128i channel_sums(__m128i pixels)
{
    return _mm_madd_epi16(_mm_maddubs_epi16(pixels, _mm_set1_epi32(0x00010101)), _mm_set1_epi16(1));
}

// The sums of the 8 RGB pixels at src, one a 32-bit lane: bytes 0..15 and
// 8..23 in the two halves of a register, spread to r g b 0 a lane. Reads
// exactly the 24 bytes of the 8 pixels.
LUMITONE_AVX2 inline __m256i rgb_sums(const uint8_t *src)
{
    const __m256i spread = _mm256_setr_epi8(
        0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,      // pixels 0..3 from byte 0
        4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1); // pixels 4..7 from byte 8 + 4
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8));
    return channel_sums(
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread));
}

// Sums of pixels 2k and 2k + 1 in word k, the first in the low half.
struct SumPairs {
    uint64_t pair[4];
};

// Straight from the vector, not through memory: words stored and read back
// as a vector stall the load until the stores are done, and a vector stored
// and read back as words costs a store and a load per word more than these
// four moves (both measured slower).
LUMITONE_AVX2 inline SumPairs to_pairs(__m128i low, __m128i high)
{
    return {{uint64_t(_mm_cvtsi128_si64(low)), uint64_t(_mm_extract_epi64(low, 1)),
             uint64_t(_mm_cvtsi128_si64(high)), uint64_t(_mm_extract_epi64(high, 1))}};
}

LUMITONE_AVX2 inline SumPairs to_pairs(__m256i sums)
{
    return to_pairs(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
}

// The colours of two neighbouring pixels in one word: the first from
// color_matrix_by_sum, the second from its copy already moved up to where
// that pixel starts (byte 3 for RGB, byte 4 for RGBA).
inline uint64_t rgb_pair(uint64_t sums)
{
    return color_matrix_by_sum[uint32_t(sums)] | color_matrix_by_sum_at_byte3[sums >> 32];
}

inline uint64_t rgba_pair(uint64_t sums)
{
    return color_matrix_by_sum[uint32_t(sums)] | color_matrix_by_sum_at_byte4[sums >> 32];
}

inline uint64_t load_word(const uint8_t *p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline void store_word(uint8_t *p, uint64_t word) { std::memcpy(p, &word, sizeof word); }

// The host converts a tile row by row into a shadow tile that has not been
// touched for a while, and its rows follow each other in memory. Asking,
// on each call, for one run's length of lines this far past the start of
// the run lets the memory fetch rows to come (about four rows of a 64-pixel
// tile ahead) while this one is converted; lines of the run itself would
// arrive too late. A prefetch never faults, wherever the address points.
constexpr int prefetch_distance = 768;

// A long run (a whole buffer row, say) asks for its first lines only: the
// hardware prefetcher follows a long run by itself, and asking for all of
// it at once would only evict what was fetched before it is written.
constexpr int prefetch_most = 1024;

// The address is computed as an integer: it may lie past the end of the
// caller's buffer, where pointer arithmetic is not defined.
inline void prefetch_rows_ahead(const uint8_t *dest, int bytes)
{
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(dest) + prefetch_distance;
    const int span = bytes < prefetch_most ? bytes : prefetch_most;
    for (int offset = 0; offset < span; offset += 64)
        _mm_prefetch(reinterpret_cast<const char *>(ahead + uintptr_t(offset)), _MM_HINT_T0);
}

} // namespace

// Eight pixels are 24 bytes, stored as four overlapping words at bytes 0,
// 6, 12 and 18, each holding two pixels and two bytes of don't-care that
// the next word overwrites. The last word reaches two bytes into the next
// 8 pixels, so their sums are always taken before it is stored (in place
// it would overwrite their first bytes), and the last 8 pixels of the run
// store their last word as 4 + 2 bytes: nothing outside the run is written.
LUMITONE_AVX2 void convert_rgb_avx2(const uint8_t *src, uint8_t *dest, int count)
{
    prefetch_rows_ahead(dest, 3 * count);
    int x = 0;
    if (count >= 8) {
        __m256i sums = rgb_sums(src);
        for (; count - x >= 16; x += 8, src += 24, dest += 24) {
            const SumPairs pairs = to_pairs(sums);
            sums = rgb_sums(src + 24);
            for (int k = 0; k < 4; ++k)
                store_word(dest + 6 * k, rgb_pair(pairs.pair[k]));
        }
        const SumPairs pairs = to_pairs(sums);
        for (int k = 0; k < 3; ++k)
            store_word(dest + 6 * k, rgb_pair(pairs.pair[k]));
        const uint64_t last = rgb_pair(pairs.pair[3]);
        const uint32_t first_bytes = uint32_t(last);
        const uint16_t last_bytes = uint16_t(last >> 32);
        std::memcpy(dest + 18, &first_bytes, sizeof first_bytes);
        std::memcpy(dest + 22, &last_bytes, sizeof last_bytes);
        x += 8;
        src += 24;
        dest += 24;
    }
    if (x < count)
        convert_rgb_portable(src, dest, count - x);
}

// Eight pixels are four words of two; the alpha bytes come from the same
// word of the source, read just before that word is written. The sums in
// two 128-bit registers rather than one of 256 bits: no extract to move
// them out, and measured faster on the Zen cores, which split 256-bit
// operations in two anyway.
LUMITONE_AVX2 void convert_rgba_avx2(const uint8_t *src, uint8_t *dest, int count)
{
    constexpr uint64_t alpha = 0xFF000000FF000000u;
    prefetch_rows_ahead(dest, 4 * count);
    int x = 0;
    for (; count - x >= 8; x += 8, src += 32, dest += 32) {
        const SumPairs pairs = to_pairs(
            channel_sums(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src))),
            channel_sums(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16))));
        for (int k = 0; k < 4; ++k)
            store_word(dest + 8 * k, rgba_pair(pairs.pair[k]) | (load_word(src + 8 * k) & alpha));
    }
    if (x < count)
        convert_rgba_portable(src, dest, count - x);
}

#endif

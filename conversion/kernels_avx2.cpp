// AVX2 kernels: eight pixels a step, the colour of each found by its
// channel sum with one gather from color_matrix_by_sum, so no division and
// no per-channel lookups. Compiled for AVX2 function by function, so the
// library still loads on any x86-64; only called where cpu_runs_avx2().
#include "pixel_kernels.h"

#ifdef LUMITONE_X86_KERNELS

#include "color_table.h"

#include <immintrin.h>

#define LUMITONE_AVX2 __attribute__((target("avx2")))

namespace {

// Sums the first three bytes of every 32-bit lane: (r + g) and (b + 0) in
// 16 bits, then those two in 32 bits.
LUMITONE_AVX2 inline __m256i channel_sums(__m256i pixels)
{
    return _mm256_madd_epi16(_mm256_maddubs_epi16(pixels, _mm256_set1_epi32(0x00010101)),
                             _mm256_set1_epi16(1));
}

LUMITONE_AVX2 inline __m256i colours_by_sum(__m256i sums)
{
    return _mm256_i32gather_epi32(reinterpret_cast<const int *>(color_matrix_by_sum), sums, 4);
}

} // namespace

// Eight pixels are 24 bytes, read as bytes 0..15 and 8..23 into the two
// halves of a register, spread to one pixel a 32-bit lane (r g b 0), and
// packed back after the lookup. Exactly the run's bytes are read and
// written, all reads of a step before its writes.
LUMITONE_AVX2 void convert_rgb_avx2(const uint8_t *src, uint8_t *dest, int count)
{
    const __m256i spread = _mm256_setr_epi8(
        0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,      // pixels 0..3 from byte 0
        4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1); // pixels 4..7 from byte 8 + 4
    const __m256i pack = _mm256_setr_epi8(
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    int x = 0;
    for (; x + 8 <= count; x += 8, src += 24, dest += 24) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8));
        const __m256i pixels =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        const __m256i colours = colours_by_sum(channel_sums(pixels));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(colours, pack), join);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dest), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dest + 16), _mm256_extracti128_si256(packed, 1));
    }
    convert_rgb_portable(src, dest, count - x);
}

LUMITONE_AVX2 void convert_rgba_avx2(const uint8_t *src, uint8_t *dest, int count)
{
    const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
    int x = 0;
    for (; x + 8 <= count; x += 8, src += 32, dest += 32) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
        const __m256i colours = colours_by_sum(channel_sums(pixels));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dest),
                            _mm256_or_si256(colours, _mm256_and_si256(pixels, alpha)));
    }
    convert_rgba_portable(src, dest, count - x);
}

#endif

// AVX2 kernels: the channel sums and the packing in vectors, the colour of
// each pixel found by its sum in color_matrix_by_sum, so no division and no
// per-channel lookups. Compiled for AVX2 function by function, so the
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

// Looks up the colours of n pixels by their sums with plain loads: on Zen
// a gather costs more than the loads it stands for, and so do 256-entry
// lookups built of 16-byte shuffles (both measured, both slower).
inline void colours_by_sum(const uint32_t *sums, uint32_t *colours, int n)
{
    const uint32_t *by_sum = color_matrix_by_sum;
    for (int i = 0; i < n; i += 4) {
        const uint32_t c0 = by_sum[sums[i]], c1 = by_sum[sums[i + 1]];
        const uint32_t c2 = by_sum[sums[i + 2]], c3 = by_sum[sums[i + 3]];
        colours[i] = c0;
        colours[i + 1] = c1;
        colours[i + 2] = c2;
        colours[i + 3] = c3;
    }
}

// Up to 64 pixels a block, in three passes: the channel sums of the block
// in vectors, the colours by plain lookups, the results in vectors. The
// block's bytes are all read before any is written, so the kernels also
// work in place.
constexpr int block = 64;

// The destination is typically a tile that has not been touched for a
// while: asking for its lines before the block's arithmetic lets the
// memory work while the sums and lookups are done. Only lines of the run.
inline void prefetch_destination(uint8_t *dest, int bytes)
{
    for (int offset = 0; offset < bytes; offset += 64)
        _mm_prefetch(reinterpret_cast<const char *>(dest + offset), _MM_HINT_T0);
}

} // namespace

// Eight pixels are 24 bytes, read as bytes 0..15 and 8..23 into the two
// halves of a register and spread to one pixel a 32-bit lane (r g b 0);
// after the lookup packed back the same way. Exactly the run's bytes are
// read and written.
LUMITONE_AVX2 void convert_rgb_avx2(const uint8_t *src, uint8_t *dest, int count)
{
    const __m256i spread = _mm256_setr_epi8(
        0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,      // pixels 0..3 from byte 0
        4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1); // pixels 4..7 from byte 8 + 4
    const __m256i pack = _mm256_setr_epi8(
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    alignas(32) uint32_t sums[block], colours[block];
    int x = 0;
    while (count - x >= 8) {
        const int n = count - x >= block ? block : (count - x) & ~7;
        prefetch_destination(dest, 3 * n);
        for (int i = 0; i < n; i += 8) {
            const uint8_t *s = src + 3 * i;
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 8));
            const __m256i pixels = _mm256_shuffle_epi8(
                _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
            _mm256_store_si256(reinterpret_cast<__m256i *>(sums + i), channel_sums(pixels));
        }
        colours_by_sum(sums, colours, n);
        for (int i = 0; i < n; i += 8) {
            uint8_t *d = dest + 3 * i;
            const __m256i packed = _mm256_permutevar8x32_epi32(
                _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i *>(colours + i)),
                                    pack),
                join);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm256_castsi256_si128(packed));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 16), _mm256_extracti128_si256(packed, 1));
        }
        x += n;
        src += 3 * n;
        dest += 3 * n;
    }
    convert_rgb_portable(src, dest, count - x);
}

LUMITONE_AVX2 void convert_rgba_avx2(const uint8_t *src, uint8_t *dest, int count)
{
    const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
    alignas(32) uint32_t sums[block], colours[block];
    int x = 0;
    while (count - x >= 8) {
        const int n = count - x >= block ? block : (count - x) & ~7;
        prefetch_destination(dest, 4 * n);
        for (int i = 0; i < n; i += 8) {
            const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 4 * i));
            _mm256_store_si256(reinterpret_cast<__m256i *>(sums + i), channel_sums(pixels));
        }
        colours_by_sum(sums, colours, n);
        for (int i = 0; i < n; i += 8) {
            const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 4 * i));
            const __m256i looked_up = _mm256_load_si256(reinterpret_cast<const __m256i *>(colours + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dest + 4 * i),
                                _mm256_or_si256(looked_up, _mm256_and_si256(pixels, alpha)));
        }
        x += n;
        src += 4 * n;
        dest += 4 * n;
    }
    convert_rgba_portable(src, dest, count - x);
}

#endif

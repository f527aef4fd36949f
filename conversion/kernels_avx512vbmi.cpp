// SPDX-License-Identifier: GPL-3.0-or-later
// AVX-512 VBMI kernels: 64 RGB or 16 RGBA pixels a step. The level is
// found as (sum * 21846) >> 16, which equals sum / 3 for every sum up to
// 765, and each channel's byte is looked up in its 256-entry table with two
// two-register byte permutes (vpermi2b), one for each half of the levels.
// Compiled for AVX-512 function by function, so the library still loads on
// any x86-64; only called where cpu_runs_avx512vbmi(). The tail of a run
// takes the same steps with masked loads and stores, which neither fault
// nor write outside the mask.
#include "pixel_kernels.h"

#ifdef LUMITONE_X86_KERNELS

#include "color_table.h"

#include <immintrin.h>

// Overridable so that a scalar model of the instructions can run this code
// on machines without them (tests/unit/vbmi_model).
#ifndef LUMITONE_VBMI
#define LUMITONE_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#endif

namespace {

constexpr int third = 21846; // 2^16 / 3, rounded up

// Byte permutes over the three registers a, b, c of 64 RGB pixels.
// Deinterleaving channel ch takes byte 3i + ch into lane i: from a or b by
// the low seven bits of the index, from c (bytes 128..191) by the low six,
// under the mask. Interleaving takes output byte q from lane q / 3 of R or
// G (index bit 6 picks G), or of B under the mask.
struct Permutes {
    uint8_t deinterleave[3][64];
    uint64_t from_c[3];
    uint8_t interleave[3][64];
    uint64_t from_b[3];
};

constexpr Permutes make_permutes()
{
    Permutes p{};
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 64; ++i) {
            const int q = 3 * i + ch;
            p.deinterleave[ch][i] = uint8_t(q & 127);
            if (q >= 128)
                p.from_c[ch] |= uint64_t(1) << i;
        }
    for (int j = 0; j < 3; ++j)
        for (int t = 0; t < 64; ++t) {
            const int q = 64 * j + t, i = q / 3, ch = q % 3;
            p.interleave[j][t] = uint8_t(ch == 1 ? i | 64 : i);
            if (ch == 2)
                p.from_b[j] |= uint64_t(1) << t;
        }
    return p;
}

constexpr Permutes permutes = make_permutes();

LUMITONE_VBMI inline __m512i load_index(const uint8_t *bytes)
{
    return _mm512_loadu_si512(bytes);
}

// One channel's 256 table bytes in four registers.
struct ChannelTable {
    __m512i part[4];
};

LUMITONE_VBMI inline ChannelTable load_table(int channel)
{
    const uint8_t *bytes = color_matrix_by_channel[channel];
    return {{_mm512_loadu_si512(bytes), _mm512_loadu_si512(bytes + 64),
             _mm512_loadu_si512(bytes + 128), _mm512_loadu_si512(bytes + 192)}};
}

// Levels 0..127 from the first two registers, 128..255 from the last two.
LUMITONE_VBMI inline __m512i look_up(const ChannelTable &table, __m512i levels, __mmask64 upper)
{
    const __m512i low = _mm512_permutex2var_epi8(table.part[0], levels, table.part[1]);
    const __m512i high = _mm512_permutex2var_epi8(table.part[2], levels, table.part[3]);
    return _mm512_mask_blend_epi8(upper, low, high);
}

inline __mmask64 first_bytes(int n)
{
    return n >= 64 ? ~__mmask64(0) : n <= 0 ? 0 : (__mmask64(1) << n) - 1;
}

struct Tables {
    ChannelTable red, green, blue;
};

LUMITONE_VBMI inline Tables load_tables() { return {load_table(0), load_table(1), load_table(2)}; }

// 64 pixels, or the first `bytes` / 3 of them under masks.
template <bool Masked>
LUMITONE_VBMI inline void rgb_step(const Tables &tables, const uint8_t *src, uint8_t *dest,
                                   int bytes)
{
    __m512i in[3];
    for (int k = 0; k < 3; ++k)
        in[k] = Masked ? _mm512_maskz_loadu_epi8(first_bytes(bytes - 64 * k), src + 64 * k)
                       : _mm512_loadu_si512(src + 64 * k);

    __m512i channel[3];
    for (int ch = 0; ch < 3; ++ch) {
        const __m512i index = load_index(permutes.deinterleave[ch]);
        channel[ch] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(in[0], index, in[1]),
                                                   permutes.from_c[ch], index, in[2]);
    }

    // Unpacking to 16 bits and packing back keep the lane order alike.
    const __m512i zero = _mm512_setzero_si512();
    const __m512i sum_low = _mm512_add_epi16(
        _mm512_add_epi16(_mm512_unpacklo_epi8(channel[0], zero), _mm512_unpacklo_epi8(channel[1], zero)),
        _mm512_unpacklo_epi8(channel[2], zero));
    const __m512i sum_high = _mm512_add_epi16(
        _mm512_add_epi16(_mm512_unpackhi_epi8(channel[0], zero), _mm512_unpackhi_epi8(channel[1], zero)),
        _mm512_unpackhi_epi8(channel[2], zero));
    const __m512i by_third = _mm512_set1_epi16(third);
    const __m512i levels = _mm512_packus_epi16(_mm512_mulhi_epu16(sum_low, by_third),
                                               _mm512_mulhi_epu16(sum_high, by_third));
    const __mmask64 upper = _mm512_movepi8_mask(levels);

    const __m512i red = look_up(tables.red, levels, upper);
    const __m512i green = look_up(tables.green, levels, upper);
    const __m512i blue = look_up(tables.blue, levels, upper);

    for (int j = 0; j < 3; ++j) {
        const __m512i index = load_index(permutes.interleave[j]);
        const __m512i out = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(red, index, green),
                                                         permutes.from_b[j], index, blue);
        if (Masked)
            _mm512_mask_storeu_epi8(dest + 64 * j, first_bytes(bytes - 64 * j), out);
        else
            _mm512_storeu_si512(dest + 64 * j, out);
    }
}

// 16 pixels, or the first `bytes` / 4 of them under a mask. The level is
// computed in each pixel's 32-bit lane and copied to its four bytes, so one
// lookup per channel serves all pixels; the bytes are then picked by lane
// position, alpha from the source.
template <bool Masked>
LUMITONE_VBMI inline void rgba_step(const Tables &tables, const uint8_t *src, uint8_t *dest,
                                    int bytes)
{
    const __m512i pixels = Masked ? _mm512_maskz_loadu_epi8(first_bytes(bytes), src)
                                  : _mm512_loadu_si512(src);
    // (r + g) and b in 16 bits, then (r + g + b) * 21846 in 32 bits.
    const __m512i scaled = _mm512_madd_epi16(_mm512_maddubs_epi16(pixels, _mm512_set1_epi32(0x00010101)),
                                             _mm512_set1_epi16(third));
    // The level is byte 2 of each lane, as the sum * 21846 stays below 2^24.
    const int b2 = 0x02020202, b6 = 0x06060606, b10 = 0x0A0A0A0A, b14 = 0x0E0E0E0E;
    const __m512i spread = _mm512_setr_epi32(b2, b6, b10, b14, b2, b6, b10, b14, b2, b6, b10, b14,
                                             b2, b6, b10, b14);
    const __m512i levels = _mm512_shuffle_epi8(scaled, spread);
    const __mmask64 upper = _mm512_movepi8_mask(levels);

    __m512i out = look_up(tables.red, levels, upper);
    out = _mm512_mask_blend_epi8(0x2222222222222222u, out, look_up(tables.green, levels, upper));
    out = _mm512_mask_blend_epi8(0x4444444444444444u, out, look_up(tables.blue, levels, upper));
    out = _mm512_mask_blend_epi8(0x8888888888888888u, out, pixels);
    if (Masked)
        _mm512_mask_storeu_epi8(dest, first_bytes(bytes), out);
    else
        _mm512_storeu_si512(dest, out);
}

} // namespace

LUMITONE_VBMI void convert_rgb_avx512vbmi(const uint8_t *src, uint8_t *dest, int count)
{
    if (count <= 0)
        return;
    const Tables tables = load_tables();
    int x = 0;
    for (; x + 64 <= count; x += 64, src += 192, dest += 192)
        rgb_step<false>(tables, src, dest, 192);
    if (x < count)
        rgb_step<true>(tables, src, dest, 3 * (count - x));
}

LUMITONE_VBMI void convert_rgba_avx512vbmi(const uint8_t *src, uint8_t *dest, int count)
{
    if (count <= 0)
        return;
    const Tables tables = load_tables();
    int x = 0;
    for (; x + 16 <= count; x += 16, src += 64, dest += 64)
        rgba_step<false>(tables, src, dest, 64);
    if (x < count)
        rgba_step<true>(tables, src, dest, 4 * (count - x));
}

#endif

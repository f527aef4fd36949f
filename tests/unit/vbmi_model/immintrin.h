// SPDX-License-Identifier: GPL-3.0-or-later
// A scalar model of the AVX-512 intrinsics the VBMI kernels use, after
// their documented definitions: found instead of the compiler's header when
// kernels_avx512vbmi.cpp is built for vbmi_model_tests, so that the
// kernels' permutes, masks and lane order are checked on CPUs without the
// instructions. Only what those kernels call is here.
#pragma once

#include <cstdint>
#include <cstring>

// Each 512-bit register is emulated as a plain 64-byte array, and each intrinsic is a loop over
// its bytes, words or dwords that returns a fresh value, so no state is shared between calls. Data
// enters through the loads and set functions, passes through the arithmetic, shuffles and blends,
// and leaves through the stores. Masks are ordinary 64-bit integers in which bit i governs byte i.
// Wider elements go through the helpers in vbmi_model, which copy them in host byte order,
// little-endian on x86-64.
typedef uint64_t __mmask64;

// Element 0 is at the lowest address, so word i covers bytes 2i and 2i+1, and dword i covers bytes
// 4i to 4i+3. The loads and stores rely on this being the memory order too.
struct __m512i {
    uint8_t b[64];
};

namespace vbmi_model {

inline bool bit(__mmask64 k, int i) { return (k >> i) & 1; }

// The copy through memcpy avoids the aliasing and alignment trouble of casting the byte array to
// uint16_t. The value comes back unsigned, so signed operations must cast it to int16_t
// themselves.
inline uint16_t word(const __m512i &v, int i)
{
    uint16_t x;
    std::memcpy(&x, v.b + 2 * i, 2);
    return x;
}

inline void set_word(__m512i &v, int i, uint16_t x) { std::memcpy(v.b + 2 * i, &x, 2); }

inline void set_dword(__m512i &v, int i, int32_t x) { std::memcpy(v.b + 4 * i, &x, 4); }

inline uint8_t saturate_u8(int x) { return x < 0 ? 0 : x > 255 ? 255 : uint8_t(x); }

inline int16_t saturate_i16(int x) { return x < -32768 ? -32768 : x > 32767 ? 32767 : int16_t(x); }

} // namespace vbmi_model

inline __m512i _mm512_setzero_si512() { return __m512i{}; }

inline __m512i _mm512_set1_epi16(int16_t x)
{
    __m512i r;
    for (int i = 0; i < 32; ++i)
        vbmi_model::set_word(r, i, uint16_t(x));
    return r;
}

inline __m512i _mm512_set1_epi32(int32_t x)
{
    __m512i r;
    for (int i = 0; i < 16; ++i)
        vbmi_model::set_dword(r, i, x);
    return r;
}

inline __m512i _mm512_setr_epi32(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7,
                                 int a8, int a9, int a10, int a11, int a12, int a13, int a14, int a15)
{
    const int v[16] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15};
    __m512i r;
    for (int i = 0; i < 16; ++i)
        vbmi_model::set_dword(r, i, v[i]);
    return r;
}

inline __m512i _mm512_loadu_si512(const void *p)
{
    __m512i r;
    std::memcpy(r.b, p, 64);
    return r;
}

// Masked-off bytes are neither read nor written (no fault).
inline __m512i _mm512_maskz_loadu_epi8(__mmask64 k, const void *p)
{
    // The empty braces matter: bytes whose mask bit is clear are skipped by the loop and must come
    // back as zero.
    __m512i r{};
    for (int i = 0; i < 64; ++i)
        if (vbmi_model::bit(k, i))
            r.b[i] = static_cast<const uint8_t *>(p)[i];
    return r;
}

inline void _mm512_storeu_si512(void *p, __m512i v) { std::memcpy(p, v.b, 64); }

inline void _mm512_mask_storeu_epi8(void *p, __mmask64 k, __m512i v)
{
    for (int i = 0; i < 64; ++i)
        if (vbmi_model::bit(k, i))
            static_cast<uint8_t *>(p)[i] = v.b[i];
}

// vpermt2b / vpermi2b: seven index bits over the 128 bytes of a, b.
inline __m512i _mm512_permutex2var_epi8(__m512i a, __m512i idx, __m512i b)
{
    __m512i r;
    for (int i = 0; i < 64; ++i) {
        // Bit 7 of the index is dropped, so 200 becomes 72 and picks b.b[8], while 63 still picks
        // the last byte of a.
        const int at = idx.b[i] & 127;
        r.b[i] = at < 64 ? a.b[at] : b.b[at - 64];
    }
    return r;
}

// vpermb with merge masking: six index bits.
inline __m512i _mm512_mask_permutexvar_epi8(__m512i src, __mmask64 k, __m512i idx, __m512i a)
{
    __m512i r;
    for (int i = 0; i < 64; ++i)
        r.b[i] = vbmi_model::bit(k, i) ? a.b[idx.b[i] & 63] : src.b[i];
    return r;
}

inline __m512i _mm512_mask_blend_epi8(__mmask64 k, __m512i a, __m512i b)
{
    __m512i r;
    for (int i = 0; i < 64; ++i)
        r.b[i] = vbmi_model::bit(k, i) ? b.b[i] : a.b[i];
    return r;
}

inline __mmask64 _mm512_movepi8_mask(__m512i a)
{
    __mmask64 k = 0;
    // The one is widened to __mmask64 before the shift because i reaches 63, past the width of an
    // int.
    for (int i = 0; i < 64; ++i)
        if (a.b[i] & 0x80)
            k |= __mmask64(1) << i;
    return k;
}

inline __m512i _mm512_add_epi16(__m512i a, __m512i b)
{
    __m512i r;
    for (int i = 0; i < 32; ++i)
        vbmi_model::set_word(r, i, uint16_t(vbmi_model::word(a, i) + vbmi_model::word(b, i)));
    return r;
}

// One factor is widened to uint32_t first, since two uint16_t values would promote to int and
// 65535 * 65535 would overflow it. That product shifted right by 16 gives 65534.
inline __m512i _mm512_mulhi_epu16(__m512i a, __m512i b)
{
    __m512i r;
    for (int i = 0; i < 32; ++i)
        vbmi_model::set_word(r, i,
                             uint16_t((uint32_t(vbmi_model::word(a, i)) * vbmi_model::word(b, i)) >> 16));
    return r;
}

// The unpacks, packs and byte shuffle work within each 128-bit lane.
inline __m512i _mm512_unpacklo_epi8(__m512i a, __m512i b)
{
    __m512i r;
    for (int lane = 0; lane < 4; ++lane)
        for (int i = 0; i < 8; ++i) {
            r.b[16 * lane + 2 * i] = a.b[16 * lane + i];
            r.b[16 * lane + 2 * i + 1] = b.b[16 * lane + i];
        }
    return r;
}

inline __m512i _mm512_unpackhi_epi8(__m512i a, __m512i b)
{
    __m512i r;
    for (int lane = 0; lane < 4; ++lane)
        for (int i = 0; i < 8; ++i) {
            r.b[16 * lane + 2 * i] = a.b[16 * lane + 8 + i];
            r.b[16 * lane + 2 * i + 1] = b.b[16 * lane + 8 + i];
        }
    return r;
}

// Within each lane the eight words of a come before those of b, so packing the unpacklo and
// unpackhi results of one source with zero restores its byte order.
inline __m512i _mm512_packus_epi16(__m512i a, __m512i b)
{
    __m512i r;
    for (int lane = 0; lane < 4; ++lane)
        for (int i = 0; i < 8; ++i) {
            // The word is read as signed before clamping: 0xFFFF is -1 and gives 0, while 300
            // gives 255.
            r.b[16 * lane + i] = vbmi_model::saturate_u8(int16_t(vbmi_model::word(a, 8 * lane + i)));
            r.b[16 * lane + 8 + i] = vbmi_model::saturate_u8(int16_t(vbmi_model::word(b, 8 * lane + i)));
        }
    return r;
}

inline __m512i _mm512_shuffle_epi8(__m512i a, __m512i b)
{
    __m512i r;
    for (int lane = 0; lane < 4; ++lane)
        for (int i = 0; i < 16; ++i) {
            // A set top bit zeroes the output byte; otherwise only the low four bits count, so
            // 0x13 picks byte 3 of the same lane.
            const uint8_t at = b.b[16 * lane + i];
            r.b[16 * lane + i] = (at & 0x80) ? 0 : a.b[16 * lane + (at & 15)];
        }
    return r;
}

// Unsigned bytes of a times signed bytes of b, pairs summed, saturated.
inline __m512i _mm512_maddubs_epi16(__m512i a, __m512i b)
{
    // The sum is formed in int before clamping: 255 * 127 twice is 64770, stored as 32767.
    __m512i r;
    for (int i = 0; i < 32; ++i)
        vbmi_model::set_word(r, i,
                             uint16_t(vbmi_model::saturate_i16(int(a.b[2 * i]) * int8_t(b.b[2 * i])
                                                               + int(a.b[2 * i + 1]) * int8_t(b.b[2 * i + 1]))));
    return r;
}

inline __m512i _mm512_madd_epi16(__m512i a, __m512i b)
{
    __m512i r;
    for (int i = 0; i < 16; ++i) {
        const int32_t lo = int32_t(int16_t(vbmi_model::word(a, 2 * i))) * int16_t(vbmi_model::word(b, 2 * i));
        const int32_t hi =
            int32_t(int16_t(vbmi_model::word(a, 2 * i + 1))) * int16_t(vbmi_model::word(b, 2 * i + 1));
        // Adding as unsigned makes overflow wrap instead of being undefined. It happens when all
        // four words are -32768: 2^30 + 2^30 becomes -2^31.
        vbmi_model::set_dword(r, i, int32_t(uint32_t(lo) + uint32_t(hi)));
    }
    return r;
}

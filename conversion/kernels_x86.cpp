// SPDX-License-Identifier: GPL-3.0-or-later
// Which vector kernels this CPU runs. The CPU must have the instructions
// and the OS must save the wider registers on a context switch (XCR0).
#include "pixel_kernels.h"

#ifdef LUMITONE_X86_KERNELS

#include <cpuid.h>

namespace {

struct CpuFeatures {
    bool avx2 = false;
    bool avx512vbmi = false;
};

uint64_t read_xcr0()
{
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return uint64_t(edx) << 32 | eax;
}

CpuFeatures detect()
{
    CpuFeatures found;
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid_max(0, nullptr) < 7)
        return found;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    const bool osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
    if (!osxsave || !avx)
        return found;
    const uint64_t xcr0 = read_xcr0();
    const bool ymm_saved = (xcr0 & 0x6) == 0x6;                // SSE, AVX
    const bool zmm_saved = (xcr0 & 0xE6) == 0xE6;              // + opmask, ZMM0-15 upper, ZMM16-31
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool avx2 = ebx & (1u << 5);
    const bool avx512f = ebx & (1u << 16), avx512bw = ebx & (1u << 30);
    const bool avx512vbmi = ecx & (1u << 1);
    found.avx2 = avx2 && ymm_saved;
    found.avx512vbmi = avx512f && avx512bw && avx512vbmi && zmm_saved;
    return found;
}

// Detected once, read-only afterwards: safe from any thread.
const CpuFeatures &features()
{
    static const CpuFeatures found = detect();
    return found;
}

} // namespace

bool cpu_runs_avx2() { return features().avx2; }

bool cpu_runs_avx512vbmi() { return features().avx512vbmi; }

#endif

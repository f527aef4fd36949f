// SPDX-License-Identifier: GPL-3.0-or-later
// The implementations of the two layouts nearly every call has, RGB and
// RGBA: a portable one and, on x86-64, vector ones chosen at run time.
// Internal to the conversion library; convert_pixels is the way in.
#pragma once

#include <cstdint>

// Converts `count` pixels of one layout, as convert_pixels does: reads
// every pixel of a block before writing it, so src == dest works.
using PixelRun = void (*)(const uint8_t *src, uint8_t *dest, int count);

struct PixelKernel {
    const char *name;
    PixelRun rgb;  // 3 bytes a pixel
    PixelRun rgba; // 4 bytes a pixel, alpha copied
};

void convert_rgb_portable(const uint8_t *src, uint8_t *dest, int count);
void convert_rgba_portable(const uint8_t *src, uint8_t *dest, int count);

#if defined(__x86_64__) || defined(__i386__)
#define LUMITONE_X86_KERNELS 1

// Whether the CPU has the instructions and the OS saves the registers.
bool cpu_runs_avx2();
bool cpu_runs_avx512vbmi();

void convert_rgb_avx2(const uint8_t *src, uint8_t *dest, int count);
void convert_rgba_avx2(const uint8_t *src, uint8_t *dest, int count);
void convert_rgb_avx512vbmi(const uint8_t *src, uint8_t *dest, int count);
void convert_rgba_avx512vbmi(const uint8_t *src, uint8_t *dest, int count);
#endif

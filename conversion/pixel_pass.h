// SPDX-License-Identifier: GPL-3.0-or-later
// The per-pixel step of the conversion, a point filter over one run of
// pixels. Reads the tables of color_table.h, which must have been built.
#pragma once

#include <cstdint>
#include <vector>

// Converts `count` pixels of `bpp` bytes each from `src` into `dest`.
//
// A pixel with three or more colour bytes (RGB) is reduced to the plain mean
// of its first three bytes, and those become that level's table colour. A
// pixel with one or two colour bytes (gray) gets its first byte replaced by
// the luminance of that level's colour. Every other byte, alpha included, is
// copied, so every byte of `dest` in the run is written and no byte outside
// `count * bpp` is touched. `src` and `dest` may be the same buffer.
//
// Safe to call from many threads at once on separate runs.
void convert_pixels(const uint8_t *src, uint8_t *dest, int count, int bpp, bool has_alpha);

// The RGB and RGBA layouts (bpp 3 and 4) run through one of several kernels
// of identical output: "avx512vbmi" and "avx2" on x86-64 CPUs that have
// them, and "portable" everywhere. convert_pixels uses the best one the CPU
// runs, chosen once per process; the environment variable LUMITONE_KERNEL
// set to a kernel's name forces that one. A name that is unknown or that the
// CPU cannot run falls back to the best one, with a line on stderr.

// The kernels built into this library, best first; "portable" is last.
std::vector<const char *> pixel_kernels_built();

// Whether `name` is a kernel of this library that this CPU can run.
bool pixel_kernel_runs_here(const char *name);

// The kernel a request (null or empty: none) leads to on this CPU.
const char *choose_pixel_kernel(const char *requested);

// The kernel convert_pixels uses in this process.
const char *pixel_kernel_in_use();

// The signature of convert_pixels.
using PixelConverter = void (*)(const uint8_t *src, uint8_t *dest, int count, int bpp,
                                bool has_alpha);

// convert_pixels through the named kernel (the other layouts as always), or
// null if this CPU cannot run that kernel.
PixelConverter pixel_converter(const char *kernel);

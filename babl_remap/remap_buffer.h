// SPDX-License-Identifier: GPL-3.0-or-later
/* The conversion's work on one buffer of pixels in a babl format, on babl
 * alone: the GEGL operation's process(), the GIMP 3 plug-in's own pass where
 * GIMP has no such operation, the GIMP 2.10 plug-in's pass over drawables
 * that are not 8-bit perceptual, and the fuzzer, all alike. */
#pragma once

#include <babl/babl.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How one source format is handled: the format to read and write the pixels
 * in (what the operation asks GEGL for on input and output), and, for sources
 * of more than 8 bits, how each pixel reaches and leaves the 8-bit perceptual
 * bytes that the conversion is defined on. Filled once per source (the
 * operation's prepare()); remap_buffer() on any number of threads only reads
 * it.
 *
 * A deeper format (u16, u32, half, float or double components) reaches the
 * 8-bit bytes in three steps: its components made float by our own single
 * rounding (float_levels.h), clamped, babl's transfer curve to the
 * perceptual model where the format is linear, and our own rounding to
 * bytes. It leaves them through a table made once per format, never through
 * babl's direct paths to or from 8 bits: babl picks among the paths within
 * its tolerance by timing them at run time, and they differ at the rounding
 * boundaries (and disagree about NaN and infinities), so two processes can
 * give different bytes for the same pixels. The table holds each byte of each
 * colour component as the format stores it, made from that byte's value in
 * the format's own model, which babl computes in double precision one level
 * at a time: babl's multi-pixel paths change the last bits with the number
 * of pixels converted at once, and the same pixel must come out the same
 * wherever GEGL's chunks of a buffer begin and end. Integer and float
 * components are rounded from that value here; half ones by babl. */
typedef struct remap_plan {
    const Babl *format;         /* asked for on input and output */
    int deep;                   /* its components' deep_component (float_levels.h);
                                   0: an 8-bit format */
    const Babl *to_perceptual;  /* its own model in float -> the perceptual model of the
                                   8-bit bytes, in float;
                                   NULL when that is the format's own model */
    uint8_t stored_levels[3][256][8]; /* colour component, byte -> the component as stored */
    int component_size;     /* bytes of a component of format (2, 4, 8) */
    int bpp;                /* bytes per pixel of format */
    int bytes_bpp;          /* bytes per pixel of the 8-bit perceptual format */
    int has_alpha;
    int alpha_offset;       /* the alpha component in a pixel of format */
} remap_plan;

/* Builds the colour table; once per process, before any remap_buffer(). */
void remap_build_table(void);

/* Fills `plan` for a source of format `source` (NULL: unknown) in `space`. */
void remap_plan_for(remap_plan *plan, const Babl *source, const Babl *space);

/* Converts `count` pixels of plan->format from `in` into `out`; they may be
 * the same buffer. */
void remap_buffer(const remap_plan *plan, const void *in, void *out, long count);

#ifdef __cplusplus
}
#endif

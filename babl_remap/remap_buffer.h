/* The conversion's work on one buffer of pixels in a babl format, on babl
 * alone: the GEGL operation's process(), the GIMP 3 plug-in's own pass where
 * GIMP has no such operation, and the fuzzer, all alike. */
#pragma once

#include <babl/babl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How one source format is handled: the format to read and write the pixels
 * in (what the operation asks GEGL for on input and output), and, for sources
 * of more than 8 bits, how each pixel reaches and leaves the 8-bit perceptual
 * bytes that the conversion is defined on. Filled once per source (the
 * operation's prepare()); remap_buffer() on any number of threads only reads
 * it. */
typedef struct remap_plan {
    const Babl *format;     /* asked for on input and output */
    const Babl *to_bytes;   /* integer format -> 8-bit perceptual; NULL when format is that
                               already, or holds floating-point components */
    const Babl *from_bytes; /* 8-bit perceptual -> format (integer formats) */
    /* A format of half, float or double components reaches the 8-bit bytes
     * in two babl steps with our own clamping and rounding around them, so
     * that NaN, infinities and values outside [0, 1] give the same bytes in
     * every process (babl's direct paths to 8 bits do not agree on them).
     * It leaves them through a table of what each byte of each colour
     * component is in its own model, made once by babl in double precision:
     * babl's float results for 8-bit data change with the number of pixels
     * converted at once (a lookup table past some count), so they would
     * differ from one run to the next with GEGL's chunks. */
    const Babl *to_unit;        /* format -> its own model in float; NULL: integer format */
    const Babl *to_perceptual;  /* that -> the perceptual model of the 8-bit bytes, in float;
                                   NULL when that is the format's own model */
    const Babl *from_unit;      /* its own model in double -> format */
    double unit_levels[3][256]; /* colour component, byte -> value in its own model */
    int bpp;                /* bytes per pixel of format */
    int bytes_bpp;          /* bytes per pixel of the 8-bit perceptual format */
    int has_alpha;
    int alpha_offset;       /* the alpha component in a pixel of format, and its size */
    int alpha_size;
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

#include "float_levels.h"

void clamp_to_unit(float *values, long count)
{
    for (long i = 0; i < count; ++i) {
        const float v = values[i];
        values[i] = v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : (v < 0.0f ? 0.0f : 1.0f);
    }
}

void unit_floats_to_bytes(const float *values, uint8_t *bytes, long count)
{
    for (long i = 0; i < count; ++i) {
        const float v = values[i];
        // Two roundings, the product's and the sum's: this file is built
        // without contraction, so no fused multiply-add makes them one.
        bytes[i] = v >= 0.0f ? (v <= 1.0f ? uint8_t(v * 255.0f + 0.5f) : 255) : (v < 0.0f ? 0 : 255);
    }
}

uint32_t unit_to_integer(double v, uint32_t max)
{
    if (v >= 0.0 && v <= 1.0)
        return uint32_t(v * max + 0.5);
    return v < 0.0 ? 0 : max;
}

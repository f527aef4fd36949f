// SPDX-License-Identifier: GPL-3.0-or-later
// The luminance colour table: one colour per gray level 0..255, the average
// of every 8-bit RGB triple whose weighted luminance (30/59/11) falls on that
// level. Pure computation, no host library.
#pragma once

#include <cstdint>

// Rows are levels; columns are red, green, blue: each level's average colour
// (each 0..255). The sums are tallied in 64 bits apart from the table, so a
// row never holds anything but its average.
extern int32_t color_matrix[256][3];

// The number of triples each level's averages were divided by, once per
// channel (the three columns of a row are equal). The conversion never reads
// it: it stays as the table's record of how the 2^24 triples were shared out,
// which the tests hold against the literal triple loop.
extern int32_t color_matrix_rgb_count[256][3];

// Weighted luminance, (30 r + 59 g + 11 b) / 100 truncated, of each level's
// averaged colour. A gray pixel can hold no hue, so this is what a level
// turns into on a one-channel drawable.
extern uint8_t color_matrix_luminance[256];

// Each level's colour packed as red | green << 8 | blue << 16, indexed by
// the sum of a pixel's three colour bytes (0..765) rather than by the level
// (sum / 3): the pixel pass finds a colour with one load and no division.
extern uint32_t color_matrix_by_sum[766];

// The same colours moved up to start at byte 3 and at byte 4 of a 64-bit
// word: a kernel joins the colours of two neighbouring pixels, 3 bytes
// apart (RGB) or 4 (RGBA), with one OR and no shift.
extern uint64_t color_matrix_by_sum_at_byte3[766];
extern uint64_t color_matrix_by_sum_at_byte4[766];

// Each level's red, green and blue bytes as three tables of 256, one per
// channel: the vector kernels look a whole register of levels up at once
// with byte shuffles.
extern uint8_t color_matrix_by_channel[3][256];

// Fills all the tables from scratch. Safe to call any number of times.
void build_color_table();

// The colour table computed the obvious way, as a reference: every triple
// visited, its level taken in extended precision. Only meaningful where
// long double has a 64-bit significand (LDBL_MANT_DIG == 64).
#pragma once

#include <cstdint>

struct LiteralTable {
    int32_t rgb[256][3];   // averaged channels
    int32_t count[256][3]; // triples per level, per channel
};

void build_literal_table(LiteralTable &table);

// SPDX-License-Identifier: GPL-3.0-or-later
// The colour table build against the literal loop over all 2^24 triples in
// extended precision, measured side by side in one run; prints the ratio.
#include "color_table.h"
#include "literal_table.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>

namespace {

void literal_loop(benchmark::State &state)
{
    static LiteralTable table;
    for (auto _ : state) {
        build_literal_table(table, long_double_level);
        benchmark::DoNotOptimize(table);
    }
}

void product_build(benchmark::State &state)
{
    for (auto _ : state) {
        build_color_table();
        benchmark::DoNotOptimize(color_matrix);
    }
}

BENCHMARK(literal_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(product_build)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("median");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double literal = reporter.seconds["literal_loop"];
    const double product = reporter.seconds["product_build"];
    if (literal > 0 && product > 0)
        std::cout << "literal loop / product build: " << literal / product << "x" << std::endl;
    benchmark::Shutdown();
}

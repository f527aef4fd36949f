// SPDX-License-Identifier: GPL-3.0-or-later
// Google Benchmark's console output as usual, plus one time per benchmark
// kept for the ratios that a benchmark prints at the end: the time of a
// single run, or of the aggregate named (with --benchmark_repetitions).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::string aggregate) : aggregate_(std::move(aggregate)) {}

    // Real time in seconds, by the benchmark's function name.
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == aggregate_)
                seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::string aggregate_;
};

// The raw figures behind the plots of docs/plots, as plain text files that
// bench/plots/plots.gp reads: run_bench.sh gives each benchmark a directory
// (--plot-dir) and draws the plots from it at the end of the run.
#pragma once

#include <string>

#include "stats.h"

namespace bench {

// Writes DIR/latency-NAME.dat: a title line, then the latency distribution
// of `samples` as points "microseconds percent-at-or-below", from the first
// percentile to the largest sample. Nothing when `dir` is empty.
void WriteLatencyCurve(const std::string& dir, const std::string& name, const std::string& title,
                       const Samples& samples);

// Writes DIR/rate-NAME.dat: one figure per second. Nothing when `dir` is empty.
void WriteRate(const std::string& dir, const std::string& name, double perSecond);

}  // namespace bench

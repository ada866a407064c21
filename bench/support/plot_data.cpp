/*
 * Writes the plot data files. Each writer builds DIR/<prefix>NAME.dat through Create, which makes
 * the directory first, and does nothing when no directory was given.
 */
#include "plot_data.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace bench {

namespace {

// Directory errors are ignored. A file that cannot be opened is reported on stderr and its stream
// returned anyway, so later writes to it do nothing.
std::ofstream Create(const std::string& dir, const std::string& file) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    std::ofstream out(dir + "/" + file, std::ios::trunc);
    if (!out) std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), file.c_str());
    return out;
}

}  // namespace

void WriteLatencyCurve(const std::string& dir, const std::string& name, const std::string& title,
                       const Samples& samples) {
    // An empty sample set writes no file.
    if (dir.empty() || samples.Size() == 0) return;
    std::ofstream out = Create(dir, "latency-" + name + ".dat");
    out << "us \"" << title << "\"\n";
    const std::vector<std::int64_t> sorted = samples.SortedNs();
    const auto point = [&](double percent) {
        // Nearest rank, as Samples::PercentileUs.
        auto rank = static_cast<std::size_t>(percent / 100.0 * static_cast<double>(sorted.size()));
        rank = rank == 0 ? 0 : rank - 1;
        if (rank >= sorted.size()) rank = sorted.size() - 1;
        char line[64];
        std::snprintf(line, sizeof line, "%.3f %.2f\n", static_cast<double>(sorted[rank]) / 1000.0,
                      percent);
        out << line;
    };
    // Whole percents, then the tail in finer steps: enough for a smooth
    // curve, few enough to keep the plot small.
    for (int percent = 1; percent <= 99; ++percent) point(percent);
    for (const double tail : {99.5, 99.9, 99.95, 99.99, 100.0}) point(tail);
}

void WriteRate(const std::string& dir, const std::string& name, double perSecond) {
    if (dir.empty()) return;
    std::ofstream out = Create(dir, "rate-" + name + ".dat");
    char line[32];
    // The rate is written rounded to a whole number.
    std::snprintf(line, sizeof line, "%.0f\n", perSecond);
    out << line;
}

}  // namespace bench

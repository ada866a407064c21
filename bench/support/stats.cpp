/*
 * Computes summary figures over stored nanosecond samples; each query works on a copy, so reading
 * figures never reorders the stored samples.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bench {

void Samples::Append(const Samples& other) {
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
}

double Samples::PercentileUs(double fraction) const {
    if (values_.empty()) return 0.0;
    std::vector<std::int64_t> sorted(values_);
    // Nearest rank: the smallest sample with at least `fraction` at or below it.
    const double nearest = std::ceil(fraction * static_cast<double>(sorted.size())) - 1.0;
    const auto rank =
        static_cast<std::size_t>(std::clamp(nearest, 0.0, static_cast<double>(sorted.size() - 1)));
    // nth_element places only the chosen rank, without a full sort.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank),
                     sorted.end());
    return static_cast<double>(sorted[rank]) / 1000.0;
}

double Samples::MeanUs() const {
    if (values_.empty()) return 0.0;
    const double total = std::accumulate(values_.begin(), values_.end(), 0.0);
    return total / static_cast<double>(values_.size()) / 1000.0;
}

std::vector<std::int64_t> Samples::SortedNs() const {
    std::vector<std::int64_t> sorted(values_);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

}  // namespace bench

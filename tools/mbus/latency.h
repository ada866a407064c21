// Percentiles of a set of latency samples.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace mbus {

// The sample at `fraction` (0..1) of the sorted samples, nearest rank; zero
// when there are none. Sorts `samples`.
inline std::chrono::nanoseconds Percentile(std::vector<std::chrono::nanoseconds>& samples,
                                           double fraction) {
    if (samples.empty()) return std::chrono::nanoseconds::zero();
    std::sort(samples.begin(), samples.end());
    const auto rank =
        static_cast<std::size_t>(std::lround(fraction * static_cast<double>(samples.size() - 1)));
    return samples[std::min(rank, samples.size() - 1)];
}

}  // namespace mbus

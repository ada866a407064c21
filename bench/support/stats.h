// Latency samples and the figures the benchmark table shows of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

// Nanoseconds on the monotonic clock, comparable between processes.
inline std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Samples {
public:
    void Reserve(std::size_t count) { values_.reserve(count); }
    void Add(std::int64_t nanoseconds) { values_.push_back(nanoseconds); }
    void Append(const Samples& other);
    std::size_t Size() const { return values_.size(); }

    // The value below which `fraction` of the samples lie, in microseconds;
    // 0 without samples.
    double PercentileUs(double fraction) const;
    double MedianUs() const { return PercentileUs(0.5); }
    double P99Us() const { return PercentileUs(0.99); }
    double MeanUs() const;
    // The samples in nanoseconds, smallest first.
    std::vector<std::int64_t> SortedNs() const;

private:
    std::vector<std::int64_t> values_;
};

}  // namespace bench

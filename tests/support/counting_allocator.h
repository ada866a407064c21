// Counts heap allocations. Linking counting_allocator.cpp into a binary
// replaces every form of the global operator new and delete with versions
// that count each allocation before handing it to malloc, so a test can
// assert that a piece of code allocates nothing (and a benchmark can report
// allocations per call).
#pragma once

#include <cstdint>

namespace testing_support {

// Allocations made through operator new by the calling thread so far.
std::uint64_t ThreadAllocations() noexcept;

// Allocations made through operator new by every thread of the process so far.
std::uint64_t ProcessAllocations() noexcept;

// Counts the calling thread's allocations from its construction on; other
// threads (and their allocations) do not disturb the figure.
class AllocationCounter {
public:
    AllocationCounter() noexcept : start_(ThreadAllocations()) {}
    std::uint64_t Count() const noexcept { return ThreadAllocations() - start_; }

private:
    std::uint64_t start_;
};

}  // namespace testing_support

// Counts heap allocations. Linking counting_allocator.cpp into a binary
// replaces every form of the global operator new and delete with versions
// that count each allocation before handing it to malloc, so a test can
// assert that a piece of code allocates nothing (and a benchmark can report
// allocations per call), or make one chosen allocation fail.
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

// While it lives, the calling thread's allocation after the next `skipped`
// ones fails (operator new throws std::bad_alloc, the nothrow forms return
// null); only that one fails. Other threads allocate as usual.
class AllocationFailure {
public:
    explicit AllocationFailure(std::uint64_t skipped) noexcept;
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

    // Whether the failure has been handed out.
    bool Happened() const noexcept;
};

}  // namespace testing_support

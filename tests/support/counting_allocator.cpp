// Replacements of the global operator new and delete, every form of them,
// that count allocations per thread and per process. Memory comes from
// malloc and posix_memalign and goes back through free, so the sanitizers
// still see (and check) each block.
#include "counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace testing_support {

namespace {

// One counter per thread, so AllocationCounter sees only its own thread's allocations while other
// threads bump their own copies.
thread_local std::uint64_t threadAllocations = 0;
// Relaxed order is enough: only the total is read, and nothing else is published through it.
std::atomic<std::uint64_t> processAllocations{0};

// Runs before the failure check, so the allocation that is made to fail is counted too.
void Count() noexcept {
    ++threadAllocations;
    processAllocations.fetch_add(1, std::memory_order_relaxed);
}

// Allocations of this thread still to pass before one fails; negative: none fails.
thread_local std::int64_t allocationsBeforeFailure = -1;
// Set by the failing allocation and cleared only when an AllocationFailure is constructed; the
// destructor leaves it as it is.
thread_local bool failureHappened = false;

// The post-decrement makes exactly one call fail. With skipped 2, the counter goes from 2 to 1 and
// from 1 to 0 while both calls pass; the third call sees 0, drops it to -1 and fails; every later
// call sees a negative value and passes.
bool FailThisOne() noexcept {
    if (allocationsBeforeFailure < 0) return false;
    if (allocationsBeforeFailure-- > 0) return false;
    failureHappened = true;
    return true;
}

void* Allocate(std::size_t size) noexcept {
    Count();
    if (FailThisOne()) return nullptr;
    // operator new must return a distinct pointer even for zero bytes.
    return std::malloc(size == 0 ? 1 : size);
}

// posix_memalign needs an alignment that is a power of two and a multiple of sizeof(void*), so
// smaller requests are raised, e.g. 4 becomes 8 on a 64-bit target; a non-zero return yields null.
void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
    Count();
    if (FailThisOne()) return nullptr;
    std::size_t align = static_cast<std::size_t>(alignment);
    if (align < sizeof(void*)) align = sizeof(void*);
    void* block = nullptr;
    return posix_memalign(&block, align, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

// Turns a null from either allocator into std::bad_alloc for the throwing forms; the nothrow forms
// return the null directly.
void* OrThrow(void* block) {
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

std::uint64_t ThreadAllocations() noexcept { return threadAllocations; }

std::uint64_t ProcessAllocations() noexcept {
    return processAllocations.load(std::memory_order_relaxed);
}

// Arms only the constructing thread, since both variables are thread_local.
AllocationFailure::AllocationFailure(std::uint64_t skipped) noexcept {
    allocationsBeforeFailure = static_cast<std::int64_t>(skipped);
    failureHappened = false;
}

AllocationFailure::~AllocationFailure() { allocationsBeforeFailure = -1; }

bool AllocationFailure::Happened() const noexcept { return failureHappened; }

}  // namespace testing_support

using testing_support::Allocate;
using testing_support::AllocateAligned;
using testing_support::OrThrow;

void* operator new(std::size_t size) { return OrThrow(Allocate(size)); }
void* operator new[](std::size_t size) { return OrThrow(Allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return OrThrow(AllocateAligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return OrThrow(AllocateAligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}

// Every delete form goes to free, which takes blocks from both malloc and posix_memalign; the size
// and alignment arguments are not needed.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}

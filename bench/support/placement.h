// Where the two sides of a cross-process figure run. On a small virtual
// machine a wake-up across CPUs costs ten times a round trip on one CPU, so a
// figure taken unpinned jumps between the two; every cross-process figure is
// taken pinned, once with both sides on one CPU and once on two.
#pragma once

#include <optional>
#include <string_view>

namespace bench {

enum class Placement { OneCpu, TwoCpus };

// "one-cpu" or "two-cpus".
std::optional<Placement> ParsePlacement(std::string_view text);
std::string_view PlacementName(Placement placement);

// The CPUs of the two sides: the first two CPUs this process may use (the
// same one twice for OneCpu). Empty when the machine has fewer than needed.
struct CpuPair {
    int client;
    int service;
};
std::optional<CpuPair> CpusFor(Placement placement);

// Pins the calling thread to `cpu`; threads and processes it starts later
// inherit the pinning. Returns false if the kernel refused.
bool PinThisThread(int cpu);

}  // namespace bench

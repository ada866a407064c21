// Where the two sides of a cross-process figure run. On a small virtual
// machine a wake-up across CPUs costs ten times a round trip on one CPU, so a
// figure taken unpinned jumps between the two; every cross-process figure is
// taken pinned, once with both sides on one CPU and once on two, and some
// also unpinned, as the scheduler places them, marked as such.
#pragma once

#include <optional>
#include <string_view>

namespace bench {

enum class Placement { OneCpu, TwoCpus, Unpinned };

// "one-cpu", "two-cpus" or "unpinned".
std::optional<Placement> ParsePlacement(std::string_view text);
std::string_view PlacementName(Placement placement);
// The name as a table shows it: "unpinned*", whose figure moves with the
// scheduler, carries a mark that the table's footnote explains.
std::string_view PlacementLabel(Placement placement);

// A CPU number, or kAnyCpu: not pinned.
inline constexpr int kAnyCpu = -1;

// The CPUs of the two sides: the first two CPUs this process may use (the
// same one twice for OneCpu, kAnyCpu for both when Unpinned). Empty when the
// machine has fewer than needed.
struct CpuPair {
    int client;
    int service;
};
std::optional<CpuPair> CpusFor(Placement placement);

// Pins the calling thread to `cpu`; threads and processes it starts later
// inherit the pinning. kAnyCpu leaves the thread as it is. Returns false if
// the kernel refused.
bool PinThisThread(int cpu);

}  // namespace bench

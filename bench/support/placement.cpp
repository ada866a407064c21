/*
 * Maps placement names to the enum and back, and picks and applies CPU pinning: CpusFor chooses
 * the CPUs from this process's affinity mask, and PinThisThread applies one to the calling thread.
 */
#include "placement.h"

#include <sched.h>

#include <vector>

namespace bench {

namespace {

bool Pin(pid_t task, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(task, sizeof set, &set) == 0;
}

}  // namespace

std::optional<Placement> ParsePlacement(std::string_view text) {
    if (text == "one-cpu") return Placement::OneCpu;
    if (text == "two-cpus") return Placement::TwoCpus;
    if (text == "unpinned") return Placement::Unpinned;
    return std::nullopt;
}

std::string_view PlacementName(Placement placement) {
    switch (placement) {
        case Placement::OneCpu:
            return "one-cpu";
        case Placement::TwoCpus:
            return "two-cpus";
        case Placement::Unpinned:
            break;
    }
    // Reached for Unpinned and for any value outside the enum.
    return "unpinned";
}

std::string_view PlacementLabel(Placement placement) {
    return placement == Placement::Unpinned ? "unpinned*" : PlacementName(placement);
}

std::optional<CpuPair> CpusFor(Placement placement) {
    if (placement == Placement::Unpinned) return CpuPair{kAnyCpu, kAnyCpu};
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
    std::vector<int> cpus;
    // Scans from CPU 0 and stops after two allowed CPUs: with {2,5,7} allowed, TwoCpus gives 2 and
    // 5, and OneCpu gives 2 twice.
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.empty()) return std::nullopt;
    if (placement == Placement::OneCpu) return CpuPair{cpus[0], cpus[0]};
    if (cpus.size() < 2) return std::nullopt;
    return CpuPair{cpus[0], cpus[1]};
}

// kAnyCpu succeeds without calling the kernel; Pin's task 0 means the calling thread.
bool PinThisThread(int cpu) { return cpu == kAnyCpu || Pin(0, cpu); }

}  // namespace bench

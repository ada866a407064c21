/*
 * Turns the reports of peer runs into table rows and drives one table case. RunPeerCase calls the
 * caller's runOnce for each run and prints each result with PrintPeerRow as it arrives. For
 * fan-out it keeps the runs so that PrintFanOutGrowth can compare the first with the last. Rows
 * and the growth line both take their per-delivery CPU from CpuUsPerDelivery and
 * DaemonCpuUsPerDelivery, so their figures agree.
 */
#include "peer_rows.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "args.h"
#include "plot_data.h"

namespace bench {

namespace {

constexpr double kFanOutTarget = 1.5;   // daemon CPU per delivery, 64 against 1
constexpr double kDaemonOnPath = 0.05;  // us of daemon CPU per delivery

// Values at or below zero print as "-", because PeerRun fields left at 0 mean not measured.
std::string Figure(double value, const char* format) {
    if (value <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// The subscriber process and the daemon share the service CPU; under OneCpu all three land on the
// same CPU.
PeerCpus PeerCpusFor(const CpuPair& cpus) { return {cpus.client, cpus.service, cpus.service}; }

// Sums the three processes' CPU nanoseconds, converts them to microseconds and divides by
// deliveries: 3,000,000 ns over 1000 deliveries gives 3.00 us. Zero deliveries give 0 instead of a
// division by zero.
double CpuUsPerDelivery(const PeerRun& run) {
    if (run.delivered == 0) return 0;
    const auto total =
        static_cast<double>(run.publisherCpuNs + run.subscriberCpuNs + run.daemonCpuNs);
    return total / 1000.0 / static_cast<double>(run.delivered);
}

double DaemonCpuUsPerDelivery(const PeerRun& run) {
    if (run.delivered == 0) return 0;
    return static_cast<double>(run.daemonCpuNs) / 1000.0 / static_cast<double>(run.delivered);
}

void PrintPeerHeader() {
    std::printf("  %-7s %-8s %-9s %3s %9s %11s %9s %9s %9s %9s %7s\n", "case", "peer", "placement",
                "n", "offered/s", "delivered/s", "p50 us", "p99 us", "CPU/dlv", "daemon", "cs/dlv");
}

void PrintPeerRow(const std::string& mode, const std::string& peer, Placement placement, long rate,
                  const PeerRun& run) {
    std::string offered = "-";
    // Only paced runs (rate above 0) with at least two publishes over a positive span get a
    // figure; 30000 bundles whose first and last publishes lie 2.9999 s apart give 10000/s.
    if (rate > 0 && run.lastPushNs > run.firstPushNs && run.bundles > 1) {
        // n publishes span n - 1 periods.
        offered = Figure(static_cast<double>(run.bundles - 1) * 1e9 /
                             static_cast<double>(run.lastPushNs - run.firstPushNs),
                         "%.0f");
    }
    const auto span =
        static_cast<double>(std::max(run.lastReceiveNs, run.lastPushNs) - run.firstPushNs);
    const double perSecond = span > 0 ? static_cast<double>(run.delivered) * 1e9 / span : 0;
    const bool latency = rate > 0;
    const double switches = run.delivered > 0 ? static_cast<double>(run.contextSwitches) /
                                                    static_cast<double>(run.delivered)
                                              : 0;
    std::printf("  %-7s %-8s %-9s %3d %9s %11.0f %9s %9s %9.2f %9.2f %7.2f  %s\n", mode.c_str(),
                peer.c_str(), std::string(PlacementLabel(placement)).c_str(), run.subscribers,
                offered.c_str(), perSecond, latency ? Figure(run.p50Us, "%.2f").c_str() : "-",
                latency ? Figure(run.p99Us, "%.2f").c_str() : "-", CpuUsPerDelivery(run),
                DaemonCpuUsPerDelivery(run), switches,
                run.AllDelivered() ? "all delivered" : "LOST BUNDLES");
    std::fflush(stdout);
}

void PrintFanOutGrowth(const std::string& peer, Placement placement, const PeerRun& one,
                       const PeerRun& wide) {
    // The 1e-9 floor keeps a zero single-subscriber figure from dividing by zero; 2.00 us with one
    // subscriber and 2.60 us with 64 prints 1.30x.
    const double all = CpuUsPerDelivery(wide) / std::max(CpuUsPerDelivery(one), 1e-9);
    // A daemon off the data path spends next to nothing per delivery; a
    // ratio of two such figures says nothing.
    const bool onPath = DaemonCpuUsPerDelivery(one) >= kDaemonOnPath;
    const double daemon = onPath ? DaemonCpuUsPerDelivery(wide) / DaemonCpuUsPerDelivery(one) : 0;
    std::printf("  %-7s %-8s %-9s %d against 1 subscriber, CPU per delivery: all %.2fx, daemon %s",
                "fan-out", peer.c_str(), std::string(PlacementLabel(placement)).c_str(),
                wide.subscribers, all, onPath ? Figure(daemon, "%.2fx").c_str() : "-");
    // The 1.5x verdict is shown only for pinned placements, since unpinned figures move with the
    // scheduler.
    if (onPath) {
        std::printf("  %s", placement == Placement::Unpinned ? "(no target)"
                            : daemon < kFanOutTarget         ? "met (daemon < 1.5x)"
                                                             : "MISSED (daemon >= 1.5x)");
    }
    std::printf("\n");
    std::fflush(stdout);
}

std::optional<std::vector<int>> ParseSubscriberCounts(const std::string& text, long most) {
    std::vector<int> counts;
    std::istringstream items(text);
    std::string item;
    // Splits on commas. Any item that ParseNumber rejects or that exceeds `most` rejects the whole
    // list, and text with no items gives nothing.
    while (std::getline(items, item, ',')) {
        const auto count = ParseNumber(item);
        if (!count || *count > most) return std::nullopt;
        counts.push_back(static_cast<int>(*count));
    }
    if (counts.empty()) return std::nullopt;
    return counts;
}

int RunPeerCase(const PeerCase& peerCase, const PeerRunOnce& runOnce) {
    if (peerCase.mode != "fan-out") {
        const long rate = peerCase.mode == "paced" ? peerCase.rate : 0;
        const auto run = runOnce(1, peerCase.bundles, rate);
        if (!run) return 1;
        PrintPeerRow(peerCase.mode, peerCase.peer, peerCase.placement, rate, *run);
        if (peerCase.mode == "flood") {
            const auto span = static_cast<double>(std::max(run->lastReceiveNs, run->lastPushNs) -
                                                  run->firstPushNs);
            WriteRate(
                peerCase.plotDir,
                "flood-" + std::string(PlacementName(peerCase.placement)) + "-" + peerCase.peer,
                static_cast<double>(run->delivered) * 1e9 / span);
        }
        return run->AllDelivered() ? 0 : 1;
    }
    std::vector<PeerRun> runs;
    for (const int subscribers : peerCase.subscriberCounts) {
        // Splits the case's bundles among subscribers, at least one each: 200000 bundles with 64
        // subscribers publishes 3125, which is 200000 deliveries in all.
        const long bundles = std::max(1L, peerCase.bundles / subscribers);
        const auto run = runOnce(subscribers, bundles, 0);
        if (!run) return 1;
        PrintPeerRow(peerCase.mode, peerCase.peer, peerCase.placement, 0, *run);
        // A run that lost anything ends the case at once, so later counts are not run and no
        // growth line is printed.
        if (!run->AllDelivered()) return 1;
        runs.push_back(*run);
    }
    // The growth line compares the first run with the last, and only when the first had exactly
    // one subscriber, as with counts "1,64".
    if (runs.size() > 1 && runs.front().subscribers == 1) {
        PrintFanOutGrowth(peerCase.peer, peerCase.placement, runs.front(), runs.back());
    }
    return 0;
}

}  // namespace bench

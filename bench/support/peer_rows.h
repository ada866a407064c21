// The table that sets the bus beside the zero-copy peer: a publisher process
// and subscriber processes, through messagebusd or through iceoryx, each
// case in the same placements. Both benchmarks collect their children's
// reports into a PeerRun and print it with PrintPeerRow, so that their rows
// line up and are computed alike.
#pragma once

#include <cstdint>
#include <string>

#include "placement.h"

namespace bench {

// Where the processes of a peer run sit: the publisher on the client's CPU,
// the subscriber process and the daemon (messagebusd or RouDi) on the
// service's.
struct PeerCpus {
    int publisher;
    int subscriber;
    int daemon;
};
PeerCpus PeerCpusFor(const CpuPair& cpus);

// What the children of one run reported, and the daemon's CPU meanwhile.
struct PeerRun {
    long bundles = 0;     // published
    int subscribers = 1;  // each of which should get every bundle
    long delivered = 0;   // over all subscribers
    bool lost = false;    // the subscriber side saw a gap (iceoryx: missed data)
    std::int64_t firstPushNs = 0;
    std::int64_t lastPushNs = 0;
    std::int64_t lastReceiveNs = 0;
    double p50Us = 0;  // publish to receipt; 0 when not measured
    double p99Us = 0;
    std::int64_t publisherCpuNs = 0;   // from the first publish to the last
    std::int64_t subscriberCpuNs = 0;  // from "ready" to the last receipt
    std::int64_t daemonCpuNs = 0;      // from before the first publish to both reports
    // Context switches of the three processes over the same spans
    // (context_switches.h).
    std::int64_t contextSwitches = 0;

    bool AllDelivered() const { return !lost && delivered == bundles * subscribers; }
};

// The heading of the table (two lines).
void PrintPeerHeader();

// One row: `mode` (flood, paced, fan-out), `peer` (socket, shm, iceoryx),
// the placement, and `rate` (bundles per second asked for; 0: as fast as
// the peer takes them). Columns: offered/s (paced only: the publisher's own
// pace), delivered/s from the first publish to the later of the last publish
// and the last receipt, p50/p99 publish to receipt (paced only), CPU time of
// the publisher, the subscriber process and the daemon per delivery, the
// daemon's alone, their context switches per delivery, and whether every
// bundle arrived.
void PrintPeerRow(const std::string& mode, const std::string& peer, Placement placement, long rate,
                  const PeerRun& run);

// CPU per delivery of every process, and of the daemon alone, in microseconds.
double CpuUsPerDelivery(const PeerRun& run);
double DaemonCpuUsPerDelivery(const PeerRun& run);

// After the fan-out rows: how the CPU per delivery with `wide` subscribers
// compares with that with one.
void PrintFanOutGrowth(const std::string& peer, Placement placement, const PeerRun& one,
                       const PeerRun& wide);

}  // namespace bench

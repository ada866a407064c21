// The table that sets the bus beside the zero-copy peer: a publisher process
// and subscriber processes, through messagebusd or through iceoryx, each
// case in the same placements. Both benchmarks collect their children's
// reports into a PeerRun and print it with PrintPeerRow, so that their rows
// line up and are computed alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Subscriber counts as "--subscribers" takes them ("1,64"), each 1 to
// `most`; nothing for any other text.
std::optional<std::vector<int>> ParseSubscriberCounts(const std::string& text, long most);

// One case of the table for one peer: flood and paced run once with one
// subscriber (paced at `rate`), fan-out once per subscriber count with
// `bundles` split among them, followed by its growth line. Each run is
// `runOnce(subscribers, bundles, rate)`; rows are printed as they come and a
// flood's rate is written to `plotDir` as "flood-<placement>-<peer>".
// Returns 0 when every run delivered everything, else 1.
struct PeerCase {
    std::string mode;  // flood, paced or fan-out
    std::string peer;  // socket, shm, iceoryx
    Placement placement;
    long bundles;
    long rate;
    std::vector<int> subscriberCounts;
    std::string plotDir;
};
using PeerRunOnce = std::function<std::optional<PeerRun>(int subscribers, long bundles, long rate)>;
int RunPeerCase(const PeerCase& peerCase, const PeerRunOnce& runOnce);

}  // namespace bench

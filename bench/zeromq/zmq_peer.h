// ZeroMQ as a peer to compare the bus with: the same exchanges between two
// processes over ipc:// sockets in a private directory. The benchmark starts
// its own executable again with "--role NAME ARGS..." for the far side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench::zmq_peer {

inline constexpr char kRoleFlag[] = "--role";

// A private directory for the ipc:// endpoints, removed with its contents.
class IpcDir {
public:
    IpcDir();
    ~IpcDir();
    IpcDir(const IpcDir&) = delete;
    IpcDir& operator=(const IpcDir&) = delete;

    // "ipc://DIR/NAME".
    std::string Address(const std::string& name) const;

private:
    std::string path_;
};

// What the publisher sends: 40 bytes like a Push request, the first 16 the
// topic that the subscriber filters on.
inline constexpr char kTopic[] = "bench.zmq.pubsub";
// Paced: counted like Bulk, and its latency recorded without an answer.
enum class Kind : std::uint32_t { Probe, Bulk, EndOfBulk, Latency, Stop, Paced };
struct Bundle {
    char topic[16];
    Kind kind;
    std::uint32_t reserved;
    std::int64_t pushNs;    // steady clock at the send
    std::int64_t sequence;  // EndOfBulk: bundles sent since the last one
};
static_assert(sizeof(Bundle) == 40);

// What the subscriber sends back, over a PUSH socket of its own.
struct Ack {
    Kind kind;
    std::uint32_t reserved;
    std::int64_t count;     // EndOfBulk: bundles received since the last one
    std::int64_t lastNs;    // EndOfBulk: steady clock at the last of them
    std::int64_t cpuNs;     // EndOfBulk: CPU time of the subscriber since the first of them
    std::int64_t switches;  // EndOfBulk: its context switches since then
};

// rep ADDRESS: binds a REP socket and answers every request with 32 bytes.
// Prints "ready" once bound.
int RunReplier(const std::vector<std::string>& args);

// sub PUB_ADDRESS ACK_ADDRESS PLOT_DIR PLOT_NAME TITLE: subscribes to the
// publisher (no high-water mark: nothing is dropped) and answers probes,
// ends of bulk and latency bundles over ACK_ADDRESS; at Stop, prints
// "latency P50_US P99_US" of the latency and paced bundles (push to receive) and,
// unless PLOT_DIR is "-", writes their curve.
int RunSubscriber(const std::vector<std::string>& args);

}  // namespace bench::zmq_peer

// Which client process each connection of a RemoteServer belongs to. A
// process is known by its pid and its start time, so a new process that
// reuses the pid of one that just exited is a different peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "rux/host_services.h"

namespace rux::host {

struct ProcessKey {
    pid_t pid = 0;
    std::uint64_t startTime = 0;  // in clock ticks since boot; 0 if unknown

    // The process `pid` as it is now.
    static ProcessKey Of(pid_t pid);

    auto operator<=>(const ProcessKey&) const = default;
};

class PeerTable {
public:
    // Counts one more connection of `process` and returns its peer id, the
    // same for all of its connections.
    PeerId Join(const ProcessKey& process);

    // Counts one connection of `process` less. True when it was the last,
    // which retires the peer id.
    bool Leave(const ProcessKey& process);

    // Client processes and their connections counted now.
    std::size_t Processes() const;
    std::size_t Connections() const;

    // The pid of the process behind `peer`, or 0 once it has none.
    pid_t PidOf(PeerId peer) const;

private:
    struct Entry {
        PeerId id;
        std::size_t connections;
    };

    mutable std::mutex mutex_;
    std::map<ProcessKey, Entry> entries_;
    PeerId nextId_ = kSameProcess + 1;
};

}  // namespace rux::host

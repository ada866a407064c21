// Which client process each connection of a RemoteServer belongs to. A
// process is known by its pid and its start time, so a new process that
// reuses the pid of one that just exited is a different peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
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

// The client processes of a server and their peer ids. A peer is retired for
// good when its last connection closes; a process that connects again later
// becomes a new peer.
class PeerTable {
public:
    // Counts one more connection of `process` and returns its peer id, the
    // same for all of its connections while any is open.
    PeerId Join(const ProcessKey& process);

    // Counts one connection of `peer` less. True when it was the last, which
    // retires the peer id.
    bool Leave(PeerId peer);

    // Whether `peer` still has an open connection (false once retired).
    bool Alive(PeerId peer) const;

    // Client processes and their connections counted now.
    std::size_t Processes() const;
    std::size_t Connections() const;

    // The pid of the process behind `peer`, or 0 once it has none.
    pid_t PidOf(PeerId peer) const;

private:
    struct Entry {
        ProcessKey process;
        std::size_t connections = 0;
    };

    // Alive, asked for every registration and wait, takes it shared.
    mutable std::shared_mutex mutex_;
    std::map<ProcessKey, PeerId> ids_;
    std::map<PeerId, Entry> entries_;
    PeerId nextId_ = kSameProcess + 1;
};

}  // namespace rux::host

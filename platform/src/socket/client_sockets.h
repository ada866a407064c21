// Every socket through which this process calls servers of other processes,
// idle or in use by a call. A child made by fork() closes all of them before
// it returns from fork(), including those that threads of the parent were
// blocked on: a copy kept in a child would hold the parent's connection open
// after the parent is gone, and the server would never see it leave. A child
// that calls a server connects anew (the pools notice the fork by its
// generation). Sockets are close-on-exec as well.
#pragma once

#include <cstdint>
#include <mutex>

namespace rux::host::detail {

class ClientSockets {
public:
    // Guards the registry and the idle pools of the channels; fork() waits
    // for it, so no pool is caught halfway in a child.
    static std::mutex& Mutex();

    // A new AF_UNIX packet socket, registered; -1 with errno set on failure.
    static int Open();

    // Closes a socket that Open returned, unless a fork has closed it already
    // (`generation` is the one it was opened in).
    static void Close(int fd, std::uint64_t generation);

    // How many forks lie between the first process and this one.
    static std::uint64_t Generation();

    // Whether this process, or one of its forebears since the last exec,
    // was made by fork() while its parent ran several threads. Such a child
    // starts no threads of its own (fork(2) allows it only async-signal-safe
    // calls), and so calls servers over the socket only.
    static bool ForkedFromSeveralThreads();
};

}  // namespace rux::host::detail

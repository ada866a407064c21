// One thread per client process that watches the sockets of all its
// shared-memory connections for the server's hang-up.
//
// A call that sleeps on its region for a reply cannot also wait on the
// connection's socket. Instead of waking up now and then to look, it sleeps
// without a time limit, and this watcher, blocked in epoll on every such
// socket at once, wakes it when the server goes: it marks the region's
// server gone, changes the reply word and wakes whoever sleeps on it. While
// servers live it costs nothing: no timer, no wake-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "shared_memory/mapped_region.h"

namespace rux::host::shm {

// A region of a client's connection, shared by the connection and the
// watcher, which may still touch it when the server hangs up.
class WatchedRegion {
public:
    explicit WatchedRegion(std::unique_ptr<MappedRegion> mapped) : mapped_(std::move(mapped)) {}

    Region& Shared() const { return mapped_->Shared(); }

    // Set by the watcher once the server end of the socket has hung up.
    bool ServerGone() const { return serverGone_.load(std::memory_order_acquire); }

    // Marks the server gone, then changes the reply word and wakes whoever
    // sleeps on it, so that a call about to sleep sees it changed.
    void MarkServerGone();

    // Drops the mapping without unmapping it: in a child made by fork() it
    // was never mapped (MADV_DONTFORK) and its addresses may be in other use.
    void Abandon() { MappedRegion::Abandon(std::move(mapped_)); }

private:
    std::unique_ptr<MappedRegion> mapped_;
    std::atomic<bool> serverGone_{false};
};

class HangupWatcher {
public:
    // Watches `fd` (a connection socket whose calls go through `region`)
    // until Forget or its hang-up. Returns a ticket for Forget, or 0 when
    // it cannot watch (no thread or epoll set could be made): then the
    // region must not be used for calls. Takes ClientSockets::Mutex(); call
    // it without holding that.
    static std::uint64_t Watch(int fd, const std::shared_ptr<WatchedRegion>& region);

    // Stops watching before the socket is closed. Takes ClientSockets::Mutex().
    static void Forget(std::uint64_t ticket);
};

}  // namespace rux::host::shm

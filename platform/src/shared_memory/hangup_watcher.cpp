#include "shared_memory/hangup_watcher.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "shared_memory/futex.h"
#include "socket/client_sockets.h"

namespace rux::host::shm {

namespace {

using detail::ClientSockets;

// Added to the server's reply word when the server has gone, so that a
// caller about to sleep on it sees it changed.
constexpr std::uint32_t kServerGoneNudge = 0x80000000U;
constexpr int kEventBatch = 16;

struct Entry {
    int fd = -1;
    std::shared_ptr<WatchedRegion> region;
};

// Guarded by ClientSockets::Mutex(), which fork() waits for, so a child
// finds it whole. Never destroyed: connections close during exit-time
// destruction too.
struct State {
    std::uint64_t generation = 0;  // the fork generation the epoll set and thread belong to
    int epollFd = -1;
    std::uint64_t lastTicket = 0;
    std::map<std::uint64_t, Entry> entries;
};

State& TheState() {
    static State* const state = new State;
    return *state;
}

// Called with the mutex held when a server end hung up.
void MarkGone(State& state, std::uint64_t ticket) {
    const auto found = state.entries.find(ticket);
    if (found == state.entries.end()) return;  // forgotten meanwhile
    found->second.region->MarkServerGone();
    state.entries.erase(found);  // one-shot: the kernel reports it no more
}

void WatchLoop(int epollFd) {
    epoll_event events[kEventBatch];
    while (true) {
        const int count = ::epoll_wait(epollFd, events, kEventBatch, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return;  // the set cannot be waited on: nothing can be watched any more
        }
        std::lock_guard lock(ClientSockets::Mutex());
        for (int i = 0; i < count; ++i) MarkGone(TheState(), events[i].data.u64);
    }
}

// Starts the thread with every signal blocked: the application's signals
// are for its own threads.
bool StartThread(int epollFd) {
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        std::thread(&WatchLoop, epollFd).detach();
    } catch (...) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// With the mutex held, in a child made by fork(): the epoll set is the
// parent's (shared with it, so closing this copy leaves it alone), the
// thread stayed there and the regions were never mapped here.
void LeaveParentsWatch(State& state) {
    if (state.generation == ClientSockets::Generation()) return;
    if (state.epollFd >= 0) ::close(state.epollFd);
    state.epollFd = -1;
    for (auto& [ticket, entry] : state.entries) entry.region->Abandon();
    state.entries.clear();
    state.generation = ClientSockets::Generation();
}

// With the mutex held: an epoll set and a thread of this process.
bool Ready(State& state) {
    LeaveParentsWatch(state);
    if (state.epollFd >= 0) return true;
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return false;
    if (!StartThread(epollFd)) {
        ::close(epollFd);
        return false;
    }
    state.epollFd = epollFd;
    return true;
}

}  // namespace

void WatchedRegion::MarkServerGone() {
    serverGone_.store(true, std::memory_order_seq_cst);
    std::atomic<std::uint32_t>& reply = Shared().server.sequence;
    reply.fetch_add(kServerGoneNudge, std::memory_order_seq_cst);
    FutexWake(reply);
}

std::uint64_t HangupWatcher::Watch(int fd, const std::shared_ptr<WatchedRegion>& region) {
    std::lock_guard lock(ClientSockets::Mutex());
    State& state = TheState();
    if (!Ready(state)) return 0;
    const std::uint64_t ticket = ++state.lastTicket;
    try {
        state.entries.emplace(ticket, Entry{fd, region});
    } catch (...) {
        return 0;
    }
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = ticket;
    if (::epoll_ctl(state.epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        state.entries.erase(ticket);
        return 0;
    }
    return ticket;
}

void HangupWatcher::Forget(std::uint64_t ticket) {
    if (ticket == 0) return;
    std::lock_guard lock(ClientSockets::Mutex());
    State& state = TheState();
    LeaveParentsWatch(state);
    const auto found = state.entries.find(ticket);
    if (found == state.entries.end()) return;
    ::epoll_ctl(state.epollFd, EPOLL_CTL_DEL, found->second.fd, nullptr);
    state.entries.erase(found);
}

}  // namespace rux::host::shm

#include "socket/client_sockets.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "socket/socket_calls.h"

namespace rux::host::detail {

namespace {

// Never destroyed: calls may run during exit-time destruction.
struct Registry {
    std::mutex mutex;
    std::vector<int> sockets;  // guarded by mutex
    std::atomic<std::uint64_t> generation{0};
    int threadsAtFork = 1;                    // written before fork(), read in the child
    std::atomic<bool> childOfThreads{false};  // this process was forked from several threads
};

// Threads of this process, from /proc/self/status; 1 when it cannot tell.
int CountThreads() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char text[4096];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return 1;
    text[length] = '\0';
    const char* field = std::strstr(text, "\nThreads:");
    if (field == nullptr) return 1;
    const long threads = std::strtol(field + std::strlen("\nThreads:"), nullptr, 10);
    return threads > 0 ? static_cast<int>(threads) : 1;
}

Registry& TheRegistry() {
    static Registry* const registry = new Registry;
    return *registry;
}

void BeforeFork() {
    TheRegistry().mutex.lock();
    TheRegistry().threadsAtFork = CountThreads();
}

void InParentAfterFork() { TheRegistry().mutex.unlock(); }

// Runs in the child's only thread, which holds the mutex since BeforeFork.
void InChildAfterFork() {
    Registry& registry = TheRegistry();
    for (const int fd : registry.sockets) socketCalls.close(fd);
    registry.sockets.clear();
    registry.generation.fetch_add(1, std::memory_order_relaxed);
    if (registry.threadsAtFork > 1) registry.childOfThreads.store(true, std::memory_order_relaxed);
    registry.mutex.unlock();
}

[[maybe_unused]] const int forkHandlersInstalled = [] {
    TheRegistry();
    return ::pthread_atfork(&BeforeFork, &InParentAfterFork, &InChildAfterFork);
}();

}  // namespace

std::mutex& ClientSockets::Mutex() { return TheRegistry().mutex; }

int ClientSockets::Open() {
    Registry& registry = TheRegistry();
    // Created and registered under the lock, so no fork can come in between
    // and leave an unregistered copy in the child.
    std::lock_guard lock(registry.mutex);
    const int fd = socketCalls.socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    try {
        registry.sockets.push_back(fd);
    } catch (...) {
        socketCalls.close(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

void ClientSockets::Close(int fd, std::uint64_t generation) {
    Registry& registry = TheRegistry();
    // Closed under the lock: a fork in between would otherwise close the
    // number again in the child, where it may name another file by then.
    std::lock_guard lock(registry.mutex);
    if (generation != registry.generation.load(std::memory_order_relaxed)) return;
    const auto found = std::find(registry.sockets.begin(), registry.sockets.end(), fd);
    if (found != registry.sockets.end()) registry.sockets.erase(found);
    socketCalls.close(fd);
}

bool ClientSockets::ForkedFromSeveralThreads() {
    return TheRegistry().childOfThreads.load(std::memory_order_relaxed);
}

std::uint64_t ClientSockets::Generation() {
    return TheRegistry().generation.load(std::memory_order_relaxed);
}

}  // namespace rux::host::detail

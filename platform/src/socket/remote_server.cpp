// A server offered to other processes: names, sockets, the supervisor thread
// that accepts and watches connections, and the orderly stop.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <rux/ipc.h>

#include "shared/platform_log.h"
#include "shared/registry.h"
#include "shared/runtime_dir.h"
#include "socket/remote_server_impl.h"

namespace rux::host {

namespace {

using logger::LogLevel;

constexpr int kEventBatch = 32;
// Descriptors kept free beyond the last connection served: the server itself
// needs a few (reading a client's start time, logging), and so may the
// libraries under it.
constexpr std::uint64_t kDescriptorHeadroom = 4;
// After the process ran out of descriptors, accepting again at once would
// only spin on the pending connection.
constexpr auto kResourcePause = std::chrono::milliseconds(50);
// How often a connection thread that should end but has not is nudged again.
constexpr int kNudgeAgainMs = 10;

std::uint64_t DescriptorLimit() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Whether a server listens on the socket at `address` (a refused or missing
// socket is a leftover of a server that has gone).
bool SomeoneListens(const SocketAddress& address) {
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const int rc =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address.address), address.length);
    const bool listening = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(probe);
    return listening;
}

void BindListener(RemoteServer::Impl::Listener& listener, bool nameIsOurs, bool openToOthers) {
    SocketAddress address;
    if (!MakeSocketAddress(listener.path, address)) {
        ThrowErrno(ENAMETOOLONG, "socket path too long: " + listener.path);
    }
    listener.fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener.fd < 0) ThrowErrno(errno, "cannot create a socket");
    const auto* raw = reinterpret_cast<const sockaddr*>(&address.address);
    if (::bind(listener.fd, raw, address.length) != 0) {
        if (errno != EADDRINUSE) ThrowErrno(errno, "cannot bind " + listener.path);
        if (!nameIsOurs && SomeoneListens(address)) {
            throw std::invalid_argument("connection name already in use: " + listener.path);
        }
        ::unlink(listener.path.c_str());
        if (::bind(listener.fd, raw, address.length) != 0) {
            ThrowErrno(errno, "cannot bind " + listener.path);
        }
    }
    struct stat status {};
    if (::chmod(listener.path.c_str(), openToOthers ? 0666 : 0600) != 0 ||
        ::lstat(listener.path.c_str(), &status) != 0) {
        ThrowErrno(errno, "cannot set the mode of " + listener.path);
    }
    listener.device = status.st_dev;
    listener.inode = status.st_ino;
    if (::listen(listener.fd, SOMAXCONN) != 0)
        ThrowErrno(errno, "cannot listen on " + listener.path);
}

void Unbind(RemoteServer::Impl::Listener& listener) {
    struct stat status {};
    // Remove the socket file only while it is still ours.
    if (listener.inode != 0 && ::lstat(listener.path.c_str(), &status) == 0 &&
        status.st_dev == listener.device && status.st_ino == listener.inode) {
        ::unlink(listener.path.c_str());
    }
    if (listener.fd >= 0) ::close(listener.fd);
    listener.fd = -1;
}

void AddToEpoll(int epollFd, int fd, std::uint32_t events, RemoteServer::Impl::Watch* watch) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watch;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0)
        ThrowErrno(errno, "cannot watch a socket");
}

}  // namespace

RemoteServer::Impl::Impl(std::vector<std::string> connectionNames_, std::string serverName_,
                         std::vector<EndpointDescription> endpoints_, RemoteServerOptions options_)
    : connectionNames(std::move(connectionNames_)),
      serverName(std::move(serverName_)),
      endpoints(std::move(endpoints_)),
      options(std::move(options_)),
      owner(::geteuid()) {}

RemoteServer::Impl::~Impl() { Stop(); }

void RemoteServer::Impl::Start() {
    const std::string dir = options.runtimeDir.empty() ? RuntimeDirectory() : options.runtimeDir;
    PrepareRuntimeDirectory(dir);

    // The server name first: once it is claimed, the server socket is ours to replace.
    serviceList = std::make_unique<ServiceList>(dir, serverName);
    std::vector<std::pair<std::string, bool>> sockets{
        {EntryPath(dir, EntryKind::ServerSocket, serverName), true}};
    for (const auto& name : connectionNames) {
        sockets.emplace_back(EntryPath(dir, EntryKind::ConnectionSocket, name), false);
    }
    for (const auto& [path, nameIsOurs] : sockets) {
        auto listener = std::make_unique<Listener>();
        listener->kind = Watch::Kind::Listener;
        listener->path = path;
        listeners.push_back(std::move(listener));
        BindListener(*listeners.back(), nameIsOurs, options.allowOtherUsers);
    }

    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) ThrowErrno(errno, "cannot create an epoll set");
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) ThrowErrno(errno, "cannot create an eventfd");
    AddToEpoll(epollFd, wakeFd, EPOLLIN, &wakeWatch);
    if (!HoldReserve()) ThrowErrno(errno, "cannot open /dev/null");
    for (auto& listener : listeners) AddToEpoll(epollFd, listener->fd, EPOLLIN, listener.get());

    // Listed only now that every socket accepts connections.
    serviceList->Publish(endpoints);
    supervisor = std::thread(&Impl::Supervise, this);
}

void RemoteServer::Impl::Stop() {
    std::lock_guard guard(stopMutex);
    if (stopped) return;
    stopped = true;
    stopping.store(true, std::memory_order_release);
    if (supervisor.joinable()) {
        Wake();
        supervisor.join();
    }
    for (auto& listener : listeners) Unbind(*listener);
    listeners.clear();
    serviceList.reset();

    // Closing the sockets ends every idle connection thread; every client
    // process is gone from this server, and the handler of its departure may
    // release waits that still hold connection threads.
    for (auto& connection : connections) ::shutdown(connection->fd, SHUT_RDWR);
    for (auto& connection : connections) LeaveOnce(*connection);
    for (auto& connection : connections) {
        // A thread on a region may have missed a nudge (see Nudge); one
        // blocked in a handler ends once the handler of its client's
        // departure has released it.
        while (!connection->done.load(std::memory_order_acquire)) {
            Nudge(*connection);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (connection->thread.joinable()) connection->thread.join();
        ::close(connection->fd);
    }
    connections.clear();
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    ReleaseReserve();
    epollFd = wakeFd = -1;
}

void RemoteServer::Impl::Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
}

void RemoteServer::Impl::Supervise() {
    epoll_event events[kEventBatch];
    while (true) {
        const int timeout = NudgeLeavers() ? kNudgeAgainMs : -1;
        const int count = ::epoll_wait(epollFd, events, kEventBatch, timeout);
        if (count < 0) {
            if (errno == EINTR) continue;
            RUX_PLATFORM_LOG(LogLevel::Error, "{}: epoll_wait failed with errno {}", serverName,
                             errno);
            return;
        }
        bool reap = false;
        for (int i = 0; i < count; ++i) {
            auto* watch = static_cast<Watch*>(events[i].data.ptr);
            switch (watch->kind) {
                case Watch::Kind::Wake: {
                    std::uint64_t counter = 0;
                    [[maybe_unused]] const ssize_t ignored =
                        ::read(wakeFd, &counter, sizeof counter);
                    if (stopping.load(std::memory_order_acquire)) return;
                    reap = true;
                    break;
                }
                case Watch::Kind::Listener:
                    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): kind checked
                    AcceptAll(*static_cast<Listener*>(watch));
                    break;
                case Watch::Kind::Connection:
                    // The client closed its end (it may have exited while a
                    // handler still waits on its behalf).
                    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): kind checked
                    LeaveOnce(*static_cast<Connection*>(watch));
                    break;
            }
        }
        if (reap) Reap();
    }
}

void RemoteServer::Impl::AcceptAll(Listener& listener) {
    while (true) {
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // accept() takes the lowest free number: every one below is in
            // use, so a number this high leaves fewer than the headroom free.
            const std::uint64_t limit = DescriptorLimit();
            if (static_cast<std::uint64_t>(fd) + kDescriptorHeadroom >= limit) {
                Refuse(fd, wire::RefusalReason::OutOfDescriptors, limit);
            } else {
                Admit(fd);
            }
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN) return;
        if ((error == EMFILE || error == ENFILE) && reserveFds[0] >= 0) {
            // Out of descriptors: the reserve makes room to accept the
            // connection and refuse it, instead of leaving its client waiting
            // in the backlog for an answer that never comes.
            ReleaseReserve();
            const int refused = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            const int acceptError = errno;
            if (refused >= 0) {
                Refuse(refused, wire::RefusalReason::OutOfDescriptors, DescriptorLimit());
            }
            HoldReserve();
            if (refused >= 0) continue;
            if (acceptError == EAGAIN) return;  // none was waiting after all
        }
        RUX_PLATFORM_LOG(LogLevel::Error, "{}: cannot accept a connection (errno {})", serverName,
                         error);
        HoldReserve();
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            std::this_thread::sleep_for(kResourcePause);
        }
        return;
    }
}

void RemoteServer::Impl::Admit(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        ::close(fd);
        return;
    }
    // The kernel vouches for these credentials; nothing the peer sends can change them.
    if (credentials.uid != owner && !options.allowOtherUsers) {
        RUX_PLATFORM_LOG(LogLevel::Warning, "{}: refused process {} of user {}", serverName,
                         static_cast<long>(credentials.pid),
                         static_cast<unsigned long>(credentials.uid));
        ::close(fd);
        return;
    }
    if (connections.size() >= options.maxConnections) {
        Refuse(fd, wire::RefusalReason::ConnectionCap, options.maxConnections);
        return;
    }
    PeerId joined = kSameProcess;
    try {
        auto created = std::make_unique<Connection>();
        created->kind = Watch::Kind::Connection;
        created->fd = fd;
        created->process = ProcessKey::Of(credentials.pid);
        created->peer = joined = peers.Join(created->process);
        connections.push_back(std::move(created));
    } catch (const std::exception&) {
        if (joined != kSameProcess && peers.Leave(joined)) PeerGone(joined);
        Refuse(fd, wire::RefusalReason::NoResources, 0);
        return;
    }
    Connection& connection = *connections.back();
    try {
        // One-shot: after the hang-up has been seen once, it needs no more events.
        AddToEpoll(epollFd, fd, EPOLLRDHUP | EPOLLONESHOT, &connection);
        connection.thread = std::thread(&Impl::Serve, this, std::ref(connection));
    } catch (const std::exception& error) {
        RUX_PLATFORM_LOG(LogLevel::Error, "{}: cannot serve a connection: {}", serverName,
                         error.what());
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        LeaveOnce(connection);
        Refuse(fd, wire::RefusalReason::NoResources, 0);
        connections.pop_back();
    }
}

bool RemoteServer::Impl::HoldReserve() {
    for (int& fd : reserveFds) {
        if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    return reserveFds[0] >= 0 && reserveFds[1] >= 0;
}

void RemoteServer::Impl::ReleaseReserve() {
    for (int& fd : reserveFds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void RemoteServer::Impl::Refuse(int fd, wire::RefusalReason reason, std::uint64_t limit) const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) credentials.pid = 0;
    const wire::Refusal refusal{{wire::kFrameMagic, wire::kRefusedResult}, reason, 0, limit};
    // Never blocks: a fresh connection has room for one packet.
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, &refusal, sizeof refusal, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);  // first: the log line may need a descriptor
    RUX_PLATFORM_LOG(LogLevel::Warning, "{}: refused a connection of process {}: {} (limit {})",
                     serverName, static_cast<long>(credentials.pid), wire::RefusalText(reason),
                     limit);
}

void RemoteServer::Impl::Reap() {
    for (auto it = connections.begin(); it != connections.end();) {
        Connection& connection = **it;
        if (!connection.done.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, connection.fd, nullptr);
        connection.thread.join();
        ::close(connection.fd);
        it = connections.erase(it);
    }
}

bool RemoteServer::Impl::NudgeLeavers() {
    bool any = false;
    for (auto& connection : connections) {
        if (!connection->left.load(std::memory_order_acquire) ||
            connection->done.load(std::memory_order_acquire)) {
            continue;
        }
        Nudge(*connection);
        any = any || connection->sharedRegion.load(std::memory_order_acquire) != nullptr;
    }
    return any;
}

void RemoteServer::Impl::LeaveOnce(Connection& connection) {
    if (connection.left.exchange(true, std::memory_order_acq_rel)) return;
    Nudge(connection);
    if (peers.Leave(connection.peer)) PeerGone(connection.peer);
}

void RemoteServer::Impl::PeerGone(PeerId peer) {
    if (!options.onPeerGone) return;
    try {
        options.onPeerGone(peer);
    } catch (...) {
        RUX_PLATFORM_LOG(LogLevel::Error, "{}: the handler of a departed peer failed", serverName);
    }
}

RemoteServer::RemoteServer(std::vector<std::string> connectionNames, std::string serverName,
                           std::vector<EndpointDescription> endpoints,
                           RemoteServerOptions options) {
    ValidateServerDescription(connectionNames, serverName, endpoints);
    impl_ = std::make_unique<Impl>(std::move(connectionNames), std::move(serverName),
                                   std::move(endpoints), std::move(options));
    impl_->Start();
}

RemoteServer::~RemoteServer() {
    if (impl_) impl_->Stop();
}

void RemoteServer::Stop() { impl_->Stop(); }

bool RemoteServer::PeerAlive(PeerId peer) const { return impl_->peers.Alive(peer); }

RemoteServer::ClientCount RemoteServer::Clients() const {
    return ClientCount{impl_->peers.Connections(), impl_->peers.Processes()};
}

std::int64_t RemoteServer::ClientPid(PeerId peer) const { return impl_->peers.PidOf(peer); }

}  // namespace rux::host

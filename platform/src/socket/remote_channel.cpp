/*
 * Keeps a pool of AF_UNIX packet connections to one server and carries each call on a connection
 * of its own. Exchange checks the two message headers and takes a connection through Acquire,
 * which reuses an idle one or connects a new one. On a connection's first call, Agree offers
 * shared memory; the call then goes through RegionExchange or SocketExchange. The connection
 * returns to the pool only if the exchange kept it. The idle pool and its fork generation are
 * guarded by ClientSockets::Mutex(). Failures pass through Fail, FailOrRefused and Refused, which
 * close the socket; a peer-gone error sets gone_, and from then on every call fails early.
 */
#include "socket/remote_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/platform_log.h"
#include "shared/transport_errors.h"
#include "shared_memory/client_call.h"
#include "socket/client_sockets.h"
#include "socket/socket_calls.h"
#include "socket/wire_frame.h"

namespace rux::host {

namespace {

using detail::ClientSockets;
using detail::socketCalls;
namespace result = ipc_result;

// Only a reserve hint for idle_; Release's push_back grows the pool past it when more threads call
// at once.
constexpr std::size_t kInitialPoolCapacity = 16;

// Reads a refusal the server left on a connection it would not serve, which
// may wait behind the error that reported the closed connection.
bool TakeRefusal(int fd, wire::Refusal& refusal) {
    // Each try is a non-blocking read. An error other than EAGAIN, such as the pending connection
    // reset being reported, leads to another read, so a refusal queued behind that error can still
    // be reached.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        iovec in{&refusal, sizeof refusal};
        msghdr message{};
        message.msg_iov = &in;
        message.msg_iovlen = 1;
        const ssize_t received = socketCalls.recvmsg(fd, &message, MSG_DONTWAIT);
        // Only a packet of exactly the refusal's size counts, and it must carry the frame magic
        // and the refused result.
        if (received == static_cast<ssize_t>(sizeof refusal)) {
            return refusal.prefix.magic == wire::kFrameMagic &&
                   refusal.prefix.result == wire::kRefusedResult;
        }
        // A packet of another size, end of stream (0) or an empty queue ends the search; only the
        // other errors earn another try.
        if (received >= 0 || errno == EAGAIN) return false;
    }
    return false;
}

// The descriptor a reply carried, if any; any beyond the first are closed.
int TakePassedDescriptor(msghdr& message) {
    // Stays -1 when no SCM_RIGHTS data came; with three descriptors attached, the first is kept
    // and the other two are closed so they do not leak.
    int taken = -1;
    for (cmsghdr* attached = CMSG_FIRSTHDR(&message); attached != nullptr;
         attached = CMSG_NXTHDR(&message, attached)) {
        if (attached->cmsg_level != SOL_SOCKET || attached->cmsg_type != SCM_RIGHTS) continue;
        // Payload bytes after the header, divided by the size of an int: one descriptor gives
        // CMSG_LEN(sizeof(int)) - CMSG_LEN(0) = sizeof(int), so count is 1.
        const std::size_t count = (attached->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            // Copied out with memcpy because CMSG_DATA need not be aligned for an int.
            std::memcpy(&fd, CMSG_DATA(attached) + i * sizeof(int), sizeof fd);
            if (taken < 0) {
                taken = fd;
            } else {
                ::close(fd);
            }
        }
    }
    return taken;
}

}  // namespace

// The fork generation at construction; DropStaleIdle compares it later to tell whether the idle
// sockets belong to this process.
RemoteChannel::RemoteChannel(const SocketAddress& address)
    : address_(address), generation_(ClientSockets::Generation()) {
    idle_.reserve(kInitialPoolCapacity);
}

RemoteChannel::~RemoteChannel() {
    std::vector<Connection> idle;
    {
        // The pool is swapped out under the lock and closed after the lock is released, because
        // ClientSockets::Close takes the same non-recursive mutex.
        std::lock_guard lock(ClientSockets::Mutex());
        // Drops stale entries first, so numbers a fork already closed are not closed again here.
        DropStaleIdle();
        idle.swap(idle_);
    }
    for (auto& connection : idle) Close(connection);
}

// In a child made by fork() the idle sockets were closed at the fork; their
// numbers may name other files by now. Their regions were never mapped in
// the child (MADV_DONTFORK), so they are dropped without unmapping.
void RemoteChannel::DropStaleIdle() const {
    const std::uint64_t generation = ClientSockets::Generation();
    if (generation_ == generation) return;
    for (auto& connection : idle_) {
        if (connection.region) connection.region->Abandon();
    }
    idle_.clear();
    generation_ = generation;
}

// Connects one socket and parks it in the pool without agreeing a transport, so an unreachable
// server shows up at ConnectRemote; the shared memory offer waits for the first Exchange.
std::int32_t RemoteChannel::Open() {
    std::int32_t failure = 0;
    Connection connection;
    connection.fd = Connect(failure);
    if (connection.fd < 0) return failure;
    Release(std::move(connection));
    return 0;
}

std::int32_t RemoteChannel::Call(const void* request, void* response) {
    return Exchange(request, response);
}

// Every Lookup failure, an unknown endpoint included, becomes RUX_INVALID_RIID.
std::uint16_t RemoteChannel::Riid(std::string_view endpointName) const {
    std::uint16_t riid = RUX_INVALID_RIID;
    return Lookup(endpointName, riid) == 0 ? riid : RUX_INVALID_RIID;
}

std::int32_t RemoteChannel::Lookup(std::string_view endpointName, std::uint16_t& riid) const {
    if (!IsValidName(endpointName)) return result::kInvalidMessage;
    struct {
        NkMessageHeader header;
        char name[256];
    } request{};
    static_assert(sizeof request.name > 255);
    std::memcpy(request.name, endpointName.data(), endpointName.size());
    request.header.riid = wire::kTransportRiid;
    request.header.method = wire::kLookupEndpoint;
    // Header plus the name plus its terminating zero, which request{} supplies: for "log" the size
    // is NK_HEADER_SIZE + 4.
    request.header.size = static_cast<std::int32_t>(NK_HEADER_SIZE + endpointName.size() + 1);

    struct {
        NkMessageHeader header;
        std::uint16_t riid;
        std::uint8_t padding[6];
    } response{};
    response.header.riid = wire::kTransportRiid;
    response.header.method = wire::kLookupEndpoint;
    // The response size is the capacity announced to the server: the header, the riid and six
    // bytes of padding.
    response.header.size = static_cast<std::int32_t>(sizeof response);

    const std::int32_t outcome = Exchange(&request, &response);
    if (outcome != 0) return outcome;
    if (response.header.size < 0 || response.riid == RUX_INVALID_RIID) return result::kBadMessage;
    riid = response.riid;
    return 0;
}

std::int32_t RemoteChannel::Exchange(const void* request, void* response) const {
    if (request == nullptr || response == nullptr) return result::kInvalidMessage;
    NkMessageHeader requestHeader;
    NkMessageHeader responseHeader;
    // Headers are read with memcpy because the caller's buffers need not be aligned for
    // NkMessageHeader.
    std::memcpy(&requestHeader, request, sizeof requestHeader);
    std::memcpy(&responseHeader, response, sizeof responseHeader);
    // The request must hold at least a header, and the response capacity must be at least
    // wire::kMinCapacity; both are capped at kMaxMessageSize before any socket is touched.
    if (requestHeader.size < static_cast<std::int32_t>(NK_HEADER_SIZE) ||
        static_cast<std::size_t>(requestHeader.size) > kMaxMessageSize ||
        responseHeader.size < static_cast<std::int32_t>(wire::kMinCapacity) ||
        static_cast<std::size_t>(responseHeader.size) > kMaxMessageSize) {
        return result::kInvalidMessage;
    }
    // A peer-gone error seen on any connection of this channel makes later calls fail here at
    // once.
    if (gone_.load(std::memory_order_acquire)) return result::kNotConnected;

    Connection connection;
    std::int32_t failure = 0;
    // On failure no socket is left open, and `failure` holds the transport result.
    if (!Acquire(connection, failure)) return failure;
    if (!connection.agreed) {
        failure = Agree(connection);
        if (failure != 0) return failure;
    }

    const auto requestSize = static_cast<std::size_t>(requestHeader.size);
    const auto capacity = static_cast<std::size_t>(responseHeader.size);
    // When false, the exchange has already closed the socket, so the connection is dropped instead
    // of pooled.
    bool kept = false;
    const std::int32_t outcome =
        connection.region
            ? RegionExchange(connection, request, requestSize, response, capacity, kept)
            : SocketExchange(connection.fd, request, requestSize, response, capacity, kept,
                             nullptr);
    if (kept) Release(std::move(connection));
    return outcome;
}

std::int32_t RemoteChannel::Agree(Connection& connection) const {
    // Set before anything else, so this connection, or the one that replaces it below, never makes
    // the offer again.
    connection.agreed = true;
    // Shared memory needs the hang-up watcher's thread, which a child forked
    // from several threads does not start.
    if (ClientIpcTransport() != IpcTransport::Auto || ClientSockets::ForkedFromSeveralThreads()) {
        return 0;
    }

    struct {
        NkMessageHeader header;
        shm::OfferBody body;
    } offer{}, answer{};
    offer.header.riid = answer.header.riid = wire::kTransportRiid;
    offer.header.method = answer.header.method = shm::kOfferSharedMemory;
    offer.header.size = answer.header.size = static_cast<std::int32_t>(sizeof offer);
    offer.body.version = shm::kRegionVersion;

    bool kept = false;
    // Receives the descriptor the server attaches to its answer, if any; it is closed below in
    // every case once Map has been handed it.
    int memfd = -1;
    const std::int32_t outcome =
        SocketExchange(connection.fd, &offer, sizeof offer, &answer, sizeof answer, kept, &memfd);
    if (!kept) return outcome;
    // The server declines an offer with the invalid-message result; the connection then stays on
    // the socket.
    if (outcome == result::kInvalidMessage) return 0;  // declined: calls go over the socket
    // Mapped only when the answer succeeded, carried a descriptor and speaks the same region
    // version.
    if (outcome == 0 && memfd >= 0 && answer.body.version == shm::kRegionVersion) {
        Watch(connection, shm::MappedRegion::Map(memfd));
    }
    if (memfd >= 0) ::close(memfd);
    if (connection.region) return 0;

    // The server now waits on a region this process cannot use: this
    // connection goes, and a new one settles for the socket.
    RUX_PLATFORM_LOG(logger::LogLevel::Warning,
                     "the server at {} offered shared memory that cannot be used (result {}); "
                     "calling it over the socket",
                     address_.address.sun_path, outcome);
    // agreed is already true and region is still null, so the fresh socket carries its calls as
    // packets without another offer.
    Close(connection.fd);
    std::int32_t failure = 0;
    connection.fd = Connect(failure);
    return connection.fd < 0 ? failure : 0;
}

// A region is used only once the watcher looks after it: a call sleeping on
// it relies on the watcher to wake it if the server goes.
void RemoteChannel::Watch(Connection& connection, std::unique_ptr<shm::MappedRegion> mapped) const {
    // A failed map gives null; the region stays empty, and Agree reconnects.
    if (!mapped) return;
    std::shared_ptr<shm::WatchedRegion> region;
    try {
        region = std::make_shared<shm::WatchedRegion>(std::move(mapped));
    } catch (...) {
        return;
    }
    // Only a nonzero ticket makes the region this connection's; with 0 the connection stays
    // without a region.
    connection.watchTicket = shm::HangupWatcher::Watch(connection.fd, region);
    if (connection.watchTicket != 0) connection.region = std::move(region);
}

std::int32_t RemoteChannel::RegionExchange(Connection& connection, const void* request,
                                           std::size_t requestSize, void* response,
                                           std::size_t capacity, bool& kept) const {
    const auto outcome =
        shm::CallThroughRegion(*connection.region, connection.sequence, connection.replySpin,
                               request, requestSize, response, capacity);
    // Only a reply keeps the connection. On PeerGone the watcher entry is forgotten before Fail
    // closes the socket; OutOfStep goes on to close the whole connection.
    kept = outcome.status == shm::CallOutcome::Status::Replied;
    switch (outcome.status) {
        case shm::CallOutcome::Status::Replied:
            return outcome.result;
        case shm::CallOutcome::Status::PeerGone:
            shm::HangupWatcher::Forget(connection.watchTicket);
            return Fail(connection.fd, ECONNRESET);
        case shm::CallOutcome::Status::OutOfStep:
            break;
    }
    Close(connection);  // out of step with the server; not reused
    return result::kBadMessage;
}

std::int32_t RemoteChannel::SocketExchange(int fd, const void* request, std::size_t requestSize,
                                           void* response, std::size_t capacity, bool& kept,
                                           int* passedFd) const {
    kept = false;
    if (passedFd != nullptr) *passedFd = -1;
    NkMessageHeader responseHeader;
    std::memcpy(&responseHeader, response, sizeof responseHeader);

    // The prefix tells the server the response capacity; the request follows as a second iovec, so
    // both leave in one packet without a copy.
    wire::RequestPrefix prefix{wire::kFrameMagic, static_cast<std::uint32_t>(capacity)};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): sendmsg only reads it
    iovec out[2] = {{&prefix, sizeof prefix}, {const_cast<void*>(request), requestSize}};
    msghdr outMessage{};
    outMessage.msg_iov = out;
    outMessage.msg_iovlen = 2;
    ssize_t sent = 0;
    // A send interrupted by a signal is retried; MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    do {
        sent = socketCalls.sendmsg(fd, &outMessage, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return FailOrRefused(fd, errno);
    if (static_cast<std::size_t>(sent) != sizeof prefix + requestSize) {
        Close(fd);  // a packet socket never sends part of a packet
        return result::kIoError;
    }

    // The reply lands directly in the caller's buffer, never past its capacity;
    // a longer packet is cut by the kernel and reported with MSG_TRUNC. A
    // refusal lands there too, and the buffer's header is put back after it.
    wire::ReplyPrefix reply{};
    iovec in[2] = {{&reply, sizeof reply}, {response, capacity}};
    msghdr inMessage{};
    inMessage.msg_iov = in;
    inMessage.msg_iovlen = 2;
    // Room for one descriptor, given to recvmsg only when the caller wants one.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passedFd != nullptr) {
        inMessage.msg_control = control;
        inMessage.msg_controllen = sizeof control;
    }
    ssize_t received = 0;
    do {
        // MSG_CMSG_CLOEXEC makes a passed descriptor close-on-exec as it arrives, like the sockets
        // themselves.
        received = socketCalls.recvmsg(fd, &inMessage, passedFd != nullptr ? MSG_CMSG_CLOEXEC : 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return FailOrRefused(fd, errno);
    // Taken before the end-of-stream check, so a descriptor that did arrive is handed to the
    // caller to close.
    if (passedFd != nullptr) *passedFd = TakePassedDescriptor(inMessage);
    if (received == 0) return Fail(fd, ECONNRESET);

    const auto length = static_cast<std::size_t>(received);
    if (length == sizeof(wire::Refusal) && reply.magic == wire::kFrameMagic &&
        reply.result == wire::kRefusedResult) {
        wire::Refusal refusal{reply, {}, 0, 0};
        // The rest of the refusal was written into the caller's buffer just after the prefix; it
        // is copied out, and the buffer's original header is put back.
        std::memcpy(&refusal.reason, response, sizeof refusal - sizeof reply);
        std::memcpy(response, &responseHeader, sizeof responseHeader);
        return Refused(fd, refusal);
    }
    // A success needs the prefix plus at least a full header; a failure is the prefix alone with a
    // negative result. A result of -2 with length sizeof reply passes, while a result of 5 does
    // not.
    const bool wellFormed = (inMessage.msg_flags & MSG_TRUNC) == 0 && length >= sizeof reply &&
                            reply.magic == wire::kFrameMagic &&
                            (reply.result == 0 ? length >= sizeof reply + NK_HEADER_SIZE
                                               : reply.result < 0 && length == sizeof reply);
    if (!wellFormed) {
        // The socket is out of step with the server; it is not reused.
        Close(fd);
        return result::kBadMessage;
    }
    kept = true;
    return reply.result;
}

bool RemoteChannel::Acquire(Connection& connection, std::int32_t& failure) const {
    {
        std::lock_guard lock(ClientSockets::Mutex());
        DropStaleIdle();
        // Takes the most recently released connection.
        if (!idle_.empty()) {
            connection = std::move(idle_.back());
            idle_.pop_back();
            return true;
        }
    }
    // Connects outside the lock, both because ClientSockets::Open takes the same mutex and so a
    // slow connect holds up no other thread or fork.
    connection.fd = Connect(failure);
    return connection.fd >= 0;
}

int RemoteChannel::Connect(std::int32_t& failure) const {
    const int fd = ClientSockets::Open();
    if (fd < 0) {
        failure = result::FromErrno(errno);
        return -1;
    }
    int rc = 0;
    do {
        rc = socketCalls.connect(fd, reinterpret_cast<const sockaddr*>(&address_.address),
                                 address_.length);
    } while (rc != 0 && errno == EINTR);
    // EISCONN after a retried connect means the interrupted attempt finished in the meantime.
    if (rc != 0 && errno != EISCONN) {
        failure = Fail(fd, errno);
        return -1;
    }
    return fd;
}

void RemoteChannel::Release(Connection&& connection) const {
    {
        std::lock_guard lock(ClientSockets::Mutex());
        DropStaleIdle();
        try {
            // If the push throws, the connection is closed after the lock is released, because
            // Close takes the mutex again.
            idle_.push_back(std::move(connection));
            return;
        } catch (...) {
        }
    }
    Close(connection);  // the pool cannot grow: one connection fewer
}

// Passes the current generation. If a fork falls between reading it and taking the lock, the child
// skips a number the fork has already closed.
void RemoteChannel::Close(int fd) const { ClientSockets::Close(fd, ClientSockets::Generation()); }

void RemoteChannel::Close(Connection& connection) const {
    // The watcher forgets the entry before the socket closes and its number can be reused.
    shm::HangupWatcher::Forget(connection.watchTicket);
    connection.watchTicket = 0;
    Close(connection.fd);
}

std::int32_t RemoteChannel::FailOrRefused(int fd, int error) const {
    wire::Refusal refusal{};
    // Only a peer-gone error may hide a refusal, and a refused connection is not reported as the
    // server being gone.
    if (result::MeansPeerGone(error) && TakeRefusal(fd, refusal)) return Refused(fd, refusal);
    return Fail(fd, error);
}

// A connection the server would not take: this call fails, the server is not
// gone, and the channel's other connections stay in use.
std::int32_t RemoteChannel::Refused(int fd, const wire::Refusal& refusal) const {
    Close(fd);
    RUX_PLATFORM_LOG(logger::LogLevel::Warning,
                     "the server at {} refused a new connection: {} (limit {})",
                     address_.address.sun_path, wire::RefusalText(refusal.reason), refusal.limit);
    return wire::kRefusedResult;
}

std::int32_t RemoteChannel::Fail(int fd, int error) const {
    Close(fd);
    if (result::MeansPeerGone(error)) {
        // Release pairs with the acquire load in Exchange, so any later call sees the channel as
        // gone.
        gone_.store(true, std::memory_order_release);
        return result::kNotConnected;
    }
    return result::FromErrno(error);
}

std::shared_ptr<RemoteChannel> ConnectRemote(EntryKind kind, std::string_view name,
                                             std::int32_t& failure) {
    const std::string dir = RuntimeDirectory();
    const std::string path = EntryPath(dir, kind, name);
    SocketAddress address;
    // A path that cannot form a socket address is an invalid message. An untrusted directory, or a
    // path that is not a socket itself, is no such entry; lstat does not follow a symlink, so a
    // symlink there is rejected.
    if (path.empty() || !MakeSocketAddress(path, address)) {
        failure = result::kInvalidMessage;
        return nullptr;
    }
    struct stat status {};
    if (!IsTrustedDirectory(dir) || ::lstat(path.c_str(), &status) != 0 ||
        !S_ISSOCK(status.st_mode)) {
        failure = result::kNoSuchEntry;
        return nullptr;
    }
    auto channel = std::make_shared<RemoteChannel>(address);
    failure = channel->Open();
    // A channel is returned only once its first socket has connected.
    if (failure != 0) return nullptr;
    return channel;
}

}  // namespace rux::host

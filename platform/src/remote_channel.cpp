/*
 * Talks to a server in another process over AF_UNIX SOCK_SEQPACKET sockets. A channel keeps a pool
 * of idle connected sockets: each exchange takes one socket, sends the frame prefix and request as
 * a single packet, and receives the reply prefix and response straight into the caller's buffer.
 * The socket goes back to the pool only after a well-formed reply, and any other outcome closes
 * it. An error that means the peer is gone marks the channel for good. A fork bumps a generation
 * counter, and the pool is emptied on its next use in the child. ConnectRemote resolves the socket
 * path, checks it, and opens one socket before handing the channel out.
 */
#include "remote_channel.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "socket_calls.h"
#include "transport_errors.h"
#include "wire_frame.h"

namespace rux::host {

namespace {

using detail::socketCalls;
namespace result = ipc_result;

// Sockets inherited through fork() are shared with the parent; a child that
// used them would interleave its packets with the parent's. Each fork bumps
// the generation, and a pool drops sockets of an older generation.
std::atomic<std::uint64_t> forkGeneration{0};

// Runs in the child after each fork, as the child handler registered below.
void OnForkChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Registers the handler once, during static initialisation of this library.
[[maybe_unused]] const int forkHandlerInstalled = ::pthread_atfork(nullptr, nullptr, &OnForkChild);

constexpr std::size_t kInitialPoolCapacity = 16;

}  // namespace

RemoteChannel::RemoteChannel(const SocketAddress& address)
    : address_(address), generation_(forkGeneration.load(std::memory_order_relaxed)) {
    idle_.reserve(kInitialPoolCapacity);
}

RemoteChannel::~RemoteChannel() {
    // Only idle sockets are in idle_. A socket in use by an exchange is in no list.
    for (const int fd : idle_) socketCalls.close(fd);
}

// Connects once so that ConnectRemote reports an unreachable server at once. The socket is left in
// the pool for the first exchange.
std::int32_t RemoteChannel::Open() {
    std::int32_t failure = 0;
    const int fd = Connect(failure);
    if (fd < 0) return failure;
    Release(fd);
    return 0;
}

std::int32_t RemoteChannel::Call(const void* request, void* response) {
    return Exchange(request, response);
}

std::uint16_t RemoteChannel::Riid(std::string_view endpointName) const {
    std::uint16_t riid = RUX_INVALID_RIID;
    // Asks the server on every call. Any failure, whatever its cause, becomes RUX_INVALID_RIID.
    return Lookup(endpointName, riid) == 0 ? riid : RUX_INVALID_RIID;
}

std::int32_t RemoteChannel::Lookup(std::string_view endpointName, std::uint16_t& riid) const {
    // IsValidName allows at most 255 characters, so the name and its NUL fit in the 256-byte
    // field.
    if (!IsValidName(endpointName)) return result::kInvalidMessage;
    struct {
        NkMessageHeader header;
        char name[256];
    } request{};
    static_assert(sizeof request.name > 255);
    std::memcpy(request.name, endpointName.data(), endpointName.size());
    request.header.riid = wire::kTransportRiid;
    request.header.method = wire::kLookupEndpoint;
    // Counts the NUL. For example, "echo" gives 24 + 4 + 1 = 29 bytes.
    request.header.size = static_cast<std::int32_t>(NK_HEADER_SIZE + endpointName.size() + 1);

    struct {
        NkMessageHeader header;
        std::uint16_t riid;
        std::uint8_t padding[6];
    } response{};
    response.header.riid = wire::kTransportRiid;
    response.header.method = wire::kLookupEndpoint;
    // The capacity is the whole 32-byte struct: a 24-byte header, a u16 riid and 6 bytes of
    // padding.
    response.header.size = static_cast<std::int32_t>(sizeof response);

    const std::int32_t outcome = Exchange(&request, &response);
    if (outcome != 0) return outcome;
    // A negative size marks an error reply. A reply that names no endpoint is also treated as bad.
    if (response.header.size < 0 || response.riid == RUX_INVALID_RIID) return result::kBadMessage;
    riid = response.riid;
    return 0;
}

std::int32_t RemoteChannel::Exchange(const void* request, void* response) const {
    if (request == nullptr || response == nullptr) return result::kInvalidMessage;
    NkMessageHeader requestHeader;
    NkMessageHeader responseHeader;
    // Headers are copied out because the caller's buffers need not be aligned for NkMessageHeader.
    std::memcpy(&requestHeader, request, sizeof requestHeader);
    std::memcpy(&responseHeader, response, sizeof responseHeader);
    // Bounds both sizes before they are cast to size_t and used as iovec lengths.
    if (requestHeader.size < static_cast<std::int32_t>(NK_HEADER_SIZE) ||
        static_cast<std::size_t>(requestHeader.size) > kMaxMessageSize ||
        responseHeader.size < static_cast<std::int32_t>(wire::kMinCapacity) ||
        static_cast<std::size_t>(responseHeader.size) > kMaxMessageSize) {
        return result::kInvalidMessage;
    }
    // Once the peer is gone, no further socket is opened.
    if (gone_.load(std::memory_order_acquire)) return result::kNotConnected;

    std::int32_t failure = 0;
    const int fd = Acquire(failure);
    if (fd < 0) return failure;

    const auto requestSize = static_cast<std::size_t>(requestHeader.size);
    const auto capacity = static_cast<std::size_t>(responseHeader.size);

    // The prefix tells the server how many response bytes the caller can take.
    wire::RequestPrefix prefix{wire::kFrameMagic, static_cast<std::uint32_t>(capacity)};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): sendmsg only reads it
    iovec out[2] = {{&prefix, sizeof prefix}, {const_cast<void*>(request), requestSize}};
    msghdr outMessage{};
    outMessage.msg_iov = out;
    outMessage.msg_iovlen = 2;
    ssize_t sent = 0;
    do {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE, and EINTR is
        // retried.
        sent = socketCalls.sendmsg(fd, &outMessage, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Fail closes the socket and maps errno, marking the channel gone when the peer has left.
    if (sent < 0) return Fail(fd, errno);
    if (static_cast<std::size_t>(sent) != sizeof prefix + requestSize) {
        socketCalls.close(fd);  // a packet socket never sends part of a packet
        return result::kIoError;
    }

    // The reply lands directly in the caller's buffer, never past its capacity;
    // a longer packet is cut by the kernel and reported with MSG_TRUNC.
    wire::ReplyPrefix reply{};
    // The reply prefix is filled first, then at most capacity bytes of the caller's buffer.
    iovec in[2] = {{&reply, sizeof reply}, {response, capacity}};
    msghdr inMessage{};
    inMessage.msg_iov = in;
    inMessage.msg_iovlen = 2;
    ssize_t received = 0;
    do {
        received = socketCalls.recvmsg(fd, &inMessage, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return Fail(fd, errno);
    // A zero-length read means the peer closed the socket, and it is reported as a reset
    // connection.
    if (received == 0) return Fail(fd, ECONNRESET);

    const auto length = static_cast<std::size_t>(received);
    // A success reply must carry at least a header, and an error reply must carry the prefix alone
    // with a negative result. For example, result 0 with a length of sizeof reply + 10 fails, and
    // a positive result always fails.
    const bool wellFormed = (inMessage.msg_flags & MSG_TRUNC) == 0 && length >= sizeof reply &&
                            reply.magic == wire::kFrameMagic &&
                            (reply.result == 0 ? length >= sizeof reply + NK_HEADER_SIZE
                                               : reply.result < 0 && length == sizeof reply);
    if (!wellFormed) {
        // The socket is out of step with the server; it is not reused.
        socketCalls.close(fd);
        return result::kBadMessage;
    }
    // Only a socket whose exchange completed in step is reused. The result is 0 or the server's
    // negative code.
    Release(fd);
    return reply.result;
}

int RemoteChannel::Acquire(std::int32_t& failure) const {
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
        // In a child after a fork, the inherited pool is emptied before any socket is handed out.
        if (generation_ != generation) {
            // Closing our copies leaves the parent's connections open.
            for (const int fd : idle_) socketCalls.close(fd);
            idle_.clear();
            generation_ = generation;
        }
        if (!idle_.empty()) {
            // The most recently released socket is handed out first.
            const int fd = idle_.back();
            idle_.pop_back();
            return fd;
        }
    }
    // Connecting happens outside the lock, so a slow connect does not hold up other threads using
    // the pool.
    return Connect(failure);
}

int RemoteChannel::Connect(std::int32_t& failure) const {
    // SOCK_CLOEXEC keeps pool sockets out of programs started by exec.
    const int fd = socketCalls.socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = result::FromErrno(errno);
        return -1;
    }
    int rc = 0;
    do {
        rc = socketCalls.connect(fd, reinterpret_cast<const sockaddr*>(&address_.address),
                                 address_.length);
    } while (rc != 0 && errno == EINTR);
    // A retry after EINTR can report EISCONN once the interrupted attempt has completed, and that
    // counts as connected.
    if (rc != 0 && errno != EISCONN) {
        failure = Fail(fd, errno);
        return -1;
    }
    return fd;
}

void RemoteChannel::Release(int fd) const {
    std::lock_guard lock(mutex_);
    // The pool has no upper bound. It grows to the largest number of exchanges that have run at
    // once.
    idle_.push_back(fd);
}

std::int32_t RemoteChannel::Fail(int fd, int error) const {
    socketCalls.close(fd);
    // Errors that mean the peer has gone set gone_ permanently and are reported as kNotConnected.
    // Other errors are mapped from errno.
    if (result::MeansPeerGone(error)) {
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
    // A name that yields no path, or a path too long for a socket address, gives kInvalidMessage.
    if (path.empty() || !MakeSocketAddress(path, address)) {
        failure = result::kInvalidMessage;
        return nullptr;
    }
    struct stat status {};
    // lstat does not follow symbolic links, so only a socket file itself passes. A directory that
    // IsTrustedDirectory rejects, or a missing or non-socket entry, gives kNoSuchEntry.
    if (!IsTrustedDirectory(dir) || ::lstat(path.c_str(), &status) != 0 ||
        !S_ISSOCK(status.st_mode)) {
        failure = result::kNoSuchEntry;
        return nullptr;
    }
    auto channel = std::make_shared<RemoteChannel>(address);
    // Open leaves failure at 0 on success, so the caller sees 0 together with the channel.
    failure = channel->Open();
    if (failure != 0) return nullptr;
    return channel;
}

}  // namespace rux::host

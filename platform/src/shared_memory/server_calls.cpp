// The server's side of connections whose calls travel through shared memory:
// the answer to a client's offer, and the loop that serves the calls.
//
// The client may write anything into the region at any time. Every word the
// server acts on (sequence, sizes, the message) is read from the region once,
// into the server's own memory, and checked there; the handler never sees
// the region. A client that breaks the protocol loses its connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/platform_log.h"
#include "shared/transport_errors.h"
#include "shared_memory/adaptive_wait.h"
#include "shared_memory/futex.h"
#include "socket/remote_server_impl.h"

namespace rux::host {

namespace {

using logger::LogLevel;
namespace result = ipc_result;

// After a reply a busy client calls again within microseconds when it runs
// on another CPU; an idle one may not call for hours, and its thread sleeps
// until a call, a stop or a hang-up wakes it.
constexpr std::chrono::microseconds kRequestSpin{20};

// Added to the request sequence to wake the connection's thread; it then
// finds its connection stopping or left. Two nudges may cancel out, and the
// client may put its word back: whoever nudges does so again until the
// thread has ended (RemoteServer::Impl::NudgeLeavers, Stop).
constexpr std::uint32_t kNudge = 0x80000000U;

constexpr std::size_t kOfferSize = NK_HEADER_SIZE + sizeof(shm::OfferBody);

struct ConnectionState {
    const std::atomic<bool>& stopping;
    const std::atomic<bool>& left;
};

bool KeepServing(void* context) {
    const auto* state = static_cast<const ConnectionState*>(context);
    return !state->stopping.load(std::memory_order_acquire) &&
           !state->left.load(std::memory_order_acquire);
}

// The accepting reply, with the region's memfd attached.
bool SendRegion(int fd, const NkMessageHeader& requestHeader, int memfd) {
    struct {
        wire::ReplyPrefix prefix;
        NkMessageHeader header;
        shm::OfferBody body;
    } reply{};
    static_assert(sizeof reply == sizeof(wire::ReplyPrefix) + kOfferSize);
    reply.prefix = {wire::kFrameMagic, 0};
    reply.header.riid = requestHeader.riid;
    reply.header.method = requestHeader.method;
    reply.header.size = static_cast<std::int32_t>(kOfferSize);
    reply.body = {shm::kRegionVersion, static_cast<std::uint32_t>(shm::kRegionSize)};

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec out{&reply, sizeof reply};
    msghdr message{};
    message.msg_iov = &out;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* attached = CMSG_FIRSTHDR(&message);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(attached), &memfd, sizeof memfd);
    return SendPacket(fd, message);
}

}  // namespace

RemoteServer::Impl::OfferAnswer RemoteServer::Impl::AnswerOffer(Connection& connection,
                                                                const Request& request) {
    shm::OfferBody offer{};
    const bool wellFormed = request.size == kOfferSize && request.capacity == kOfferSize;
    if (wellFormed) std::memcpy(&offer, request.message + NK_HEADER_SIZE, sizeof offer);
    if (options.transport != IpcTransport::Auto || !wellFormed ||
        offer.version != shm::kRegionVersion) {
        return SendReply(connection.fd, result::kInvalidMessage, nullptr, 0) ? OfferAnswer::Declined
                                                                             : OfferAnswer::Lost;
    }
    int memfd = -1;
    auto region = shm::MappedRegion::Create(memfd);
    if (!region) {
        RUX_PLATFORM_LOG(LogLevel::Warning,
                         "{}: cannot share memory with process {} (errno {}); serving it over "
                         "the socket",
                         serverName, static_cast<long>(connection.process.pid), errno);
        return SendReply(connection.fd, result::kInvalidMessage, nullptr, 0) ? OfferAnswer::Declined
                                                                             : OfferAnswer::Lost;
    }
    std::shared_ptr<shm::MappedRegion> shared = std::move(region);
    try {
        connection.call = std::make_shared<shm::RegionCall>(shared);
    } catch (const std::bad_alloc&) {
        ::close(memfd);
        return SendReply(connection.fd, result::kInvalidMessage, nullptr, 0) ? OfferAnswer::Declined
                                                                             : OfferAnswer::Lost;
    }
    const bool sent = SendRegion(connection.fd, request.header, memfd);
    ::close(memfd);
    if (!sent) return OfferAnswer::Lost;
    connection.region = std::move(shared);
    connection.sharedRegion.store(&connection.region->Shared(), std::memory_order_release);
    return OfferAnswer::Accepted;
}

void RemoteServer::Impl::Nudge(Connection& connection) {
    shm::Region* region = connection.sharedRegion.load(std::memory_order_acquire);
    if (region == nullptr) return;
    region->client.sequence.fetch_add(kNudge, std::memory_order_seq_cst);
    shm::FutexWake(region->client.sequence);
}

const char* RemoteServer::Impl::ServeSharedMemory(Connection& connection, unsigned char* message,
                                                  unsigned char* response) {
    const char* fault = ServeRegionCalls(connection, message, response);
    // A call still taken when the connection ends is never answered.
    connection.call->Withdraw();
    return fault;
}

const char* RemoteServer::Impl::ServeRegionCalls(Connection& connection, unsigned char* message,
                                                 unsigned char* response) {
    shm::Region& region = connection.region->Shared();
    ConnectionState state{stopping, connection.left};
    std::uint32_t last = 0;
    bool clientWoken = false;
    shm::SpinBudget budget{kRequestSpin};
    while (true) {
        // Also catches a nudge that came before the region was published.
        if (!KeepServing(&state)) return nullptr;
        const auto next =
            shm::AwaitChange(region.client.sequence, last, region.server.presence,
                             region.client.presence, clientWoken, budget, &KeepServing, &state);
        if (!next || !KeepServing(&state)) return nullptr;
        if (*next != last + 1) return "request sequence out of step";
        if (!connection.call->SettledBeforeNext())
            return "request before the reply to the last one";
        last = *next;

        const std::uint32_t size = shm::ReadOnce(region.request.size);
        const std::uint32_t capacity = shm::ReadOnce(region.request.capacity);
        if (size < NK_HEADER_SIZE || size > kMaxMessageSize) return "request size out of range";
        std::memcpy(message, region.request.message, size);
        Request request{};
        std::memcpy(&request.header, message, sizeof request.header);
        request.message = message;
        request.size = size;
        request.capacity = capacity;
        if (request.header.size < 0 || static_cast<std::size_t>(request.header.size) != size) {
            return "request size disagrees with its header";
        }

        shm::CallBeingServed current{&connection.call, last, response, capacity, false};
        shm::CurrentCallOfThisThread() = &current;
        const auto outcome = Dispatch(connection, request, response);
        shm::CurrentCallOfThisThread() = nullptr;
        if (!outcome) return nullptr;
        if (current.taken) {
            // Its taker answers, now or later. A handler that took its call
            // but returned (or threw) as well leaves it to nobody: the
            // connection goes, and the call with it.
            if (*outcome != kAnsweredByTaker) return "a handler took its call and failed";
            clientWoken = false;
            continue;
        }
        // Dispatch checked the capacity of every call that succeeded.
        region.reply.result = *outcome;
        region.reply.size = *outcome == 0 ? capacity : 0;
        if (*outcome == 0) std::memcpy(region.reply.message, response, capacity);
        clientWoken = shm::Publish(region.server.sequence, last, region.client.presence);
    }
}

}  // namespace rux::host

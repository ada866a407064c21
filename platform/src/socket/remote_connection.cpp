// The thread of one client connection of a RemoteServer: receive a request,
// check it, run the endpoint's handler, send the reply, until the client
// closes the connection or breaks the framing. Nothing from the wire is
// trusted: every size and name is checked before it is used.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "shared/platform_log.h"
#include "shared/transport_errors.h"
#include "shared_memory/region_layout.h"
#include "socket/remote_server_impl.h"
#include "socket/socket_calls.h"
#include "socket/wire_frame.h"

namespace rux::host {

namespace {

using detail::socketCalls;
using logger::LogLevel;
namespace result = ipc_result;

std::uint16_t RiidOf(const std::vector<EndpointDescription>& endpoints,
                     std::string_view endpointName) {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (endpoints[i].endpointName == endpointName) return static_cast<std::uint16_t>(i);
    }
    return RUX_INVALID_RIID;
}

using Request = RemoteServer::Impl::Request;

void PrepareResponse(const Request& request, unsigned char* response) {
    std::memset(response, 0, request.capacity);
    NkMessageHeader header{};
    header.riid = request.header.riid;
    header.method = request.header.method;
    header.size = static_cast<std::int32_t>(request.capacity);
    std::memcpy(response, &header, sizeof header);
}

// The transport's own method: the runtime interface id of a named endpoint.
std::int32_t LookupEndpoint(const std::vector<EndpointDescription>& endpoints,
                            const Request& request, unsigned char* response) {
    if (request.header.method != wire::kLookupEndpoint) return result::kInvalidMessage;
    const char* text = reinterpret_cast<const char*>(request.message + NK_HEADER_SIZE);
    const std::size_t room = request.size - NK_HEADER_SIZE;
    const std::size_t length = strnlen(text, room);
    if (length == room || !IsValidName(std::string_view(text, length))) {
        return result::kInvalidMessage;
    }
    const std::uint16_t riid = RiidOf(endpoints, std::string_view(text, length));
    if (riid == RUX_INVALID_RIID) return result::kNoSuchEntry;
    PrepareResponse(request, response);
    std::memcpy(response + NK_HEADER_SIZE, &riid, sizeof riid);
    return 0;
}

}  // namespace

bool SendPacket(int fd, const msghdr& message) {
    ssize_t sent = 0;
    do {
        sent = socketCalls.sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0;
}

bool SendReply(int fd, std::int32_t outcome, const unsigned char* response, std::size_t capacity) {
    wire::ReplyPrefix prefix{wire::kFrameMagic, outcome};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): sendmsg only reads it
    iovec out[2] = {{&prefix, sizeof prefix}, {const_cast<unsigned char*>(response), capacity}};
    msghdr message{};
    message.msg_iov = out;
    message.msg_iovlen = outcome == 0 ? 2 : 1;
    return SendPacket(fd, message);
}

void RemoteServer::Impl::Serve(Connection& connection) {
    if (const char* fault = ServeRequests(connection)) {
        RUX_PLATFORM_LOG(LogLevel::Warning, "{}: closed the connection of process {}: {}",
                         serverName, static_cast<long>(connection.process.pid), fault);
    }
    LeaveOnce(connection);
    connection.done.store(true, std::memory_order_release);
    Wake();
}

std::optional<std::int32_t> RemoteServer::Impl::Dispatch(Connection& connection,
                                                         const Request& request,
                                                         unsigned char* response) {
    // Well framed but unusable: an error reply, and the connection stays.
    if (request.capacity < wire::kMinCapacity || request.capacity > kMaxMessageSize) {
        return result::kInvalidMessage;
    }
    if (request.header.riid == wire::kTransportRiid) {
        return LookupEndpoint(endpoints, request, response);
    }
    if (request.header.riid >= endpoints.size()) return result::kNoSuchEntry;
    // A client retired by its hang-up is served nothing more, not even what it
    // sent before: whatever that registered would outlive it. (While this
    // connection has not left, its peer cannot be retired.)
    if (connection.left.load(std::memory_order_acquire)) return std::nullopt;
    PrepareResponse(request, response);
    std::int32_t outcome = 0;
    try {
        outcome =
            endpoints[request.header.riid].handler(connection.peer, request.message, response);
    } catch (const std::exception& error) {
        RUX_PLATFORM_LOG(LogLevel::Error, "{}: handler failed: {}", serverName, error.what());
        outcome = result::kIoError;
    } catch (...) {
        RUX_PLATFORM_LOG(LogLevel::Error, "{}: handler failed", serverName);
        outcome = result::kIoError;
    }
    if (outcome == kAnsweredByTaker) {
        // Only a handler that took its call may leave the answer to its taker.
        const shm::CallBeingServed* current = shm::CurrentCallOfThisThread();
        return current != nullptr && current->taken ? outcome : result::kIoError;
    }
    return outcome > 0 ? result::kBadMessage : outcome;  // results are 0 or negative
}

const char* RemoteServer::Impl::ServeRequests(Connection& connection) {
    alignas(std::max_align_t) unsigned char message[kMaxMessageSize];
    alignas(std::max_align_t) unsigned char response[kMaxMessageSize];

    while (!stopping.load(std::memory_order_acquire)) {
        wire::RequestPrefix prefix{};
        iovec in[2] = {{&prefix, sizeof prefix}, {message, sizeof message}};
        msghdr packet{};
        packet.msg_iov = in;
        packet.msg_iovlen = 2;
        ssize_t received = 0;
        do {
            received = socketCalls.recvmsg(connection.fd, &packet, 0);
        } while (received < 0 && errno == EINTR);
        if (received <= 0) return nullptr;  // closed by the client, or by Stop()

        // Framing faults leave the two ends out of step: close the connection.
        const auto length = static_cast<std::size_t>(received);
        if ((packet.msg_flags & MSG_TRUNC) != 0) return "oversized request";
        if (length < sizeof prefix + NK_HEADER_SIZE) return "short request";
        if (prefix.magic != wire::kFrameMagic) return "not a request frame";
        Request request{};
        std::memcpy(&request.header, message, sizeof request.header);
        request.message = message;
        request.size = length - sizeof prefix;
        request.capacity = prefix.capacity;
        if (request.header.size < 0 ||
            static_cast<std::size_t>(request.header.size) != request.size) {
            return "request size disagrees with its header";
        }

        if (request.header.riid == wire::kTransportRiid &&
            request.header.method == shm::kOfferSharedMemory) {
            switch (AnswerOffer(connection, request)) {
                case OfferAnswer::Accepted:
                    return ServeSharedMemory(connection, message, response);
                case OfferAnswer::Declined:
                    continue;  // the client goes on over the socket
                case OfferAnswer::Lost:
                    return nullptr;
            }
        }
        const auto outcome = Dispatch(connection, request, response);
        if (!outcome) return nullptr;
        if (!SendReply(connection.fd, *outcome, response, request.capacity)) return nullptr;
    }
    return nullptr;
}

}  // namespace rux::host

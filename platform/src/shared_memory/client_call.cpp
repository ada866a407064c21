#include "shared_memory/client_call.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "shared_memory/adaptive_wait.h"

namespace rux::host::shm {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A handler answers a push in a few microseconds; one that blocks (a wait
// for a delivery) is not worth spinning for longer. The sleeps are bounded
// so that a server that dies is noticed within a fifth of a second.
constexpr WaitPolicy kReplyWait{microseconds(50), milliseconds(5), milliseconds(200)};

// Whether the server's end of the socket is still open.
bool ServerStillThere(void* context) {
    pollfd watch{*static_cast<int*>(context), POLLRDHUP, 0};
    const int ready = ::poll(&watch, 1, 0);
    return ready == 0 || (ready < 0 && errno == EINTR) ||
           (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace

CallOutcome CallThroughRegion(Region& region, std::uint32_t& sequence, int socketFd,
                              const void* request, std::size_t requestSize, void* response,
                              std::size_t capacity) {
    RequestArea& out = region.request;
    out.size = static_cast<std::uint32_t>(requestSize);
    out.capacity = static_cast<std::uint32_t>(capacity);
    std::memcpy(out.message, request, requestSize);
    const std::uint32_t sent = sequence + 1;
    const bool woken = Publish(region.client.sequence, sent, region.server.presence);

    int fd = socketFd;
    const auto answered =
        AwaitChange(region.server.sequence, sequence, region.client.presence,
                    region.server.presence, woken, kReplyWait, &ServerStillThere, &fd);
    if (!answered) return {CallOutcome::Status::PeerGone, 0};
    sequence = sent;
    if (*answered != sent) return {CallOutcome::Status::OutOfStep, 0};

    // Read once: the server writes nothing more until the next request.
    const std::int32_t result = ReadOnce(region.reply.result);
    const std::uint32_t size = ReadOnce(region.reply.size);
    if (result > 0 || (result == 0 && (size < NK_HEADER_SIZE || size > capacity))) {
        return {CallOutcome::Status::OutOfStep, 0};
    }
    if (result == 0) std::memcpy(response, region.reply.message, size);
    return {CallOutcome::Status::Replied, result};
}

}  // namespace rux::host::shm

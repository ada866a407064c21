/*
 * Sends one request through the shared region and waits for its reply. It writes the size,
 * capacity and message into the request area and publishes the next sequence. It then waits on the
 * server's reply word until that word changes, or until the hang-up watcher reports the server
 * gone. Once read, the reply is checked: a reply sequence other than the one sent, a positive
 * result, or a size outside header-to-capacity puts the connection out of step.
 */
#include "shared_memory/client_call.h"

#include <cstring>

namespace rux::host::shm {

namespace {

// Keep-waiting test for AwaitChange: the wait ends once the watcher has marked the server gone.
bool ServerStillThere(void* context) { return !static_cast<WatchedRegion*>(context)->ServerGone(); }

}  // namespace

CallOutcome CallThroughRegion(WatchedRegion& watched, std::uint32_t& sequence, SpinBudget& budget,
                              const void* request, std::size_t requestSize, void* response,
                              std::size_t capacity) {
    if (watched.ServerGone()) return {CallOutcome::Status::PeerGone, 0};
    Region& region = watched.Shared();
    RequestArea& out = region.request;
    out.size = static_cast<std::uint32_t>(requestSize);
    out.capacity = static_cast<std::uint32_t>(capacity);
    std::memcpy(out.message, request, requestSize);
    const std::uint32_t sent = sequence + 1;
    const bool woken = Publish(region.client.sequence, sent, region.server.presence);

    const auto answered =
        AwaitChange(region.server.sequence, sequence, region.client.presence,
                    region.server.presence, woken, budget, &ServerStillThere, &watched);
    if (!answered) return {CallOutcome::Status::PeerGone, 0};
    // The request is already published, so the count advances whatever the reply turns out to be.
    sequence = sent;
    if (*answered != sent) {
        // The watcher changes the reply word when the server goes: no reply.
        return {
            watched.ServerGone() ? CallOutcome::Status::PeerGone : CallOutcome::Status::OutOfStep,
            0};
    }

    // Read once: the server writes nothing more until the next request.
    const std::int32_t result = ReadOnce(region.reply.result);
    const std::uint32_t size = ReadOnce(region.reply.size);
    // With capacity 64, a result of 0 with size 80, or below NK_HEADER_SIZE, is rejected; a
    // negative result carries no message, so its size is not checked.
    if (result > 0 || (result == 0 && (size < NK_HEADER_SIZE || size > capacity))) {
        return {CallOutcome::Status::OutOfStep, 0};
    }
    if (result == 0) std::memcpy(response, region.reply.message, size);
    return {CallOutcome::Status::Replied, result};
}

}  // namespace rux::host::shm

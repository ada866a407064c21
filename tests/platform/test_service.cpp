/*
 * Serves four test endpoints: one echoes, one fails with a code chosen by the caller, one blocks
 * until released and one hands the call over to the test. It also gives the client side, which
 * builds one request and unpacks its reply. All handler state lives behind mutex_, and the single
 * condition variable changed_ is notified on every change, so WaitForHolds, WaitForGone and
 * TakeKept each re-check their own predicate. Call writes the response capacity into the response
 * header before the transport call, and Echo reads it back from there to bound what it writes. A
 * test that starts hold calls must call ReleaseHolds before the server can finish them.
 */
#include "test_service.h"

#include "transport_choice.h"

#include <algorithm>
#include <cstring>

namespace ipc_testing {

using rux::host::PeerId;

std::vector<rux::host::EndpointDescription> TestService::Endpoints() {
    return {
        {"echo", kInterfaceName,
         [this](PeerId peer, const void* request, void* response) {
             return Echo(peer, request, response);
         }},
        {"fail", kInterfaceName,
         [this](PeerId, const void* request, void*) {
             {
                 std::lock_guard lock(mutex_);
                 // The fail endpoint counts as a handler call just as echo does, so HandlerCalls
                 // covers both.
                 ++calls_;
             }
             std::int32_t result = 0;
             // The code is copied out rather than read through a cast, so nothing is assumed about
             // the alignment of the bytes after the header. A request whose payload begins with
             // the bytes of -5 makes the call return -5.
             std::memcpy(&result, static_cast<const unsigned char*>(request) + NK_HEADER_SIZE,
                         sizeof result);
             return result;
         }},
        {"hold", kInterfaceName,
         [this](PeerId peer, const void* request, void* response) {
             return Hold(peer, request, response);
         }},
        {"take", kInterfaceName,
         [this](PeerId peer, const void* request, void* response) {
             // A null call means the transport cannot hand this call over, and the endpoint then
             // answers like echo.
             auto call = rux::host::TakeCurrentCall();
             if (!call) return Echo(peer, request, response);
             {
                 std::lock_guard lock(mutex_);
                 taken_.push_back(std::move(call));
             }
             changed_.notify_all();
             // The call is kept for the test, which takes it with TakeKept and answers it there.
             return rux::host::kAnsweredByTaker;
         }},
    };
}

std::shared_ptr<rux::host::TakenCall> TestService::TakeKept(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Calls come out in the order the endpoint stored them. On timeout the predicate is still
    // false and null is returned.
    if (!changed_.wait_for(lock, timeout, [&] { return !taken_.empty(); })) return nullptr;
    auto call = std::move(taken_.front());
    taken_.erase(taken_.begin());
    return call;
}

rux::host::RemoteServerOptions TestService::Options() {
    rux::host::RemoteServerOptions options;
    options.transport = testing_support::ServerTransport();
    // Every departed peer is appended, duplicates included, and all waiters wake so that
    // WaitForGone can recount.
    options.onPeerGone = [this](PeerId peer) {
        {
            std::lock_guard lock(mutex_);
            gone_.push_back(peer);
        }
        changed_.notify_all();
    };
    return options;
}

std::int32_t TestService::Echo(PeerId peer, const void* request, void* response) {
    {
        std::lock_guard lock(mutex_);
        ++calls_;
    }
    NkMessageHeader header;
    std::memcpy(&header, request, sizeof header);
    NkMessageHeader replyHeader;
    // The caller has pre-filled the response header with the buffer's capacity, and that size
    // bounds both writes below.
    std::memcpy(&replyHeader, response, sizeof replyHeader);
    auto* out = static_cast<unsigned char*>(response);
    const auto capacity = static_cast<std::size_t>(replyHeader.size);
    if (capacity >= NK_HEADER_SIZE + sizeof peer)
        std::memcpy(out + NK_HEADER_SIZE, &peer, sizeof peer);
    const std::size_t payload = static_cast<std::size_t>(header.size) - NK_HEADER_SIZE;
    // With capacity 64, room is 32 and a 40-byte payload is cut to 32 bytes. With capacity 32 or
    // less, nothing is copied.
    const std::size_t room = capacity > 32 ? capacity - 32 : 0;
    std::memcpy(out + 32, static_cast<const unsigned char*>(request) + NK_HEADER_SIZE,
                std::min(payload, room));
    return 0;
}

std::int32_t TestService::Hold(PeerId peer, const void* request, void* response) {
    std::function<void(std::size_t)> observer;
    std::size_t holds = 0;
    {
        std::lock_guard lock(mutex_);
        holds = ++holds_;
        // The observer is copied under the lock and invoked only after the lock is released.
        // mutex_ is not recursive, so an observer that calls back into the service would otherwise
        // deadlock.
        observer = holdObserver_;
    }
    changed_.notify_all();
    if (observer) observer(holds);
    {
        std::unique_lock lock(mutex_);
        // released_ is never reset, so once ReleaseHolds has run every later hold returns at once.
        changed_.wait(lock, [this] { return released_; });
    }
    // Echo counts this call in calls_, so a held call shows in HandlerCalls only after its
    // release.
    return Echo(peer, request, response);
}

void TestService::ReleaseHolds() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

bool TestService::WaitForHolds(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return holds_ >= count; });
}

bool TestService::WaitForGone(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return gone_.size() >= count; });
}

std::vector<PeerId> TestService::Gone() {
    std::lock_guard lock(mutex_);
    return gone_;
}

std::size_t TestService::HandlerCalls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

void TestService::OnHold(std::function<void(std::size_t)> observer) {
    std::lock_guard lock(mutex_);
    holdObserver_ = std::move(observer);
}

Reply Call(Handle handle, std::uint16_t riid, std::string_view payload, std::size_t capacity) {
    alignas(8) unsigned char request[rux::host::kMaxMessageSize] = {};
    alignas(8) unsigned char response[rux::host::kMaxMessageSize] = {};
    const std::size_t size =
        NK_HEADER_SIZE + std::min(payload.size(), sizeof request - NK_HEADER_SIZE);
    NkMessageHeader header{};
    header.riid = riid;
    header.size = static_cast<std::int32_t>(size);
    std::memcpy(request, &header, sizeof header);
    if (size > NK_HEADER_SIZE)
        std::memcpy(request + NK_HEADER_SIZE, payload.data(), size - NK_HEADER_SIZE);
    // The same header, now carrying the capacity as its size, seeds the response buffer. A
    // capacity larger than the buffer is clamped to it.
    header.size = static_cast<std::int32_t>(std::min(capacity, sizeof response));
    std::memcpy(response, &header, sizeof header);

    Reply reply;
    reply.result = RawCall(handle, request, response);
    std::memcpy(&header, response, sizeof header);
    // reply.size is whatever size was left in the response header after the call.
    reply.size = header.size;
    std::memcpy(&reply.peer, response + NK_HEADER_SIZE, sizeof reply.peer);
    const char* text = reinterpret_cast<const char*>(response + 32);
    // The zeroed buffer ends the text at the first zero byte. With capacity 64 at most 32
    // characters are read, and none with capacity 32 or less.
    reply.payload.assign(text, strnlen(text, capacity > 32 ? capacity - 32 : 0));
    return reply;
}

std::int32_t RawCall(Handle handle, const void* request, void* response) {
    NkRuxTransport transport{};
    // A fresh transport is set up from the handle on every call.
    NkRuxTransport_Init(&transport, handle, nullptr, 0);
    return transport.ops->call(&transport, request, nullptr, response, nullptr);
}

}  // namespace ipc_testing

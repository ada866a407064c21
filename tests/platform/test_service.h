// A small service for the transport tests, with three endpoints under the
// interface "test.Echo":
//   0 echo  replies with the caller's peer id (u64 at 24) and the request's
//           payload (from 32, as much as fits)
//   1 fail  returns the i32 at offset 24 of the request as the call's result
//   2 hold  blocks until the test releases it, then replies like echo
//   3 take  takes the call over where the transport lets it and keeps it
//           for the test to answer (TakeKept); elsewhere replies like echo
// and the client side of a call to it.
#pragma once

#include <rux/host_services.h>
#include <rux/ipc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ipc_testing {

inline constexpr char kServerName[] = "test.server";
inline constexpr char kConnectionName[] = "test.conn";
inline constexpr char kInterfaceName[] = "test.Echo";

enum Endpoint : std::uint16_t { kEcho = 0, kFail = 1, kHold = 2, kTake = 3 };

class TestService {
public:
    std::vector<rux::host::EndpointDescription> Endpoints();
    rux::host::RemoteServerOptions Options();

    // Lets every waiting and every later hold call return.
    void ReleaseHolds();
    // Whether `count` hold calls are waiting (or have waited) within `timeout`.
    bool WaitForHolds(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether `count` peers are reported gone within `timeout`.
    bool WaitForGone(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<rux::host::PeerId> Gone();
    std::size_t HandlerCalls();
    // The next call that the take endpoint took over, waiting up to
    // `timeout` for one; null when none came.
    std::shared_ptr<rux::host::TakenCall> TakeKept(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Called (on a server thread) whenever the number of holds changes.
    void OnHold(std::function<void(std::size_t holds)> observer);

private:
    std::int32_t Echo(rux::host::PeerId peer, const void* request, void* response);
    std::int32_t Hold(rux::host::PeerId peer, const void* request, void* response);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t holds_ = 0;
    bool released_ = false;
    std::size_t calls_ = 0;
    std::vector<rux::host::PeerId> gone_;
    std::vector<std::shared_ptr<rux::host::TakenCall>> taken_;
    std::function<void(std::size_t)> holdObserver_;
};

struct Reply {
    std::int32_t result = 0;
    std::int32_t size = 0;  // the reply header's size field
    std::uint64_t peer = 0;
    std::string payload;
};

// One call on `handle` to `riid` with `payload`; `capacity` is the size of
// the response buffer.
Reply Call(Handle handle, std::uint16_t riid, std::string_view payload = {},
           std::size_t capacity = 64);

// The transport call itself, for requests built by the test.
std::int32_t RawCall(Handle handle, const void* request, void* response);

}  // namespace ipc_testing

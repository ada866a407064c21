// Channels to servers in other processes, reached through sockets in the
// runtime directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/registry.h"
#include "shared/runtime_dir.h"
#include "socket/wire_frame.h"

namespace rux::host {

// A channel that owns a pool of connected sockets to one server. A call
// takes an idle socket (or connects a new one), sends the request, waits for
// the reply and puts the socket back, so each thread inside a call has a
// socket of its own and blocks only itself. Once the server is seen gone, every
// call fails with -107 without touching the socket again. Holds no
// per-thread state, so it keeps working during exit-time destruction.
class RemoteChannel final : public Channel {
public:
    explicit RemoteChannel(const SocketAddress& address);
    ~RemoteChannel() override;

    RemoteChannel(const RemoteChannel&) = delete;
    RemoteChannel& operator=(const RemoteChannel&) = delete;

    // Connects the first socket: 0, or the transport result of the failure.
    std::int32_t Open();

    std::int32_t Call(const void* request, void* response) override;
    std::uint16_t Riid(std::string_view endpointName) const override;

    // Asks the server for the runtime interface id of `endpointName`:
    // 0 with `riid` written, -2 if the server has no such endpoint, or a
    // transport failure.
    std::int32_t Lookup(std::string_view endpointName, std::uint16_t& riid) const;

private:
    std::int32_t Exchange(const void* request, void* response) const;
    int Acquire(std::int32_t& result) const;
    int Connect(std::int32_t& result) const;
    void Release(int fd) const;
    void Close(int fd) const;
    void DropStaleIdle() const;
    std::int32_t Fail(int fd, int error) const;
    std::int32_t FailOrRefused(int fd, int error) const;
    std::int32_t Refused(int fd, const wire::Refusal& refusal) const;

    SocketAddress address_;
    // Guarded by ClientSockets::Mutex(), which fork() waits for.
    mutable std::vector<int> idle_;     // connected sockets no call is using
    mutable std::uint64_t generation_;  // fork generation the sockets belong to
    mutable std::atomic<bool> gone_{false};
};

// Opens a channel to the server that offers `name` (a connection name or a
// server name, by `kind`) in the runtime directory. Returns null with
// `result` set when there is none (-2) or it cannot be reached.
std::shared_ptr<RemoteChannel> ConnectRemote(EntryKind kind, std::string_view name,
                                             std::int32_t& result);

}  // namespace rux::host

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
#include "shared_memory/adaptive_wait.h"
#include "shared_memory/client_call.h"
#include "shared_memory/hangup_watcher.h"
#include "socket/wire_frame.h"

namespace rux::host {

// A channel that owns a pool of connections to one server. A call takes an
// idle connection (or connects a new one), sends the request, waits for the
// reply and puts the connection back, so each thread inside a call has a
// connection of its own and blocks only itself. On its first call a
// connection offers the server shared memory (unless RUX_IPC_TRANSPORT says
// socket); accepted, its calls travel through the region, otherwise as
// packets on the socket. Once the server is seen gone, every call fails with
// -107 without touching a connection again. Holds no per-thread state, so it
// keeps working during exit-time destruction.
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
    struct Connection {
        int fd = -1;
        bool agreed = false;                         // the transport is settled with the server
        std::uint32_t sequence = 0;                  // of the last call through the region
        std::shared_ptr<shm::WatchedRegion> region;  // null: calls go over the socket
        std::uint64_t watchTicket = 0;               // of the region's HangupWatcher entry
        shm::SpinBudget replySpin{shm::kReplySpin};  // learnt from this connection's replies
    };

    std::int32_t Exchange(const void* request, void* response) const;
    // One exchange of packets on `fd`. `kept` tells whether the socket is
    // still usable; if not, it has been closed. With `passedFd`, a
    // descriptor attached to the reply is received into it (else -1).
    std::int32_t SocketExchange(int fd, const void* request, std::size_t requestSize,
                                void* response, std::size_t capacity, bool& kept,
                                int* passedFd) const;
    std::int32_t RegionExchange(Connection& connection, const void* request,
                                std::size_t requestSize, void* response, std::size_t capacity,
                                bool& kept) const;
    // Offers shared memory on a connection's first call: 0 when the
    // transport is settled (either way), else the failure, with the
    // connection closed.
    std::int32_t Agree(Connection& connection) const;
    // Puts the region the server passed under the HangupWatcher and into
    // `connection`; leaves the connection without one if either fails.
    void Watch(Connection& connection, std::unique_ptr<shm::MappedRegion> mapped) const;
    bool Acquire(Connection& connection, std::int32_t& failure) const;
    int Connect(std::int32_t& failure) const;
    void Release(Connection&& connection) const;
    void Close(int fd) const;
    // Closes a connection's socket, after its region (if any) is no longer watched.
    void Close(Connection& connection) const;
    void DropStaleIdle() const;
    std::int32_t Fail(int fd, int error) const;
    std::int32_t FailOrRefused(int fd, int error) const;
    std::int32_t Refused(int fd, const wire::Refusal& refusal) const;

    SocketAddress address_;
    // Guarded by ClientSockets::Mutex(), which fork() waits for.
    mutable std::vector<Connection> idle_;  // connections no call is using
    mutable std::uint64_t generation_;      // fork generation the sockets belong to
    mutable std::atomic<bool> gone_{false};
};

// Opens a channel to the server that offers `name` (a connection name or a
// server name, by `kind`) in the runtime directory. Returns null with
// `result` set when there is none (-2) or it cannot be reached.
std::shared_ptr<RemoteChannel> ConnectRemote(EntryKind kind, std::string_view name,
                                             std::int32_t& result);

}  // namespace rux::host

// Process-wide tables of the IPC stand-in: servers of this process by
// connection and server name, and the handles that clients hold.
#pragma once

#include <rux/ipc.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rux/host_services.h"

namespace rux::host {

struct LocalServer::State {
    std::vector<std::string> connectionNames;
    std::string serverName;
    std::vector<EndpointDescription> endpoints;  // runtime interface id = index
    std::atomic<bool> alive{true};

    std::uint16_t RiidOf(std::string_view endpointName) const;
};

// What a handle leads to. A call runs one exchange and returns the transport
// result: 0, or a negative error number.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::int32_t Call(const void* request, void* response) = 0;
    // Runtime interface id of an endpoint of the server, or RUX_INVALID_RIID.
    virtual std::uint16_t Riid(std::string_view endpointName) const = 0;
};

class Registry {
public:
    // Never destroyed: clients still call during exit-time destruction.
    static Registry& Get();

    void Add(const std::shared_ptr<LocalServer::State>& server);
    void Remove(const LocalServer::State& server);

    std::shared_ptr<LocalServer::State> FindByConnection(const std::string& name) const;
    std::shared_ptr<LocalServer::State> FindByServer(const std::string& name) const;

    // The `index`-th endpoint (in registration order) offering `interfaceName`.
    bool FindService(const std::string& interfaceName, std::uint32_t index, std::string& server,
                     std::string& service) const;
    // How many endpoints of servers in this process offer `interfaceName`.
    std::uint32_t CountServices(const std::string& interfaceName) const;

    // Handles are never released, so a handle's channel stays where it was
    // put and lives as long as the registry: FindHandle, which every
    // transport call makes, takes no lock and copies no shared pointer.
    // RUX_INVALID_HANDLE once kMaxHandles handles exist.
    Handle AddHandle(std::shared_ptr<Channel> channel);
    Channel* FindHandle(Handle handle) const;

    static constexpr std::size_t kHandleBlockSize = 256;
    static constexpr std::size_t kHandleBlockCount = 4096;
    static constexpr std::size_t kMaxHandles = kHandleBlockSize * kHandleBlockCount;

private:
    using HandleBlock = std::array<Channel*, kHandleBlockSize>;

    Registry() = default;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<LocalServer::State>> servers_;  // registration order
    std::vector<std::shared_ptr<Channel>> handles_;             // owners, handle = index

    // The look-up side of handles_: blocks that never move once published,
    // and how many handles are published (a slot is written before the count
    // that covers it is stored). Written under mutex_, read without it.
    std::vector<std::unique_ptr<HandleBlock>> handleBlockOwners_;
    std::array<std::atomic<HandleBlock*>, kHandleBlockCount> handleBlocks_{};
    std::atomic<std::size_t> handleCount_{0};
};

// Checks the names and handlers a server is registered with; throws
// std::invalid_argument naming the first one that is not acceptable.
void ValidateServerDescription(const std::vector<std::string>& connectionNames,
                               const std::string& serverName,
                               const std::vector<EndpointDescription>& endpoints);

// A channel to a server of this process: the handler runs on the caller's
// thread.
std::shared_ptr<Channel> MakeLocalChannel(std::shared_ptr<LocalServer::State> server);

}  // namespace rux::host

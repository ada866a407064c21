// Process-wide tables of the IPC stand-in: servers of this process by
// connection and server name, and the handles that clients hold.
#pragma once

#include <rux/ipc.h>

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
    std::vector<EndpointSpec> endpoints;  // runtime interface id = index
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

    Handle AddHandle(std::shared_ptr<Channel> channel);
    std::shared_ptr<Channel> FindHandle(Handle handle) const;

private:
    Registry() = default;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<LocalServer::State>> servers_;  // registration order
    std::vector<std::shared_ptr<Channel>> handles_;             // handle = index
};

// A channel to a server of this process: the handler runs on the caller's
// thread.
std::shared_ptr<Channel> MakeLocalChannel(std::shared_ptr<LocalServer::State> server);

}  // namespace rux::host

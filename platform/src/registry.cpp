#include "registry.h"

#include <stdexcept>

namespace rux::host {

Registry& Registry::Get() {
    // Allocated once and never deleted, so it still answers during exit-time destruction.
    // Function-local static initialisation is thread-safe.
    static Registry* const registry = new Registry();
    return *registry;
}

void Registry::Add(const std::shared_ptr<LocalServer::State>& server) {
    std::lock_guard lock(mutex_);
    // The duplicate check and the push_back share one lock, so two concurrent Add calls with the
    // same name cannot both succeed. For example, an existing server with connections {"a","b"}
    // and a new one with {"b"} throws.
    for (const auto& existing : servers_) {
        if (existing->serverName == server->serverName) {
            throw std::invalid_argument("server name already registered: " + server->serverName);
        }
        for (const auto& name : server->connectionNames) {
            for (const auto& taken : existing->connectionNames) {
                if (name == taken) {
                    throw std::invalid_argument("connection name already registered: " + name);
                }
            }
        }
    }
    servers_.push_back(server);
}

void Registry::Remove(const LocalServer::State& server) {
    std::lock_guard lock(mutex_);
    // Matches by address, not by name. Handles already created stay in handles_ untouched.
    std::erase_if(servers_, [&](const auto& entry) { return entry.get() == &server; });
}

std::shared_ptr<LocalServer::State> Registry::FindByConnection(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& server : servers_) {
        for (const auto& connection : server->connectionNames) {
            if (connection == name) return server;
        }
    }
    return nullptr;
}

std::shared_ptr<LocalServer::State> Registry::FindByServer(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& server : servers_) {
        if (server->serverName == name) return server;
    }
    return nullptr;
}

bool Registry::FindService(const std::string& interfaceName, std::uint32_t index,
                           std::string& server, std::string& service) const {
    std::lock_guard lock(mutex_);
    std::uint32_t seen = 0;
    for (const auto& entry : servers_) {
        for (const auto& endpoint : entry->endpoints) {
            if (endpoint.interfaceName != interfaceName) continue;
            // Counts only endpoints of the requested interface, and compares before incrementing.
            // For example, server A with two matching endpoints and a later server B with one:
            // index 0 and 1 give A's endpoints, 2 gives B's, and 3 returns false.
            if (seen++ == index) {
                server = entry->serverName;
                service = endpoint.endpointName;
                return true;
            }
        }
    }
    return false;
}

// Walks the same order as FindService, so indices 0 to count-1 are found by FindService while the
// servers stay unchanged.
std::uint32_t Registry::CountServices(const std::string& interfaceName) const {
    std::lock_guard lock(mutex_);
    std::uint32_t count = 0;
    for (const auto& entry : servers_) {
        for (const auto& endpoint : entry->endpoints) {
            if (endpoint.interfaceName == interfaceName) ++count;
        }
    }
    return count;
}

Handle Registry::AddHandle(std::shared_ptr<Channel> channel) {
    std::lock_guard lock(mutex_);
    // Stops before an index could equal RUX_INVALID_HANDLE. The first handle is 0, the next 1, and
    // so on.
    if (handles_.size() >= RUX_INVALID_HANDLE) return RUX_INVALID_HANDLE;
    handles_.push_back(std::move(channel));
    return static_cast<Handle>(handles_.size() - 1);
}

std::shared_ptr<Channel> Registry::FindHandle(Handle handle) const {
    std::lock_guard lock(mutex_);
    // Any out-of-range handle, RUX_INVALID_HANDLE included, gives nullptr.
    return handle < handles_.size() ? handles_[handle] : nullptr;
}

}  // namespace rux::host

/*
 * Keeps, under one mutex, the servers of this process in registration order and the channels
 * behind client handles. Add and Remove maintain the server list, which the Find and Count methods
 * search linearly. AddHandle appends a channel and publishes its raw pointer into fixed-size
 * blocks through atomics, so FindHandle can read it without the mutex. The channel's shared
 * pointer stays in handles_ for as long as the registry lives.
 */
#include "shared/registry.h"

#include <stdexcept>

namespace rux::host {

Registry& Registry::Get() {
    static Registry* const registry = new Registry();
    return *registry;
}

// Every registered server is checked before the append, so a throw leaves the list unchanged. A
// clash of the server name, or of any connection name, with an existing server is refused.
void Registry::Add(const std::shared_ptr<LocalServer::State>& server) {
    std::lock_guard lock(mutex_);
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
    // Matches by address, not by name, so a server that is not in the list leaves the list as it
    // is.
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
    // seen counts matches across all servers in registration order. For example, if A offers X
    // then Y and B offers X, index 1 for X yields B's endpoint and index 2 returns false.
    std::uint32_t seen = 0;
    for (const auto& entry : servers_) {
        for (const auto& endpoint : entry->endpoints) {
            if (endpoint.interfaceName != interfaceName) continue;
            if (seen++ == index) {
                server = entry->serverName;
                service = endpoint.endpointName;
                return true;
            }
        }
    }
    return false;
}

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
    const std::size_t index = handleCount_.load(std::memory_order_relaxed);
    // The second test keeps every returned handle different from RUX_INVALID_HANDLE.
    if (index >= kMaxHandles || index >= RUX_INVALID_HANDLE) return RUX_INVALID_HANDLE;
    // Handle 300 lands in block 1, slot 44. A block is allocated on first use and published with
    // release before any handle in it is counted.
    std::atomic<HandleBlock*>& slot = handleBlocks_[index / kHandleBlockSize];
    HandleBlock* block = slot.load(std::memory_order_relaxed);
    if (block == nullptr) {
        handleBlockOwners_.push_back(std::make_unique<HandleBlock>());
        block = handleBlockOwners_.back().get();
        slot.store(block, std::memory_order_release);
    }
    (*block)[index % kHandleBlockSize] = channel.get();
    handles_.push_back(std::move(channel));
    // The count is stored last, with release, so that FindHandle's acquire load also sees the slot
    // written above.
    handleCount_.store(index + 1, std::memory_order_release);
    return static_cast<Handle>(index);
}

Channel* Registry::FindHandle(Handle handle) const {
    // A handle below the published count lies in a block that was already stored, so the block
    // pointer is not null here.
    if (handle >= handleCount_.load(std::memory_order_acquire)) return nullptr;
    const HandleBlock* block =
        handleBlocks_[handle / kHandleBlockSize].load(std::memory_order_acquire);
    return (*block)[handle % kHandleBlockSize];
}

}  // namespace rux::host

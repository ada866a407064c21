// The RuxOS IPC calls of rux/ipc.h, served on this host from the registry of
// servers in this process and, for names no server of this process has, from
// servers of other processes in the runtime directory.
#include <rux/ipc.h>

#include <cstring>
#include <string>

#include "shared/connect_diagnosis.h"
#include "shared/platform_log.h"
#include "shared/registry.h"
#include "shared/service_directory.h"
#include "socket/remote_channel.h"

using rux::host::IsValidName;
using rux::host::Registry;

namespace {

constexpr std::int32_t kNoSuchEntry = -2;      // ENOENT
constexpr std::int32_t kInvalidMessage = -22;  // EINVAL
constexpr std::int32_t kNotConnected = -107;   // ENOTCONN
constexpr std::size_t kNameCapacity = 1024;

std::int32_t HostCall(NkRuxTransport* transport, const void* request, void* /*requestExtra*/,
                      void* response, void* /*responseExtra*/) {
    if (transport == nullptr) return kInvalidMessage;
    const auto channel = Registry::Get().FindHandle(transport->handle);
    if (!channel) return kNotConnected;
    return channel->Call(request, response);
}

constexpr NkRuxTransportOps kHostTransportOps = {
    .call = &HostCall,
};

// The one name server of the host; any non-null value serves as its handle.
int nameServer;

// The `index`-th service offering `interfaceName`, counting the services of
// this process first, then those of other processes. A server name that a
// server of this process has is reached here, so its namesake elsewhere is
// not listed.
bool FindRemoteService(const std::string& interfaceName, std::uint32_t index, std::string& server,
                       std::string& service) {
    const std::uint32_t local = Registry::Get().CountServices(interfaceName);
    if (index < local) return false;
    const std::string dir = rux::host::RuntimeDirectory();
    if (!rux::host::IsTrustedDirectory(dir)) return false;
    std::uint32_t position = local;
    for (auto& entry : rux::host::ListRemoteServices(dir, interfaceName)) {
        if (Registry::Get().FindByServer(entry.server)) continue;
        if (position++ == index) {
            server = std::move(entry.server);
            service = std::move(entry.service);
            return true;
        }
    }
    return false;
}

bool CopyName(const std::string& name, char* buffer, size_t capacity) {
    if (buffer == nullptr || name.size() >= capacity) return false;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace

extern "C" {

void NkRuxTransport_Init(NkRuxTransport* transport, Handle handle, void* /*reserved*/,
                         uint32_t /*flags*/) {
    if (transport == nullptr) return;
    transport->ops = &kHostTransportOps;
    transport->handle = handle;
    transport->flags = 0;
}

Handle ServiceLocatorConnect(const char* connectionName) {
    if (!IsValidName(connectionName, kNameCapacity)) {
        // Not echoed: it may hold control characters.
        RUX_PLATFORM_LOG(rux::logger::LogLevel::Warning,
                         "the connection name is not valid (1 to 255 bytes, no '/', no '..', no "
                         "control characters)");
        return RUX_INVALID_HANDLE;
    }
    if (auto server = Registry::Get().FindByConnection(connectionName)) {
        return Registry::Get().AddHandle(rux::host::MakeLocalChannel(std::move(server)));
    }
    std::int32_t failure = 0;
    auto remote =
        rux::host::ConnectRemote(rux::host::EntryKind::ConnectionSocket, connectionName, failure);
    if (!remote) {
        // Nothing in the client's own records says where it looked.
        if (rux::logger::RUXLogger::RootLogger().IsEnabled(rux::logger::LogLevel::Warning)) {
            const std::string why = rux::host::DescribeMissingConnection(
                rux::host::RuntimeDirectory(), connectionName, failure);
            if (!why.empty()) RUX_PLATFORM_LOG(rux::logger::LogLevel::Warning, "{}", why);
        }
        return RUX_INVALID_HANDLE;
    }
    return Registry::Get().AddHandle(std::move(remote));
}

rtl_uint16_t ServiceLocatorGetRiid(Handle handle, const char* endpointName) {
    if (!IsValidName(endpointName, kNameCapacity)) return RUX_INVALID_RIID;
    const auto channel = Registry::Get().FindHandle(handle);
    if (!channel) return RUX_INVALID_RIID;
    return channel->Riid(endpointName);
}

int32_t NsCreate(const char* /*reserved*/, uint32_t /*timeout*/, NsHandle* ns) {
    if (ns == nullptr) return kInvalidMessage;
    *ns = &nameServer;
    return 0;
}

int32_t NsEnumServices(NsHandle ns, const char* interfaceName, uint32_t index, char* serverName,
                       size_t serverNameSize, char* serviceName, size_t serviceNameSize) {
    if (ns != &nameServer || !IsValidName(interfaceName, kNameCapacity)) return kInvalidMessage;
    std::string server;
    std::string service;
    if (!Registry::Get().FindService(interfaceName, index, server, service) &&
        !FindRemoteService(interfaceName, index, server, service)) {
        return kNoSuchEntry;
    }
    if (!CopyName(server, serverName, serverNameSize) ||
        !CopyName(service, serviceName, serviceNameSize)) {
        return kInvalidMessage;
    }
    return 0;
}

int32_t KnCmConnect(const char* serverName, const char* serviceName, uint32_t /*timeoutMs*/,
                    Handle* handle, uint32_t* riid) {
    if (handle == nullptr || riid == nullptr) return kInvalidMessage;
    if (!IsValidName(serverName, kNameCapacity) || !IsValidName(serviceName, kNameCapacity)) {
        return kInvalidMessage;
    }
    std::shared_ptr<rux::host::Channel> channel;
    std::uint16_t endpoint = RUX_INVALID_RIID;
    if (auto server = Registry::Get().FindByServer(serverName)) {
        endpoint = server->RiidOf(serviceName);
        if (endpoint == RUX_INVALID_RIID) return kNoSuchEntry;
        channel = rux::host::MakeLocalChannel(std::move(server));
    } else {
        std::int32_t failure = 0;
        auto remote =
            rux::host::ConnectRemote(rux::host::EntryKind::ServerSocket, serverName, failure);
        if (!remote) return failure;
        failure = remote->Lookup(serviceName, endpoint);
        if (failure != 0) return failure;
        channel = std::move(remote);
    }
    const Handle connected = Registry::Get().AddHandle(std::move(channel));
    if (connected == RUX_INVALID_HANDLE) return kNotConnected;
    *handle = connected;
    *riid = endpoint;
    return 0;
}

}  // extern "C"

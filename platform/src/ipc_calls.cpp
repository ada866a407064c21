// The RuxOS IPC calls of rux/ipc.h, served on this host from the registry of
// servers in this process.
#include <rux/ipc.h>

#include <cstring>
#include <string>

#include "registry.h"

using rux::host::IsValidName;
using rux::host::Registry;

namespace {

// Negative errno values, in the form the transport results of rux/ipc.h use; the host IPC calls
// below return them.
constexpr std::int32_t kNoSuchEntry = -2;      // ENOENT
constexpr std::int32_t kInvalidMessage = -22;  // EINVAL
constexpr std::int32_t kNotConnected = -107;   // ENOTCONN
// Longest buffer scanned for a terminating NUL. IsValidName rejects a name with no NUL in its
// first 1024 bytes before it checks the name's content.
constexpr std::size_t kNameCapacity = 1024;

// The call operation of every host transport. The channel is looked up on each exchange, so a
// handle the registry does not know gives -107. FindHandle returns a shared_ptr and drops the
// registry lock before Call runs, so a handler can use the registry without blocking on it.
std::int32_t HostCall(NkRuxTransport* transport, const void* request, void* /*requestExtra*/,
                      void* response, void* /*responseExtra*/) {
    if (transport == nullptr) return kInvalidMessage;
    const auto channel = Registry::Get().FindHandle(transport->handle);
    if (!channel) return kNotConnected;
    return channel->Call(request, response);
}

// One static ops table serves all transports, so a transport copied byte for byte still points at
// valid operations.
constexpr NkRuxTransportOps kHostTransportOps = {
    .call = &HostCall,
};

// The one name server of the host; any non-null value serves as its handle.
int nameServer;

// Writes only when the name and its NUL fit. For example, a 5-character name needs a capacity of
// at least 6. A zero capacity or a null buffer always fails, and nothing is written on failure.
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
    // Stored as 0 whatever the caller passed.
    transport->flags = 0;
}

Handle ServiceLocatorConnect(const char* connectionName) {
    if (!IsValidName(connectionName, kNameCapacity)) return RUX_INVALID_HANDLE;
    auto server = Registry::Get().FindByConnection(connectionName);
    if (!server) return RUX_INVALID_HANDLE;
    // Each successful call adds a new handle, even for a connection name already connected.
    return Registry::Get().AddHandle(rux::host::MakeLocalChannel(std::move(server)));
}

rtl_uint16_t ServiceLocatorGetRiid(Handle handle, const char* endpointName) {
    if (!IsValidName(endpointName, kNameCapacity)) return RUX_INVALID_RIID;
    const auto channel = Registry::Get().FindHandle(handle);
    if (!channel) return RUX_INVALID_RIID;
    return channel->Riid(endpointName);
}

// Every caller receives the same handle, the address of nameServer.
int32_t NsCreate(const char* /*reserved*/, uint32_t /*timeout*/, NsHandle* ns) {
    if (ns == nullptr) return kInvalidMessage;
    *ns = &nameServer;
    return 0;
}

int32_t NsEnumServices(NsHandle ns, const char* interfaceName, uint32_t index, char* serverName,
                       size_t serverNameSize, char* serviceName, size_t serviceNameSize) {
    // Only the handle that NsCreate hands out is accepted.
    if (ns != &nameServer || !IsValidName(interfaceName, kNameCapacity)) return kInvalidMessage;
    std::string server;
    std::string service;
    // An index past the last matching endpoint gives -2. A caller therefore enumerates from 0
    // until it gets -2.
    if (!Registry::Get().FindService(interfaceName, index, server, service)) return kNoSuchEntry;
    // The server name is copied before the service name is checked. If only the service buffer is
    // too small, serverName has already been written when -22 is returned.
    if (!CopyName(server, serverName, serverNameSize) ||
        !CopyName(service, serviceName, serviceNameSize)) {
        return kInvalidMessage;
    }
    return 0;
}

// The timeout is unused, because the lookup finishes at once. The riid written is the endpoint's
// index in its server. A handle is added only after the endpoint is found, so an unknown service
// leaves no handle behind.
int32_t KnCmConnect(const char* serverName, const char* serviceName, uint32_t /*timeoutMs*/,
                    Handle* handle, uint32_t* riid) {
    if (handle == nullptr || riid == nullptr) return kInvalidMessage;
    if (!IsValidName(serverName, kNameCapacity) || !IsValidName(serviceName, kNameCapacity)) {
        return kInvalidMessage;
    }
    auto server = Registry::Get().FindByServer(serverName);
    if (!server) return kNoSuchEntry;
    const std::uint16_t endpoint = server->RiidOf(serviceName);
    if (endpoint == RUX_INVALID_RIID) return kNoSuchEntry;
    const Handle connected = Registry::Get().AddHandle(rux::host::MakeLocalChannel(std::move(server)));
    if (connected == RUX_INVALID_HANDLE) return kNotConnected;
    *handle = connected;
    *riid = endpoint;
    return 0;
}

}  // extern "C"

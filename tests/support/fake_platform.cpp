/*
 * Implements the scripted platform. Each C entry point records its call in the singleton Platform,
 * then answers from the test's scripts: the connection and riid maps, the name-server functions
 * and the transport responder. Transport calls reach FakeCall through kFakeOps, and
 * Platform::Transport logs the request as an Exchange before the current responder writes the
 * reply. Per-kind attempt counters let a name-server script behave differently on retries. Reset
 * clears every script, log and counter.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstdio>

namespace fake {

namespace {

constexpr std::size_t kHeaderSize = NK_HEADER_SIZE;

void WriteAt(void* buffer, std::size_t offset, const void* data, std::size_t size) {
    std::memcpy(static_cast<std::uint8_t*>(buffer) + offset, data, size);
}

// Reads the int32 at offset 4 of the response header, where the client puts the capacity it
// offers; Exchange::Size reads the same field from a request.
std::int32_t Capacity(const void* response) {
    std::int32_t size;
    std::memcpy(&size, static_cast<const std::uint8_t*>(response) + 4, sizeof size);
    return size;
}

// Records the handle and whether each extra pointer was passed, then lets Platform::Transport
// produce the result.
std::int32_t FakeCall(NkRuxTransport* transport, const void* request, void* requestExtra,
                      void* response, void* responseExtra) {
    Platform::Get().Record(
        {"call",
         {std::to_string(transport->handle), requestExtra == nullptr ? "null" : "extra",
          responseExtra == nullptr ? "null" : "extra"}});
    return Platform::Get().Transport(transport->handle, request, response);
}

constexpr NkRuxTransportOps kFakeOps = {.call = &FakeCall};

// Only its address matters: NsCreate hands it out, and NsEnumServices compares against it to
// record "ns" or "bad-ns".
int fakeNameServer;

}  // namespace

Responder ReplyId(std::int64_t id) {
    return [id](const Exchange&, void* response) {
        WriteAt(response, kHeaderSize, &id, sizeof id);
        return 0;
    };
}

Responder ReplyError(std::uint16_t code, std::int64_t idField) {
    return [code, idField](const Exchange&, void* response) {
        const std::int32_t size = static_cast<std::int32_t>(0x80000000u | 32u);
        WriteAt(response, 4, &size, sizeof size);
        WriteAt(response, kHeaderSize, &idField, sizeof idField);
        WriteAt(response, kHeaderSize, &code, sizeof code);
        return 0;
    };
}

// Needs a capacity of at least 1056 bytes, else returns -74 and writes nothing; zeroes the
// 1024-byte topic field, copies at most 1024 topic bytes into it and puts the bundle id in bytes
// 1048 to 1055.
Responder ReplyWait(const std::string& topic, std::int64_t bundleId) {
    return [topic, bundleId](const Exchange&, void* response) {
        if (Capacity(response) < 1056) return -74;
        std::memset(static_cast<std::uint8_t*>(response) + kHeaderSize, 0, 1024);
        WriteAt(response, kHeaderSize, topic.data(), std::min<std::size_t>(topic.size(), 1024));
        WriteAt(response, 1048, &bundleId, sizeof bundleId);
        return 0;
    };
}

Responder FailTransport(std::int32_t result) {
    return [result](const Exchange&, void*) { return result; };
}

Platform& Platform::Get() {
    // Allocated and never deleted, so its destructor never runs and calls made during process exit
    // still find a live object.
    static Platform* const platform = new Platform();
    return *platform;
}

void Platform::Reset() {
    std::lock_guard lock(mutex_);
    connections.clear();
    riids.clear();
    nsCreateResult = 0;
    enumServices = nullptr;
    connect = nullptr;
    responder = ReplyId(0);
    calls_.clear();
    exchanges_.clear();
    attempts_.clear();
}

std::vector<PlatformCall> Platform::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Exchange> Platform::Exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

std::vector<std::string> Platform::CallNames() const {
    std::vector<std::string> names;
    for (const auto& call : Calls()) names.push_back(call.function);
    return names;
}

void Platform::Record(PlatformCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Counts from 1 per key; the keys are "enum:" or "connect:" plus a name, so each interface or
// service has its own sequence.
int Platform::NextAttempt(const std::string& key) {
    std::lock_guard lock(mutex_);
    return ++attempts_[key];
}

std::int32_t Platform::Transport(Handle handle, const void* request, void* response) {
    Exchange exchange{handle, {}};
    const std::int32_t size = [&] {
        std::int32_t value;
        std::memcpy(&value, static_cast<const std::uint8_t*>(request) + 4, sizeof value);
        return value;
    }();
    const auto* bytes = static_cast<const std::uint8_t*>(request);
    // Copies as many bytes as the request's size field states; a negative size copies none.
    exchange.request.assign(bytes, bytes + std::max<std::int32_t>(size, 0));
    Responder answer;
    {
        std::lock_guard lock(mutex_);
        exchanges_.push_back(exchange);
        // The responder is copied under the lock but run after the lock is released, so it may
        // call Record or other locked methods without deadlocking, and a concurrent Reset cannot
        // destroy it mid-call.
        answer = responder;
    }
    return answer ? answer(exchange, response) : 0;
}

}  // namespace fake

extern "C" {

void NkRuxTransport_Init(NkRuxTransport* transport, Handle handle, void* reserved, uint32_t flags) {
    fake::Platform::Get().Record(
        {"NkRuxTransport_Init",
         {std::to_string(handle), reserved == nullptr ? "null" : "set", std::to_string(flags)}});
    transport->ops = &fake::kFakeOps;
    transport->handle = handle;
    transport->flags = flags;
}

Handle ServiceLocatorConnect(const char* connectionName) {
    auto& platform = fake::Platform::Get();
    platform.Record({"ServiceLocatorConnect", {connectionName}});
    const auto found = platform.connections.find(connectionName);
    return found == platform.connections.end() ? RUX_INVALID_HANDLE : found->second;
}

rtl_uint16_t ServiceLocatorGetRiid(Handle handle, const char* endpointName) {
    auto& platform = fake::Platform::Get();
    platform.Record({"ServiceLocatorGetRiid", {std::to_string(handle), endpointName}});
    const auto found = platform.riids.find(endpointName);
    return found == platform.riids.end() ? RUX_INVALID_RIID : found->second;
}

int32_t NsCreate(const char* reserved, uint32_t timeout, NsHandle* ns) {
    auto& platform = fake::Platform::Get();
    platform.Record(
        {"NsCreate", {reserved == nullptr ? "null" : reserved, std::to_string(timeout)}});
    // The handle is written only on success; a scripted failure leaves *ns as the caller had it.
    if (platform.nsCreateResult == 0) *ns = &fake::fakeNameServer;
    return platform.nsCreateResult;
}

int32_t NsEnumServices(NsHandle ns, const char* interfaceName, uint32_t index, char* serverName,
                       size_t serverNameSize, char* serviceName, size_t serviceNameSize) {
    auto& platform = fake::Platform::Get();
    platform.Record(
        {"NsEnumServices",
         {ns == &fake::fakeNameServer ? "ns" : "bad-ns", interfaceName, std::to_string(index),
          std::to_string(serverNameSize), std::to_string(serviceNameSize)}});
    // Counted before the script check, so calls made while no script is set still advance the
    // attempt number.
    const int attempt = platform.NextAttempt(std::string("enum:") + interfaceName);
    if (!platform.enumServices) return -2;
    std::string server;
    std::string service;
    const std::int32_t result =
        platform.enumServices(interfaceName, index, attempt, server, service);
    if (result == 0) {
        // snprintf cuts each name to the caller's buffer size and terminates it whenever that size
        // is non-zero.
        std::snprintf(serverName, serverNameSize, "%s", server.c_str());
        std::snprintf(serviceName, serviceNameSize, "%s", service.c_str());
    }
    return result;
}

int32_t KnCmConnect(const char* serverName, const char* serviceName, uint32_t timeoutMs,
                    Handle* handle, uint32_t* riid) {
    auto& platform = fake::Platform::Get();
    // Dereferences handle and riid to record their incoming values, so both must be valid
    // pointers; the script gets them by reference and sets the outputs.
    platform.Record({"KnCmConnect",
                     {serverName, serviceName, std::to_string(timeoutMs), std::to_string(*handle),
                      std::to_string(*riid)}});
    const int attempt = platform.NextAttempt(std::string("connect:") + serviceName);
    if (!platform.connect) return -2;
    return platform.connect(serverName, serviceName, attempt, *handle, *riid);
}

}  // extern "C"

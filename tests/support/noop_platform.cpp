/*
 * Implements the platform entry points with fixed answers and a transport that fills replies in
 * place from static state: a failure result, a topic and a bundle-id counter. NoopTransportCall
 * picks the reply kind from the capacity in the response header. SetWaitTopic writes an unguarded
 * buffer, so it must run while no call is in flight.
 */
#include "noop_platform.h"

#include <atomic>
#include <cstring>
#include <string_view>

namespace noop {

namespace {

constexpr Handle kHandle = 1;
constexpr std::size_t kHeaderSize = NK_HEADER_SIZE;
constexpr std::size_t kIdReplySize = kHeaderSize + sizeof(std::int64_t);
// A Wait reply: header, 1024-byte topic field, bundle id.
constexpr std::size_t kWaitReplySize = kHeaderSize + 1024 + sizeof(std::int64_t);
// Includes the terminator, so a topic keeps at most 63 bytes.
constexpr std::size_t kTopicCapacity = 64;

std::atomic<std::int32_t> transportResult{0};
// Starts at 1 and rises by one for each Wait reply, across all threads.
std::atomic<std::int64_t> nextBundleId{1};

// Written only while no call runs (set-up of a test or benchmark).
char waitTopic[kTopicCapacity] = "bench.topic";
std::size_t waitTopicLength = std::strlen(waitTopic);

const NkRuxTransportOps kNoopOps = {
    .call = &NoopTransportCall,
};

int nameServer;

}  // namespace

void SetTransportResult(std::int32_t result) {
    transportResult.store(result, std::memory_order_relaxed);
}

// A 3-byte topic copies 3 bytes and puts the terminator at index 3; a 100-byte topic keeps its
// first 63 bytes, with the terminator at index 63.
void SetWaitTopic(std::string_view topic) {
    waitTopicLength = topic.size() < kTopicCapacity ? topic.size() : kTopicCapacity - 1;
    std::memcpy(waitTopic, topic.data(), waitTopicLength);
    waitTopic[waitTopicLength] = '\0';
}

// Out of line and by name, so that callgrind can leave it out of the count.
__attribute__((noinline)) std::int32_t NoopTransportCall(NkRuxTransport* /*transport*/,
                                                         const void* /*request*/,
                                                         void* /*requestExtra*/, void* response,
                                                         void* /*responseExtra*/) {
    const std::int32_t result = transportResult.load(std::memory_order_relaxed);
    // A non-zero result returns before the response is touched.
    if (result != 0) return result;
    auto* bytes = static_cast<unsigned char*>(response);
    NkMessageHeader header;
    std::memcpy(&header, bytes, sizeof header);
    const auto capacity = static_cast<std::size_t>(header.size);
    // The capacity picks the reply: room for a Wait reply gets the topic and a bundle id, room for
    // an id gets 1, and anything smaller is left unwritten.
    if (capacity >= kWaitReplySize) {
        // Copies the terminator as well; the bundle id goes in the last eight bytes of the Wait
        // reply.
        std::memcpy(bytes + kHeaderSize, waitTopic, waitTopicLength + 1);
        const std::int64_t bundleId = nextBundleId.fetch_add(1, std::memory_order_relaxed);
        std::memcpy(bytes + kWaitReplySize - sizeof bundleId, &bundleId, sizeof bundleId);
    } else if (capacity >= kIdReplySize) {
        const std::int64_t id = 1;
        std::memcpy(bytes + kHeaderSize, &id, sizeof id);
    }
    return 0;
}

}  // namespace noop

extern "C" {

void NkRuxTransport_Init(NkRuxTransport* transport, Handle handle, void* /*reserved*/,
                         uint32_t /*flags*/) {
    if (transport == nullptr) return;
    transport->ops = &noop::kNoopOps;
    transport->handle = handle;
    transport->flags = 0;
}

Handle ServiceLocatorConnect(const char* connectionName) {
    // Any non-null name connects, always to handle 1.
    return connectionName != nullptr ? noop::kHandle : RUX_INVALID_HANDLE;
}

rtl_uint16_t ServiceLocatorGetRiid(Handle handle, const char* endpointName) {
    // Riids exist only on handle 1, for the three bus endpoints; every other name gets
    // RUX_INVALID_RIID.
    if (handle != noop::kHandle || endpointName == nullptr) return RUX_INVALID_RIID;
    const std::string_view name(endpointName);
    if (name == "vx.MessageBusComponent.ctl") return 1;
    if (name == "vx.MessageBusComponent.provider") return 2;
    if (name == "vx.MessageBusComponent.subs") return 3;
    return RUX_INVALID_RIID;
}

int32_t NsCreate(const char* /*reserved*/, uint32_t /*timeout*/, NsHandle* ns) {
    if (ns == nullptr) return -22;
    *ns = &noop::nameServer;
    return 0;
}

int32_t NsEnumServices(NsHandle /*ns*/, const char* /*interfaceName*/, uint32_t /*index*/,
                       char* /*serverName*/, size_t /*serverNameSize*/, char* /*serviceName*/,
                       size_t /*serviceNameSize*/) {
    // Returns -2 for every query, so service discovery never finds a server.
    return -2;
}

int32_t KnCmConnect(const char* /*serverName*/, const char* /*serviceName*/, uint32_t /*timeoutMs*/,
                    Handle* /*handle*/, uint32_t* /*riid*/) {
    return -2;
}

}  // extern "C"

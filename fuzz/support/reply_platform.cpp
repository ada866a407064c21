/*
 * Stands in for the platform's IPC entry points so that the client library runs against a script.
 * Transport init installs ScriptedCall, which takes the oldest queued reply under the mutex and
 * copies it into the response buffer, up to the buffer's capacity. Each call, scripted or not, is
 * recorded as an exchange. Queue, ClearScript and TakeExchanges share the same mutex-guarded
 * script and record.
 */
#include "reply_platform.h"

#include <rux/ipc.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

namespace reply_platform {

namespace {

constexpr Handle kHandle = 1;
constexpr std::int32_t kNotConnected = -107;
constexpr std::size_t kMaxMessage = 4096;

std::mutex mutex;
std::deque<ScriptedReply> script;
std::vector<Exchange> exchanges;

// The size field sits at byte offset 4 of the message header; memcpy reads it regardless of
// alignment.
std::int32_t SizeField(const void* message) {
    std::int32_t size = 0;
    std::memcpy(&size, static_cast<const std::uint8_t*>(message) + 4, sizeof size);
    return size;
}

// A negative size counts as 0 and a large one is clamped: a size field of -5 gives 0, and 10000
// gives 4096.
std::size_t Bounded(std::int32_t size) {
    return size < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(size), kMaxMessage);
}

std::int32_t ScriptedCall(NkRuxTransport*, const void* request, void*, void* response, void*) {
    // Raised to at least the header size, so even a message claiming size 0 records its header.
    const std::size_t requestSize =
        std::max<std::size_t>(Bounded(SizeField(request)), NK_HEADER_SIZE);
    // Capacity comes from the response buffer's own size field, read before any reply bytes
    // overwrite it.
    const std::size_t capacity =
        std::max<std::size_t>(Bounded(SizeField(response)), NK_HEADER_SIZE);
    std::lock_guard lock(mutex);
    // With an empty script the response is left untouched, but the exchange is still recorded.
    std::int32_t result = kNotConnected;
    if (!script.empty()) {
        const ScriptedReply& reply = script.front();
        if (!reply.bytes.empty()) {
            // A reply longer than the buffer is cut: 100 reply bytes into a 64-byte capacity
            // copies 64.
            std::memcpy(response, reply.bytes.data(), std::min(reply.bytes.size(), capacity));
        }
        result = reply.transportResult;
        script.pop_front();
    }
    const auto* in = static_cast<const std::uint8_t*>(request);
    const auto* out = static_cast<const std::uint8_t*>(response);
    // Recorded after the copy, so the response shows the buffer as the client will read it.
    exchanges.push_back({{in, in + requestSize}, {out, out + capacity}});
    return result;
}

const NkRuxTransportOps kScriptedOps = {.call = &ScriptedCall};

}  // namespace

void Queue(ScriptedReply reply) {
    std::lock_guard lock(mutex);
    script.push_back(std::move(reply));
}

void ClearScript() {
    std::lock_guard lock(mutex);
    script.clear();
}

std::vector<Exchange> TakeExchanges() {
    std::lock_guard lock(mutex);
    return std::exchange(exchanges, {});
}

}  // namespace reply_platform

extern "C" {

// The handle is kept; the remaining arguments are ignored.
void NkRuxTransport_Init(NkRuxTransport* transport, Handle handle, void*, uint32_t) {
    if (transport == nullptr) return;
    transport->ops = &reply_platform::kScriptedOps;
    transport->handle = handle;
    transport->flags = 0;
}

Handle ServiceLocatorConnect(const char* connectionName) {
    return connectionName != nullptr ? reply_platform::kHandle : RUX_INVALID_HANDLE;
}

// Only kHandle together with one of the three bus endpoint names yields an interface id.
rtl_uint16_t ServiceLocatorGetRiid(Handle handle, const char* endpointName) {
    if (handle != reply_platform::kHandle || endpointName == nullptr) return RUX_INVALID_RIID;
    const std::string_view name(endpointName);
    if (name == "vx.MessageBusComponent.ctl") return reply_platform::kCtlRiid;
    if (name == "vx.MessageBusComponent.provider") return reply_platform::kProviderRiid;
    if (name == "vx.MessageBusComponent.subs") return reply_platform::kSubsRiid;
    return RUX_INVALID_RIID;
}

int32_t NsCreate(const char*, uint32_t, NsHandle* ns) {
    // The address of a static object gives a non-null handle that stays valid for the life of the
    // process.
    static int nameServer;
    if (ns == nullptr) return -22;
    *ns = &nameServer;
    return 0;
}

int32_t NsEnumServices(NsHandle, const char*, uint32_t, char*, size_t, char*, size_t) { return -2; }

// Always fails with -2 and writes no outputs, whatever its arguments.
int32_t KnCmConnect(const char*, const char*, uint32_t, Handle*, uint32_t*) { return -2; }

}  // extern "C"

// Finds one interface of a service through the name server and connects to
// it, waiting and retrying, so that an application may start before the
// service it needs. Internal to the client library (not installed).
#pragma once

#include <rux/ipc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "client_log.h"

namespace message_bus {

// One interface found and connected: its runtime interface id and a
// transport already initialised over the new handle.
struct DynamicProxy {
    std::uint32_t riid = 0;
    NkRuxTransport transport{};
};

namespace detail {

inline constexpr std::size_t kNameBufferSize = 1024;
inline constexpr int kEnumAttempts = 10;
inline constexpr int kConnectAttempts = 10;
inline constexpr std::chrono::nanoseconds kRetryPause = std::chrono::seconds(5);
inline constexpr std::uint32_t kConnectTimeout = 5000;
inline constexpr std::uint32_t kNsCreateTimeout = 0xFFFFFFFFu;

using PauseFunction = void (*)(std::chrono::nanoseconds);

inline void SleepFor(std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); }

// The pause after a failed attempt. Only tests replace it, to count pauses
// instead of sleeping through them.
inline std::atomic<PauseFunction> retryPause{&SleepFor};

}  // namespace detail

// Empty on every failure; each failure is logged at level 3.
inline std::optional<DynamicProxy> CreateDynamicProxy(const std::string& interfaceName,
                                                      std::uint32_t index) {
    using rux::logger::LogLevel;
    MB_LOG(LogLevel::Info, "Create dymanic proxy with interface {} and index {}", interfaceName,
           index);

    NsHandle ns = nullptr;
    if (NsCreate(nullptr, detail::kNsCreateTimeout, &ns) != 0) {
        MB_LOG(LogLevel::Warning, "Cannot create NS");
        return std::nullopt;
    }

    char serverName[detail::kNameBufferSize] = {};
    char serviceName[detail::kNameBufferSize] = {};

    bool listed = false;
    for (int attempt = 0; attempt < detail::kEnumAttempts && !listed; ++attempt) {
        listed = NsEnumServices(ns, interfaceName.c_str(), index, serverName, sizeof serverName,
                                serviceName, sizeof serviceName) == 0;
        if (!listed) detail::retryPause.load()(detail::kRetryPause);
    }
    if (!listed) {
        MB_LOG(LogLevel::Warning, "Cannot enum services by interface {} and service index {}",
               interfaceName, index);
        return std::nullopt;
    }

    // The names go on to KnCmConnect and into log texts as C strings.
    serverName[sizeof serverName - 1] = '\0';
    serviceName[sizeof serviceName - 1] = '\0';

    Handle handle = RUX_INVALID_HANDLE;
    std::uint32_t riid = 0;
    std::int32_t result = -1;
    for (int attempt = 0; attempt < detail::kConnectAttempts && result != 0; ++attempt) {
        result = KnCmConnect(serverName, serviceName, detail::kConnectTimeout, &handle, &riid);
        if (result != 0) detail::retryPause.load()(detail::kRetryPause);
    }
    if (result != 0) {
        MB_LOG(LogLevel::Warning,
               "Cannot connect to service {}, server {}, interface {} with result {}",
               static_cast<const char*>(serviceName), static_cast<const char*>(serverName),
               interfaceName, result);
        return std::nullopt;
    }

    MB_LOG(LogLevel::Info, "KnCmConnect accepted server = {}, service = {}",
           static_cast<const char*>(serverName), static_cast<const char*>(serviceName));
    if (handle == RUX_INVALID_HANDLE) {
        MB_LOG(LogLevel::Warning, "Handle is invalid during connect to service {}",
               static_cast<const char*>(serviceName));
        return std::nullopt;
    }

    DynamicProxy proxy;
    proxy.riid = riid;
    NkRuxTransport_Init(&proxy.transport, handle, nullptr, 0);
    return proxy;
}

}  // namespace message_bus

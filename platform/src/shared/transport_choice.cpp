// Which transport a client offers: RUX_IPC_TRANSPORT, read at each connect so
// that a process may change it between connections.
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "rux/host_services.h"
#include "shared/platform_log.h"

namespace rux::host {

std::optional<IpcTransport> ParseIpcTransport(std::string_view text) {
    if (text == "auto") return IpcTransport::Auto;
    if (text == "socket") return IpcTransport::Socket;
    return std::nullopt;
}

IpcTransport ClientIpcTransport() {
    const char* text = std::getenv("RUX_IPC_TRANSPORT");
    if (text == nullptr || *text == '\0') return IpcTransport::Auto;
    if (const auto transport = ParseIpcTransport(text)) return *transport;
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        RUX_PLATFORM_LOG(logger::LogLevel::Warning,
                         "RUX_IPC_TRANSPORT '{}' is not a transport; the accepted values are auto "
                         "and socket; using auto",
                         text);
    }
    return IpcTransport::Auto;
}

}  // namespace rux::host

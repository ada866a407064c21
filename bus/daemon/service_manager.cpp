#include "daemon/service_manager.h"

#include <systemd/sd-daemon.h>

#include <system_error>

#include "core/service_log.h"

namespace message_bus::service {

namespace {

void Notify(const char* state) {
    // Keeps NOTIFY_SOCKET for children, of which the daemon has none; a
    // failure costs the manager's view of the daemon, not the service.
    const int result = sd_notify(0, state);
    if (result < 0) {
        BUS_LOG(rux::logger::LogLevel::Warning, "Cannot notify the service manager ({}): {}", state,
                std::generic_category().message(-result));
    }
}

}  // namespace

void NotifyReady() { Notify("READY=1"); }

void NotifyStopping() { Notify("STOPPING=1"); }

}  // namespace message_bus::service

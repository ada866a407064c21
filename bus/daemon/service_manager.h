// Tells the service manager (systemd, with Type=notify) how the daemon is
// doing, through the socket named by NOTIFY_SOCKET. Without that variable,
// as when started by hand, every call does nothing.
#pragma once

namespace message_bus::service {

// "READY=1": the daemon accepts requests.
void NotifyReady();

// "STOPPING=1": the daemon has begun to stop.
void NotifyStopping();

}  // namespace message_bus::service

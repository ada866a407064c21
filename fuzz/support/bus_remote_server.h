// A RemoteServer that offers the bus service's three endpoints over a bus
// core which each fuzz input replaces, in a runtime directory of its own: the
// server that the fuzz targets playing hostile clients talk to. It lives
// until the process exits, when it stops and removes its directory.
#pragma once

#include <rux/host_services.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/bus_core.h"

namespace fuzzing {

class BusRemoteServer {
public:
    // Starts the server for `connection` under `serverName`; aborts when it
    // cannot. `report` is printed to stderr at exit, before it stops.
    static BusRemoteServer& Start(const std::string& connection, const std::string& serverName,
                                  rux::host::IpcTransport transport, std::size_t queueLimit,
                                  void (*report)());

    // The socket clients connect to.
    const std::string& SocketPath() const { return socketPath_; }
    rux::host::RemoteServer& Remote() { return *remote_; }

    // A fresh core for the next input; the endpoints serve it from now on.
    void ResetCore();

private:
    BusRemoteServer() = default;
    std::shared_ptr<message_bus::service::BusCore> Core();
    static void StopAtExit();

    std::string dir_;
    std::string socketPath_;
    std::size_t queueLimit_ = 0;
    void (*report_)() = nullptr;
    std::mutex coreMutex_;
    std::shared_ptr<message_bus::service::BusCore> core_;
    std::unique_ptr<rux::host::RemoteServer> remote_;
};

}  // namespace fuzzing

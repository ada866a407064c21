// messagebusd: the bus service as a process of its own, reached by clients of
// other processes through the platform's IPC, statically under its connection
// names or dynamically through the name server.
//
// Prints "ready" on stdout once it accepts requests. With --federation it
// also joins the federation of hosts, in the background: local clients are
// served whatever NATS does. On SIGINT or SIGTERM it gives bundles still on
// their way to the federation a few seconds, fails every pending wait,
// withdraws what it registered and exits with 0.
#include <pthread.h>
#include <rux/host_services.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "core/bus_core.h"
#include "core/service_log.h"
#include "daemon/daemon_options.h"
#include "dispatch/bus_endpoints.h"
#include "federation/federation_link.h"

namespace {

using message_bus::service::BusCore;
using rux::logger::LogLevel;

// Blocks the stop signals in the calling thread and in every thread it
// starts afterwards, so that only WaitForStopSignal receives them.
sigset_t BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

int WaitForStopSignal(const sigset_t& signals) {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    message_bus::service::DaemonOptions options;
    const auto parsed =
        message_bus::service::ParseDaemonOptions(argc, argv, options, std::cout, std::cerr);
    if (!parsed.run) return parsed.exitStatus;

    const sigset_t stopSignals = BlockStopSignals();
    // A client that vanishes mid-reply must cost its connection, not the service.
    std::signal(SIGPIPE, SIG_IGN);

    const auto core = std::make_shared<BusCore>(message_bus::service::BusSettings{options.queueLimit});
    std::shared_ptr<message_bus::federation::FederationLink> federation;
    if (!options.federation.urls.empty()) {
        federation = std::make_shared<message_bus::federation::FederationLink>(options.federation, *core);
        core->SetFederationHooks(federation);
    }
    rux::host::RemoteServerOptions serverOptions;
    serverOptions.runtimeDir = options.runtimeDir;
    serverOptions.onPeerGone = [core](rux::host::PeerId peer) {
        if (peer != rux::host::kSameProcess) core->RemoveOwner(peer);
    };

    std::unique_ptr<rux::host::RemoteServer> server;
    try {
        server = std::make_unique<rux::host::RemoteServer>(
            options.connectionNames, options.serverName, message_bus::service::MakeBusEndpoints(core),
            std::move(serverOptions));
    } catch (const std::exception& error) {
        BUS_LOG(LogLevel::Critical, "Cannot start the bus service: {}", error.what());
        std::fprintf(stderr, "messagebusd: cannot start the bus service: %s\n", error.what());
        return 1;
    }
    std::string connections;
    for (const std::string& name : options.connectionNames) {
        connections += connections.empty() ? name : ", " + name;
    }
    BUS_LOG(LogLevel::Info, "Serving connections {} as server {}, queue limit {}", connections,
            options.serverName, options.queueLimit);
    if (federation) federation->Start();
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    const int received = WaitForStopSignal(stopSignals);
    BUS_LOG(LogLevel::Info, "Stopping on signal {}", received);
    if (federation) {
        federation->Stop();
        core->SetFederationHooks(nullptr);
    }
    // Pending waits first: the server waits for its threads, some of which
    // are blocked in a wait.
    core->Stop();
    server->Stop();
    server.reset();
    // The NATS library's threads end before the link they call back goes.
    if (federation) nats_CloseAndWait(5000);
    federation.reset();
    BUS_LOG(LogLevel::Info, "Stopped");
    return 0;
}

// messagebusd: the bus service as a process of its own, reached by clients of
// other processes through the platform's IPC, statically under its connection
// names or dynamically through the name server.
//
// Besides the three interfaces of the client library it offers the read-only
// insight interface, and with --metrics a Prometheus endpoint.
//
// Prints "ready" on stdout once it accepts requests (after a line
// "metrics http://HOST:PORT/metrics" when it serves metrics) and tells the
// service manager so. With --federation it also joins the federation of
// hosts, in the background: local clients are served whatever NATS does.
// On SIGINT or SIGTERM it gives bundles still on their way to the federation
// a few seconds, fails every pending wait,
// withdraws what it registered and exits with 0.
#include <pthread.h>
#include <rux/host_services.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/bus_core.h"
#include "core/service_log.h"
#include "daemon/daemon_options.h"
#include "daemon/server_clients.h"
#include "daemon/service_manager.h"
#include "dispatch/bus_endpoints.h"
#include "federation/federation_link.h"
#include "insight/insight_service.h"
#include "metrics/metrics_exporter.h"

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

// Raises the soft limit of open descriptors to the hard one: each client
// connection costs one. Returns the limit now in force.
rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    }
    return limit.rlim_cur;
}

int WaitForStopSignal(const sigset_t& signals) {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    return received;
}

int Serve(int argc, char** argv) {
    message_bus::service::DaemonOptions options;
    const auto parsed =
        message_bus::service::ParseDaemonOptions(argc, argv, options, std::cout, std::cerr);
    if (!parsed.run) return parsed.exitStatus;

    const sigset_t stopSignals = BlockStopSignals();
    // A client that vanishes mid-reply must cost its connection, not the service.
    std::signal(SIGPIPE, SIG_IGN);

    const rlim_t descriptors = RaiseDescriptorLimit();

    const auto core =
        std::make_shared<BusCore>(message_bus::service::BusSettings{options.queueLimit});
    // The core asks the server whether a client is still there. The server
    // serves from inside its constructor, before the pointer to it is set; a
    // request in that moment waits the few instructions until it is.
    auto serverOfCore = std::make_shared<std::atomic<const rux::host::RemoteServer*>>(nullptr);
    core->SetOwnerCheck([serverOfCore](message_bus::service::OwnerId owner) {
        const rux::host::RemoteServer* server = nullptr;
        while ((server = serverOfCore->load(std::memory_order_acquire)) == nullptr) {
            std::this_thread::yield();
        }
        return server->PeerAlive(owner);
    });
    std::shared_ptr<message_bus::federation::FederationLink> federation;
    if (!options.federation.urls.empty()) {
        federation =
            std::make_shared<message_bus::federation::FederationLink>(options.federation, *core);
        core->SetFederationHooks(federation);
    }
    rux::host::RemoteServerOptions serverOptions;
    serverOptions.runtimeDir = options.runtimeDir;
    serverOptions.transport = options.transport;
    serverOptions.onPeerGone = [core](rux::host::PeerId peer) {
        if (peer != rux::host::kSameProcess) core->RemoveOwner(peer);
    };

    const auto clients = std::make_shared<message_bus::service::ServerClients>();
    message_bus::service::InsightSources sources;
    sources.clients = [clients] { return clients->Clients(); };
    sources.pidOf = [clients](rux::host::PeerId peer) { return clients->PidOf(peer); };
    if (federation) {
        sources.federation = [federation] {
            using message_bus::federation::LinkState;
            const auto status = federation->Status();
            message_bus::service::FederationFigures figures;
            figures.state = status.state == LinkState::Connecting ? 1
                            : status.state == LinkState::Up       ? 2
                            : status.state == LinkState::Down     ? 3
                                                                  : 4;
            figures.hostName = status.hostName;
            figures.run = status.run;
            figures.buffered = status.outboundBuffered;
            figures.sent = status.sent;
            figures.received = status.received;
            figures.duplicates = status.duplicatesDropped;
            figures.undecodable = status.undecodableDropped;
            figures.lostInbound = status.lostInbound;
            figures.lostOutbound = status.lostOutbound;
            figures.streamsLost = status.streamsLost;
            return figures;
        };
    }
    auto endpoints = message_bus::service::MakeBusEndpoints(core);
    endpoints.push_back(message_bus::service::MakeInsightEndpoint(core, sources));

    std::unique_ptr<message_bus::service::MetricsExporter> metrics;
    if (!options.metricsAddress.empty()) {
        std::string error;
        metrics = message_bus::service::MetricsExporter::Start(
            options.metricsAddress, core, sources.clients, error, sources.federation);
        if (!metrics) {
            BUS_LOG(LogLevel::Critical, "Cannot serve metrics on {}: {}", options.metricsAddress,
                    error);
            std::fprintf(stderr, "messagebusd: cannot serve metrics on %s: %s\n",
                         options.metricsAddress.c_str(), error.c_str());
            return 1;
        }
    }

    std::unique_ptr<rux::host::RemoteServer> server;
    try {
        server = std::make_unique<rux::host::RemoteServer>(options.connectionNames,
                                                           options.serverName, std::move(endpoints),
                                                           std::move(serverOptions));
    } catch (const std::exception& error) {
        BUS_LOG(LogLevel::Critical, "Cannot start the bus service: {}", error.what());
        std::fprintf(stderr, "messagebusd: cannot start the bus service: %s\n", error.what());
        return 1;
    }
    serverOfCore->store(server.get(), std::memory_order_release);
    std::string connections;
    for (const std::string& name : options.connectionNames) {
        connections += connections.empty() ? name : ", " + name;
    }
    const std::string runtimeDir =
        options.runtimeDir.empty() ? rux::host::RuntimeDirectory() : options.runtimeDir;
    // Where clients must look: a client under another runtime directory or
    // connection name does not find this service.
    BUS_LOG(LogLevel::Info,
            "Serving in runtime directory {}: connections {}, server {}, queue limit {}, "
            "open descriptors limit {}",
            runtimeDir, connections, options.serverName, options.queueLimit,
            static_cast<unsigned long long>(descriptors));
    clients->Attach(server.get());
    if (metrics) {
        const std::string host =
            options.metricsAddress.substr(0, options.metricsAddress.rfind(':'));
        BUS_LOG(LogLevel::Info, "Serving metrics on {}:{}", host, metrics->Port());
        std::printf("metrics http://%s:%d/metrics\n", host.c_str(), metrics->Port());
    }
    if (federation) federation->Start();
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    message_bus::service::NotifyReady();

    const int received = WaitForStopSignal(stopSignals);
    BUS_LOG(LogLevel::Info, "Stopping on signal {}", received);
    message_bus::service::NotifyStopping();
    if (federation) {
        federation->Stop();
        core->SetFederationHooks(nullptr);
    }
    // Pending waits first: the server waits for its threads, some of which
    // are blocked in a wait. The metrics endpoint and the server's threads
    // end before the server they report on goes.
    metrics.reset();
    core->Stop();
    server->Stop();
    clients->Attach(nullptr);
    server.reset();
    // The NATS library's threads end before the link they call back goes.
    if (federation) nats_CloseAndWait(5000);
    federation.reset();
    BUS_LOG(LogLevel::Info, "Stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Serve(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "messagebusd: %s\n", error.what());
        return 1;
    }
}

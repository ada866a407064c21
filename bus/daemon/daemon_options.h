// Command line of messagebusd:
//   messagebusd [--runtime-dir DIR] [--connection NAME]... [--server-name NAME]
//               [--queue-limit N] [--transport auto|socket] [--metrics HOST:PORT] [--federation
//               URL[,URL...] [--host-name NAME]
//               [--federation-stream NAME] [--federation-prefix PREFIX]
//               [--federation-replicas N] [--federation-buffer N]
//               [--federation-retention SECONDS] [--federation-credentials FILE]
//               [--federation-login FILE] [--federation-ca FILE]
//               [--federation-key FILE] [--federation-trust DIR|FILE]]
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "core/bus_core.h"
#include "federation/federation_settings.h"
#include "rux/host_services.h"

namespace message_bus::service {

struct DaemonOptions {
    std::string runtimeDir;                    // empty: the platform's default directory
    std::vector<std::string> connectionNames;  // static connection names
    std::string serverName = "messagebusd";    // name the name server lists the interfaces under
    std::size_t queueLimit = kDefaultQueueLimit;
    rux::host::IpcTransport transport = rux::host::IpcTransport::Auto;
    std::string metricsAddress;  // empty: no metrics endpoint
    // Federated with other hosts when `federation.urls` is not empty; the
    // host name defaults to the machine's.
    federation::FederationSettings federation;
};

struct ParseOutcome {
    bool run;        // false: exit at once with `exitStatus`
    int exitStatus;  // 0 after --help, 2 after a usage error
};

// Parses the arguments into `options`. Help goes to `out`, a usage error to
// `err` as one line naming the offending option.
ParseOutcome ParseDaemonOptions(int argc, const char* const* argv, DaemonOptions& options,
                                std::ostream& out, std::ostream& err);

}  // namespace message_bus::service

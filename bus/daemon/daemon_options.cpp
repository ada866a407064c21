#include "daemon/daemon_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>

#include "cli/option_checks.h"
#include "daemon/listen_address.h"
#include "dispatch/bus_endpoints.h"

namespace message_bus::service {

namespace {

// Deliveries queued per subscriber at most; each costs a few dozen bytes.
constexpr std::int64_t kMaxQueueLimit = 16777216;

const CLI::Validator kListenAddress(
    [](std::string& address) { return CheckListenAddress(address); }, "HOST:PORT");

}  // namespace

ParseOutcome ParseDaemonOptions(int argc, const char* const* argv, DaemonOptions& options,
                                std::ostream& out, std::ostream& err) {
    CLI::App app{"The message bus service: routes bundles between publishers and subscribers of "
                 "other processes",
                 "messagebusd"};
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return std::string("messagebusd: ") + error.what() + " (see --help)\n";
    });
    app.add_option("--runtime-dir", options.runtimeDir,
                   "Directory through which clients find the service (default: the platform's)")
        ->type_name("DIR")
        ->check(cli::DirectoryOrCreatable());
    app.add_option("--connection", options.connectionNames,
                   "Static connection name to serve; repeatable (default: messagebus)")
        ->type_name("NAME")
        ->allow_extra_args(false)
        ->check(cli::ValidName());
    app.add_option("--server-name", options.serverName,
                   "Server name for the name server (default: messagebusd)")
        ->type_name("NAME")
        ->check(cli::ValidName());
    app.add_option("--queue-limit", options.queueLimit,
                   "Deliveries queued per subscriber at most, 1 to 16777216 (default: 65536)")
        ->type_name("N")
        ->check(cli::IntegerInRange(1, kMaxQueueLimit));
    app.add_option("--metrics", options.metricsAddress,
                   "Serve Prometheus metrics at http://HOST:PORT/metrics, e.g. 127.0.0.1:9464 "
                   "(default: off)")
        ->type_name("HOST:PORT")
        ->check(kListenAddress);

    try {
        app.parse(argc, argv);
        std::vector<std::string> sorted = options.connectionNames;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            throw CLI::ValidationError("--connection", "the same connection name is given twice");
        }
    } catch (const CLI::ParseError& error) {
        // CLI11 has an exit status per kind of error; callers see the usual 2.
        const int status = app.exit(error, out, err);
        return {false, status == 0 ? 0 : 2};
    }
    if (options.connectionNames.empty()) options.connectionNames.push_back(kDefaultConnectionName);
    return {true, 0};
}

}  // namespace message_bus::service

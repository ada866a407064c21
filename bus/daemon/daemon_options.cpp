/*
 * Parses messagebusd's command line with CLI11 into `options`. Each option writes straight into a
 * field, and its validator checks the value as it is read. Every federation option needs
 * --federation. After parsing come the checks that span several options: duplicate connection
 * names, consumer idle time against retention, the default host name, and loading the signing and
 * trust keys. Any refusal returns run false with status 2; --help returns status 0.
 */
#include "daemon/daemon_options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <map>

#include "cli/option_checks.h"
#include "daemon/listen_address.h"
#include "dispatch/bus_endpoints.h"
#include "federation/federated_message.h"
#include "federation/message_trust.h"
#include "federation/subject_codec.h"

namespace message_bus::service {

namespace {

// Deliveries queued per subscriber at most; each costs a few dozen bytes.
constexpr std::int64_t kMaxQueueLimit = 16777216;

// CLI11 takes an empty string from a check as acceptance and any other string as the error it
// reports.
const CLI::Validator kListenAddress(
    [](std::string& address) { return CheckListenAddress(address); }, "");

const CLI::Validator kNatsUrl(
    [](std::string& url) {
        const bool schemeKnown = url.rfind("nats://", 0) == 0 || url.rfind("tls://", 0) == 0;
        return schemeKnown && url.find("://") + 3 < url.size()
                   ? std::string()
                   : std::string("a server URL is nats://host:port or tls://host:port");
    },
    "");

const CLI::Validator kHostName(
    [](std::string& name) {
        return federation::IsValidHostName(name)
                   ? std::string()
                   : "'" + name +
                         "' is not a valid host name (1 to 255 letters, digits, '.', '-', '_')";
    },
    "");

// The cast to unsigned char keeps isalnum defined for bytes above 127, which are then refused like
// any other non-ASCII character.
const CLI::Validator kStreamName(
    [](std::string& name) {
        const bool valid =
            !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
            });
        return valid ? std::string()
                     : "'" + name +
                           "' is not a valid stream name (1 to 64 letters, digits, '-', '_')";
    },
    "");

const CLI::Validator kSubjectPrefix(
    [](std::string& prefix) {
        return federation::IsValidSubjectPrefix(prefix)
                   ? std::string()
                   : "'" + prefix +
                         "' is not a valid subject prefix (1 to 64 bytes: tokens of letters, "
                         "digits, "
                         "'-', '_' separated by '.')";
    },
    "");

// A validator's description would follow the metavariable in --help.
const CLI::Validator kExistingFile = CLI::ExistingFile.description("");

// The machine's host name, or empty when it is not one the federation takes.
std::string MachineHostName() {
    // The buffer is zero-filled and one byte longer than passed to gethostname, so the name stays
    // terminated even if gethostname truncates it.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    // An empty result is not a host name; the caller reports it as a usage error.
    return federation::IsValidHostName(name) ? std::string(name) : std::string();
}

}  // namespace

// Fields not given keep their initial values. Connection names, consumer idle time and host name
// get their defaults only after parsing, because each depends on what else was given.
ParseOutcome ParseDaemonOptions(int argc, const char* const* argv, DaemonOptions& options,
                                std::ostream& out, std::ostream& err) {
    CLI::App app{
        "The message bus service: routes bundles between publishers and subscribers of "
        "other processes",
        "messagebusd"};
    // Keeps CLI11's errors to one line with the program name, like the errors this function writes
    // itself below.
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return std::string("messagebusd: ") + error.what() + " (see --help)\n";
    });
    app.add_option("--runtime-dir", options.runtimeDir,
                   "Directory through which clients find the service (default: the platform's)")
        ->type_name("DIR")
        ->check(cli::DirectoryOrCreatable());
    // Each --connection takes exactly one name, so several names need the option repeated.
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
    // Maps the word to the enum regardless of case and refuses any other word; the empty
    // description keeps the map out of --help.
    app.add_option("--transport", options.transport,
                   "How client calls travel: auto (through memory shared with each client "
                   "that offers it, else the socket) or socket (default: auto)")
        ->type_name("auto|socket")
        ->transform(CLI::CheckedTransformer(
                        std::map<std::string, rux::host::IpcTransport>{
                            {"auto", rux::host::IpcTransport::Auto},
                            {"socket", rux::host::IpcTransport::Socket}},
                        CLI::ignore_case)
                        .description(""));
    app.add_option("--metrics", options.metricsAddress,
                   "Serve Prometheus metrics at http://HOST:PORT/metrics, e.g. 127.0.0.1:9464 "
                   "(default: off)")
        ->type_name("HOST:PORT")
        ->check(kListenAddress);

    // A reference, so the federation options below fill options.federation directly.
    federation::FederationSettings& federated = options.federation;
    // Kept so the other federation options can `needs` it: any of them without --federation is a
    // usage error.
    CLI::Option* urls =
        app.add_option(
               "--federation", federated.urls,
               "Federate every topic with the daemons of other hosts through these NATS "
               "servers with JetStream, comma-separated (nats://host:port or tls://host:port; "
               "user:password@ in a URL is never logged)")
            ->type_name("URL[,URL...]")
            ->delimiter(',')
            ->allow_extra_args(false)
            ->check(kNatsUrl);
    app.add_option("--host-name", federated.hostName,
                   "This host's name in the federation, unique among its hosts (default: the "
                   "machine's host name)")
        ->type_name("NAME")
        ->check(kHostName)
        ->needs(urls);
    app.add_option("--federation-stream", federated.stream,
                   "JetStream stream that carries the federation's bundles; created when missing "
                   "(default: MESSAGEBUS)")
        ->type_name("NAME")
        ->check(kStreamName)
        ->needs(urls);
    app.add_option("--federation-prefix", federated.subjectPrefix,
                   "Prefix of the federation's NATS subjects (default: messagebus)")
        ->type_name("PREFIX")
        ->check(kSubjectPrefix)
        ->needs(urls);
    app.add_option(
           "--federation-replicas", federated.replicas,
           "Copies of the stream the NATS cluster keeps, 1 to 5 (default: 1; 3 in a cluster "
           "of three or more survives the loss of a node)")
        ->type_name("N")
        ->check(cli::IntegerInRange(1, 5))
        ->needs(urls);
    // The upper bound 1 << 24 is 16777216, the same as kMaxQueueLimit.
    app.add_option(
           "--federation-buffer", federated.outboundBuffer,
           "Bundles pushed here that wait for NATS at most; when full, a push is refused with "
           "4 (default: 65536)")
        ->type_name("N")
        ->check(cli::IntegerInRange(1, std::int64_t{1} << 24))
        ->needs(urls);
    app.add_option("--federation-retention", federated.retentionSeconds,
                   "Seconds the stream keeps a bundle for hosts whose link is down (default: 3600)")
        ->type_name("SECONDS")
        ->check(cli::IntegerInRange(1, std::int64_t{365} * 24 * 3600))
        ->needs(urls);
    // Kept so that count() can tell after parsing whether it was given, since its default depends
    // on the retention.
    CLI::Option* consumerIdle =
        app.add_option("--federation-consumer-idle", federated.consumerIdleSeconds,
                       "Seconds after which the NATS servers delete a consumer of this host that "
                       "has had no one to deliver to (the daemon gone or its link down); at least "
                       "the retention, 0 for never (default: twice the retention)")
            ->type_name("SECONDS")
            ->check(cli::IntegerInRange(0, std::int64_t{10} * 365 * 24 * 3600))
            ->needs(urls);
    app.add_option("--federation-credentials", federated.credentialsFile,
                   "NATS user credentials file (JWT and seed) for the login")
        ->type_name("FILE")
        ->check(kExistingFile)
        ->needs(urls);
    app.add_option(
           "--federation-login", federated.loginFile,
           "File whose first line is user:password for the login (keeps the password out of "
           "the command line)")
        ->type_name("FILE")
        ->check(kExistingFile)
        ->needs(urls);
    app.add_option("--federation-ca", federated.caFile,
                   "Trusted CA certificates (PEM) for TLS connections to the NATS servers")
        ->type_name("FILE")
        ->check(kExistingFile)
        ->needs(urls);
    // The key and trust paths get no file check here; FederationTrust::Load reports problems with
    // them after parsing.
    app.add_option("--federation-key", federated.keyFile,
                   "This host's private Ed25519 key (PEM, readable by its owner only); every "
                   "bundle sent is signed with it")
        ->type_name("FILE")
        ->needs(urls);
    app.add_option("--federation-trust", federated.trustPath,
                   "Public keys of the trusted hosts: a directory of <host name>.pub files (PEM) "
                   "or one such file; bundles not signed by the host they name are then dropped")
        ->type_name("DIR|FILE")
        ->needs(urls);

    try {
        app.parse(argc, argv);
        // A sorted copy puts equal names next to each other, and the given order in
        // options.connectionNames stays as it was; a, b, a sorts to a, a, b.
        std::vector<std::string> sorted = options.connectionNames;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            // Thrown inside the try so it takes the same app.exit path and message format as
            // CLI11's own errors.
            throw CLI::ValidationError("--connection", "the same connection name is given twice");
        }
    } catch (const CLI::ParseError& error) {
        // CLI11 has an exit status per kind of error; callers see the usual 2.
        const int status = app.exit(error, out, err);
        // app.exit prints help to `out` or the error to `err`, and gives 0 only for a help
        // request.
        return {false, status == 0 ? 0 : 2};
    }
    // The default name applies only when no --connection was given, so it never joins names that
    // were given.
    if (options.connectionNames.empty()) options.connectionNames.push_back(kDefaultConnectionName);
    // Without the option, a retention of 3600 gives 7200. A given 0 means never and passes. A
    // given 1800 against a retention of 3600 is refused.
    if (consumerIdle->count() == 0) {
        federated.consumerIdleSeconds = 2 * federated.retentionSeconds;
    } else if (federated.consumerIdleSeconds != 0 &&
               federated.consumerIdleSeconds < federated.retentionSeconds) {
        err << "messagebusd: --federation-consumer-idle: " << federated.consumerIdleSeconds
            << " is below the retention of " << federated.retentionSeconds
            << " s: a host away for longer would lose bundles the stream still holds for it "
               "(see --help)\n";
        return {false, 2};
    }
    // Without --federation the host name stays empty.
    if (!federated.urls.empty() && federated.hostName.empty()) {
        federated.hostName = MachineHostName();
        if (federated.hostName.empty()) {
            err << "messagebusd: --host-name: the machine's host name cannot name this host in the "
                   "federation; give one (see --help)\n";
            return {false, 2};
        }
    }
    // Both options need --federation, so by here the host name is set. A null result comes with
    // `problem` filled in.
    if (!federated.keyFile.empty() || !federated.trustPath.empty()) {
        std::string problem;
        federated.trust = federation::FederationTrust::Load(federated.keyFile, federated.trustPath,
                                                            federated.hostName, problem);
        if (!federated.trust) {
            err << "messagebusd: " << problem << "\n";
            return {false, 2};
        }
    }
    return {true, 0};
}

}  // namespace message_bus::service

/*
 * Builds the warning logged when a connect finds no server, by probing the runtime directory step
 * by step. It checks in order whether the directory exists, whether it is refused, whether the
 * connection socket entry exists, and whether that entry is a socket. If all of these pass, it
 * reports the transport failure itself. Each message names the connection and directory. Where
 * starting a server would help, it appends a hint with the command line. An empty result means
 * another check already gave the reason.
 */
#include "shared/connect_diagnosis.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "shared/runtime_dir.h"
#include "shared/transport_errors.h"

namespace rux::host {

namespace {

constexpr std::string_view kDefaultConnectionName = "messagebus";

// How to start the service that would serve `connectionName` here.
std::string StartHint(std::string_view connectionName) {
    // The default name needs no --connection option; any other name, e.g. "audio", gets
    // "--connection audio".
    if (connectionName == kDefaultConnectionName) {
        return "is messagebusd running? start it with: messagebusd";
    }
    return fmt::format("is messagebusd running? start it with: messagebusd --connection {}",
                       connectionName);
}

}  // namespace

std::string DescribeMissingConnection(const std::string& dir, std::string_view connectionName,
                                      std::int32_t failure) {
    struct stat status {};
    // ENOENT reads "does not exist"; any other errno, such as EACCES, is given as its system
    // message.
    if (::lstat(dir.c_str(), &status) != 0) {
        return fmt::format("no server under connection name '{}': runtime directory {} {}; {}",
                           connectionName, dir,
                           errno == ENOENT ? std::string("does not exist")
                                           : std::generic_category().message(errno),
                           StartHint(connectionName));
    }
    // A non-empty reason means the directory is refused; the caller logs nothing for an empty
    // string.
    if (!UntrustedReason(dir).empty()) {
        // The check that refused it has said so, with the reason and the
        // way out; a second line would only repeat it.
        return {};
    }
    // An invalid name gives an empty path here, whose lstat fails and so falls into the "no
    // server" message.
    const std::string socket = EntryPath(dir, EntryKind::ConnectionSocket, connectionName);
    if (::lstat(socket.c_str(), &status) != 0) {
        return fmt::format("no server under connection name '{}' in runtime directory {}; {}",
                           connectionName, dir, StartHint(connectionName));
    }
    // Something other than a socket holds the name, e.g. a regular file; starting a server would
    // not help, so no hint is added.
    if (!S_ISSOCK(status.st_mode)) {
        return fmt::format(
            "{} is not a socket; no server under connection name '{}' in runtime "
            "directory {}",
            socket, connectionName, dir);
    }
    // failure is a negated errno: kNotConnected reads "it has gone", and -ECONNREFUSED reads as
    // the system text for ECONNREFUSED.
    return fmt::format(
        "the server under connection name '{}' in runtime directory {} does not answer ({}); {}",
        connectionName, dir,
        failure == ipc_result::kNotConnected ? std::string("it has gone")
                                             : std::generic_category().message(-failure),
        StartHint(connectionName));
}

}  // namespace rux::host

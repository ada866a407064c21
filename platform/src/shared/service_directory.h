// The name server's view of servers in other processes: each RemoteServer
// publishes the services it offers in a small file of the runtime directory
// and holds a lock on it for as long as it lives. Readers skip files nobody
// holds, so entries left behind by a killed server are never listed.
//
// File format, one entry per line in runtime interface id order, names
// separated by a tab (names never contain control characters):
//
//   rux-ipc services 1
//   <interface name>\t<endpoint name>
//   ...
//   end
//
// The last line marks the file as complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rux/host_services.h"

namespace rux::host {

// The published list of one server, held while the server lives.
class ServiceList {
public:
    // Claims `serverName` in `dir`: throws std::invalid_argument when a live
    // server holds the name, std::system_error when the file cannot be made.
    ServiceList(const std::string& dir, const std::string& serverName);
    // Removes the file, then gives up the name.
    ~ServiceList();

    // Lists `endpoints`; readers see the file from now on. Throws
    // std::system_error when it cannot be written.
    void Publish(const std::vector<EndpointDescription>& endpoints);

    ServiceList(const ServiceList&) = delete;
    ServiceList& operator=(const ServiceList&) = delete;

private:
    std::string path_;
    int fd_ = -1;
};

struct RemoteService {
    std::string server;
    std::string service;
};

// The services that live servers in `dir` offer under `interfaceName`,
// ordered by server name, then by runtime interface id.
std::vector<RemoteService> ListRemoteServices(const std::string& dir,
                                              std::string_view interfaceName);

}  // namespace rux::host

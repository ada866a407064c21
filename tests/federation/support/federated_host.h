// One "host" of a federation test: a messagebusd with a runtime directory of
// its own and a host name, federated through the NATS URLs given. Its log
// (level info) goes to a file that the test can read; clients of the host
// run with Environment().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace federation_testing {

inline constexpr char kConnection[] = "bus.federation";

class FederatedHost {
public:
    // Starts the daemon with --federation `urls` (none: not federated) and
    // `extraArgs`, and waits until it is ready.
    FederatedHost(std::string hostName, std::string urls, std::vector<std::string> extraArgs = {});
    ~FederatedHost();
    FederatedHost(const FederatedHost&) = delete;
    FederatedHost& operator=(const FederatedHost&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Name() const { return hostName_; }
    pid_t Pid() const { return process_ ? process_->Pid() : -1; }
    // "RUX_IPC_DIR=<this host's runtime directory>" for its clients.
    std::vector<std::string> Environment() const;

    std::string Log() const;
    // How many lines of the log contain `text`.
    int LogLines(const std::string& text) const;
    // Waits until the log has a line with `text`.
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    void Kill();
    int Stop();  // SIGTERM; the wait status, -1 if it did not end in time
    void Restart();

private:
    void Start();

    std::string hostName_;
    std::vector<std::string> args_;
    std::string dir_;
    std::string log_;
    std::optional<testing_support::ChildProcess> process_;
    bool ready_ = false;
};

// A role of the reliability suites (see bus_roles.h) as a client of `host`.
testing_support::ChildProcess RoleOn(const FederatedHost& host, const std::string& role,
                                     const std::map<std::string, std::string>& args);

}  // namespace federation_testing

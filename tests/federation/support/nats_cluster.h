// Real nats-server processes for the federation tests: one server or a
// cluster of several with JetStream, on 127.0.0.1 with ports of their own and
// storage in a scratch directory removed afterwards. Each server's log goes
// to a file there. Servers are killed with their NatsCluster.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace federation_testing {

// A TCP port on 127.0.0.1 that nothing listens on now, from a range derived
// from the test's process id (each call gives another one).
int FreePort();

// Whether something accepts connections on 127.0.0.1:`port`.
bool Listening(int port);

struct NatsOptions {
    int nodes = 1;
    bool jetStream = true;
    std::string user;  // with a password: the servers require this login
    std::string password;
    int firstPort = 0;  // client port of node 0 (0: a free one)
};

class NatsCluster {
public:
    // Starts the servers and waits until each accepts connections; Ready()
    // tells whether they all did.
    explicit NatsCluster(NatsOptions options = {});
    ~NatsCluster();
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    bool Ready() const { return ready_; }
    int Port(int node) const { return nodes_[node].clientPort; }
    std::string Url(int node) const;
    // Every node's URL, comma-separated, starting with `first`.
    std::string Urls(int first = 0) const;
    int Nodes() const { return static_cast<int>(nodes_.size()); }
    // The server process of `node`; -1 while it is killed.
    pid_t Pid(int node) const;

    // SIGKILL, then reaps it; its storage stays for the restart.
    void Kill(int node);
    // Starts a killed node again and waits until it accepts connections.
    bool Restart(int node);

private:
    struct Node {
        int clientPort = 0;
        int clusterPort = 0;
        std::string config;
        std::optional<testing_support::ChildProcess> process;
    };
    void WriteConfig(int node);
    bool Start(int node);

    NatsOptions options_;
    std::string dir_;
    std::vector<Node> nodes_;
    bool ready_ = false;
};

// The nats-server of the machine.
const char* NatsServerPath();

}  // namespace federation_testing

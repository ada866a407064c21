/*
 * Runs nats-server child processes for the tests: it picks free loopback ports, writes one config
 * file per node into a scratch directory, starts each node and polls its client port until it
 * accepts. With JetStream and no login it also waits, through a NatsProbe, for JetStream to
 * answer. Kill and Restart reuse a node's config, ports and storage, so a restarted node comes
 * back with the same name and data.
 */
#include "nats_cluster.h"
#include "loopback_address.h"
#include "nats_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace federation_testing {

namespace {

bool Bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = Loopback(port);
    // No SO_REUSEADDR, and the socket is closed at once: a successful bind only says the port was
    // free at that moment.
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

std::string MakeScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "messagebus-nats.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

const char* NatsServerPath() { return "/usr/sbin/nats-server"; }

int FreePort() {
    // 200 ports per process id modulo 100, in 30000-49999: tests of other
    // processes on this machine start elsewhere, and taken ports are skipped.
    static std::atomic<int> next{30000 + (static_cast<int>(::getpid()) % 100) * 200};
    for (int attempt = 0; attempt < 20000; ++attempt) {
        // Example: process id 12345 starts at 30000 + 45 * 200 = 39000; the atomic counter gives
        // each call, from any thread, a different port.
        int port = next.fetch_add(1);
        // Past 49999 the counter wraps to 30000, so the search goes on until 20000 attempts have
        // failed.
        if (port >= 50000) {
            next = 30000;
            port = next.fetch_add(1);
        }
        if (Bindable(port)) return port;
    }
    throw std::runtime_error("no free port");
}

bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = Loopback(port);
    const bool accepted =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

NatsCluster::NatsCluster(NatsOptions options)
    : options_(std::move(options)), dir_(MakeScratchDir()) {
    // Every node's ports are chosen before any config is written, since each config lists the
    // cluster ports of all the other nodes.
    nodes_.resize(static_cast<std::size_t>(options_.nodes));
    for (Node& node : nodes_) {
        node.clientPort = FreePort();
        node.clusterPort = FreePort();
    }
    if (options_.firstPort != 0) nodes_[0].clientPort = options_.firstPort;
    for (int i = 0; i < options_.nodes; ++i) WriteConfig(i);
    ready_ = true;
    // Start comes first in the && so every node is started even after one has failed; ready_ ends
    // true only if all of them did.
    for (int i = 0; i < options_.nodes; ++i) ready_ = Start(i) && ready_;
    // A cluster serves JetStream once it has elected a leader.
    if (ready_ && options_.jetStream && options_.user.empty()) {
        // The probe connects without credentials, which is why a cluster with a login skips this
        // wait; 300 tries 100 ms apart allow about 30 seconds.
        NatsProbe probe(Url(0));
        ready_ = false;
        for (int attempt = 0; attempt < 300 && !ready_; ++attempt) {
            ready_ = probe.JetStreamAnswers();
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

NatsCluster::~NatsCluster() {
    nodes_.clear();  // kills the servers
    std::error_code ignored;
    // Errors are ignored so that a directory that cannot be fully removed does not throw from the
    // destructor.
    std::filesystem::remove_all(dir_, ignored);
}

std::string NatsCluster::Url(int node) const {
    return "nats://127.0.0.1:" + std::to_string(Port(node));
}

std::string NatsCluster::Urls(int first) const {
    std::string urls;
    for (int i = 0; i < options_.nodes; ++i) {
        if (!urls.empty()) urls += ",";
        // Example: with three nodes and first = 1 the list is node 1, node 2, node 0.
        urls += Url((first + i) % options_.nodes);
    }
    return urls;
}

void NatsCluster::WriteConfig(int index) {
    Node& node = nodes_[static_cast<std::size_t>(index)];
    // Appended rather than "n" + std::to_string(...): GCC 12 at -O3 warns
    // about that concatenation with a false -Wrestrict.
    std::string name = "n";
    name += std::to_string(index);
    node.config = dir_ + "/" + name + ".conf";
    std::ofstream config(node.config);
    config << "server_name: " << name << "\n"
           << "listen: 127.0.0.1:" << node.clientPort << "\n"
           << "log_file: \"" << dir_ << "/" << name << ".log\"\n";
    // Each node has its own store directory under dir_, which Kill leaves in place so a restarted
    // node finds its streams.
    if (options_.jetStream)
        config << "jetstream { store_dir: \"" << dir_ << "/" << name << "\" }\n";
    if (!options_.user.empty()) {
        config << "authorization { user: \"" << options_.user << "\", password: \""
               << options_.password << "\" }\n";
    }
    if (options_.nodes > 1) {
        // no_advertise: clients reach only the servers they were given, so
        // a test decides which node a daemon's link goes through.
        config << "cluster {\n  name: messagebus-test\n  listen: 127.0.0.1:" << node.clusterPort
               << "\n  no_advertise: true\n  routes: [\n";
        for (int other = 0; other < options_.nodes; ++other) {
            if (other == index) continue;
            config << "    nats://127.0.0.1:" << nodes_[static_cast<std::size_t>(other)].clusterPort
                   << "\n";
        }
        config << "  ]\n}\n";
    }
}

bool NatsCluster::Start(int index) {
    Node& node = nodes_[static_cast<std::size_t>(index)];
    node.process.emplace(NatsServerPath(), std::vector<std::string>{"-c", node.config});
    // 200 checks 50 ms apart: about ten seconds for the server to accept on its client port.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (Listening(node.clientPort)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

pid_t NatsCluster::Pid(int node) const {
    const auto& process = nodes_[static_cast<std::size_t>(node)].process;
    return process ? process->Pid() : -1;
}

void NatsCluster::Kill(int index) {
    auto& process = nodes_[static_cast<std::size_t>(index)].process;
    process->Signal(SIGKILL);
    process->Wait();
    // Emptying the optional makes Pid report -1 until Restart starts the node again.
    process.reset();
}

bool NatsCluster::Restart(int index) { return Start(index); }

}  // namespace federation_testing

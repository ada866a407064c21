// A TCP relay between a daemon and one NATS server that a test can cut: Cut
// closes every relayed connection and refuses new ones, Restore accepts
// again. Listens on 127.0.0.1 only.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace federation_testing {

class LinkCutter {
public:
    explicit LinkCutter(int upstreamPort);
    ~LinkCutter();
    LinkCutter(const LinkCutter&) = delete;
    LinkCutter& operator=(const LinkCutter&) = delete;

    int Port() const { return port_; }
    void Cut();
    void Restore();

private:
    void Listen();
    void Serve();
    void Relay(int client, int server);

    const int upstreamPort_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    int listener_ = -1;
    std::mutex mutex_;
    std::vector<int> open_;  // relayed sockets, both ends
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

}  // namespace federation_testing

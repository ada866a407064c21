#include "link_cutter.h"
#include "loopback_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "nats_cluster.h"

namespace federation_testing {

namespace {}  // namespace

// The port is chosen before Listen binds it, so Port() stays the same for the cutter's whole life
// and Restore listens on that same port again.
LinkCutter::LinkCutter(int upstreamPort) : upstreamPort_(upstreamPort), port_(FreePort()) {
    Listen();
    acceptor_ = std::thread([this] { Serve(); });
}

LinkCutter::~LinkCutter() {
    stopping_ = true;
    Cut();
    acceptor_.join();
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(mutex_);
        relays.swap(relays_);
    }
    for (auto& relay : relays) relay.join();
}

void LinkCutter::Listen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = Loopback(port_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("the link cutter cannot listen");
    }
    std::lock_guard lock(mutex_);
    listener_ = fd;
}

void LinkCutter::Cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    if (listener_ >= 0) {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        listener_ = -1;
    }
    // Only shutdown, not close: the relay that owns each socket removes it from open_ and closes
    // it itself.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void LinkCutter::Restore() {
    cut_ = false;
    Listen();
}

void LinkCutter::Serve() {
    while (!stopping_) {
        int listener = -1;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        if (listener < 0 || cut_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in upstream = Loopback(upstreamPort_);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
            ::close(server);
            ::close(client);
            continue;
        }
        std::lock_guard lock(mutex_);
        open_.push_back(client);
        open_.push_back(server);
        relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
}

void LinkCutter::Relay(int client, int server) {
    char buffer[65536];
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open = true;
    while (open && !stopping_) {
        if (::poll(ends, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
            if (ends[i].revents == 0) continue;
            const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                open = false;
                break;
            }
            for (ssize_t sent = 0; sent < got;) {
                // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE in the test
                // process; the failed send just ends the relay.
                const ssize_t wrote = ::send(ends[1 - i].fd, buffer + sent,
                                             static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                if (wrote <= 0) {
                    open = false;
                    break;
                }
                sent += wrote;
            }
        }
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, client);
    std::erase(open_, server);
    ::close(client);
    ::close(server);
}

}  // namespace federation_testing

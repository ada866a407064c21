// Inner state of a RemoteServer, shared by its lifecycle (remote_server.cpp)
// and its per-connection service loop (remote_connection.cpp).
//
// Threads: one supervisor accepts connections and watches them for hang-ups
// through one epoll set; each accepted connection has a thread of its own
// that receives a request, runs the handler and sends the reply, so a handler
// blocked in a wait holds up only its own connection.
//
// Locking: `connections` is touched only by the supervisor, and by Stop()
// after the supervisor has ended. A connection's `left` flag makes sure it is
// counted out of the peer table exactly once, whether its own thread, the
// supervisor (hang-up) or Stop() notices first.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rux/host_services.h"
#include "shared/peer_table.h"
#include "shared/service_directory.h"
#include "shared_memory/mapped_region.h"
#include "shared_memory/region_call.h"
#include "socket/wire_frame.h"

namespace rux::host {

struct RemoteServer::Impl {
    // What an epoll event refers to.
    struct Watch {
        enum class Kind { Wake, Listener, Connection } kind;
    };

    struct Listener : Watch {
        int fd = -1;
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
    };

    struct Connection : Watch {
        int fd = -1;
        ProcessKey process;
        PeerId peer = kSameProcess;
        std::atomic<bool> left{false};
        std::atomic<bool> done{false};
        std::thread thread;
        // Set by the connection's thread once the client and the server
        // share memory for its calls; then the socket carries nothing more.
        std::shared_ptr<shm::MappedRegion> region;
        std::atomic<shm::Region*> sharedRegion{nullptr};
        // The connection's call while a handler has taken it over.
        std::shared_ptr<shm::RegionCall> call;
    };

    // A request that passed the framing checks, in the server's own memory.
    struct Request {
        NkMessageHeader header;
        const unsigned char* message;
        std::size_t size;
        std::size_t capacity;
    };

    enum class OfferAnswer { Accepted, Declined, Lost };

    Impl(std::vector<std::string> connectionNames, std::string serverName,
         std::vector<EndpointDescription> endpoints, RemoteServerOptions options);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Claims the names, binds the sockets, publishes the services and starts
    // the supervisor. Throws; whatever was set up is undone by Stop().
    void Start();
    void Stop();

    void Supervise();
    void AcceptAll(Listener& listener);
    void Admit(int fd);
    // Tells the client why its connection is not served, and closes it.
    void Refuse(int fd, wire::RefusalReason reason, std::uint64_t limit) const;
    void Reap();
    void Wake() const;

    // The thread of one connection: serves it until it closes or fails.
    void Serve(Connection& connection);
    // Null when the connection closed, else why the server closed it.
    const char* ServeRequests(Connection& connection);
    // Runs the handler a request is for (or answers it for the transport)
    // into `response`: the call's result, or nothing when the connection's
    // client is gone and must be served no more.
    std::optional<std::int32_t> Dispatch(Connection& connection, const Request& request,
                                         unsigned char* response);
    // Answers a client's offer to share memory for the calls of `connection`:
    // accepted with a new region passed over the socket, or declined.
    OfferAnswer AnswerOffer(Connection& connection, const Request& request);
    // Serves the calls of `connection` through its region until it closes or
    // fails, with `message` and `response` as the server's own buffers.
    const char* ServeSharedMemory(Connection& connection, unsigned char* message,
                                  unsigned char* response);
    // The loop of ServeSharedMemory, which withdraws a call left taken.
    const char* ServeRegionCalls(Connection& connection, unsigned char* message,
                                 unsigned char* response);
    // Wakes the connection's thread if it sleeps on its region.
    static void Nudge(Connection& connection);
    // Nudges again every connection on a region whose client has left but
    // whose thread has not ended yet; whether there is any.
    bool NudgeLeavers();
    void LeaveOnce(Connection& connection);
    // Calls the PeerGoneHandler for `peer`, which may be called again for it.
    void PeerGone(PeerId peer);

    const std::vector<std::string> connectionNames;
    const std::string serverName;
    const std::vector<EndpointDescription> endpoints;  // runtime interface id = index
    const RemoteServerOptions options;
    const uid_t owner;

    std::unique_ptr<ServiceList> serviceList;
    std::vector<std::unique_ptr<Listener>> listeners;
    Watch wakeWatch{Watch::Kind::Wake};
    int epollFd = -1;
    int wakeFd = -1;
    // Held open to be given up when the process runs out of descriptors, so
    // that a waiting connection can still be accepted and refused: one for
    // the connection, one for what the refusal's log line may need.
    int reserveFds[2] = {-1, -1};
    bool HoldReserve();
    void ReleaseReserve();
    std::thread supervisor;
    std::list<std::unique_ptr<Connection>> connections;
    PeerTable peers;
    std::atomic<bool> stopping{false};

    std::mutex stopMutex;  // one Stop() at a time
    bool stopped = false;
};

// Sends one packet on a connection, again if interrupted; false when the
// connection is gone.
bool SendPacket(int fd, const msghdr& message);

// Sends a reply packet: `outcome`, and for 0 the `capacity` bytes of
// `response` after it.
bool SendReply(int fd, std::int32_t outcome, const unsigned char* response, std::size_t capacity);

}  // namespace rux::host

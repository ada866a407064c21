/// @file
/// Host side of the IPC stand-in: how a service offers its endpoints on a
/// Linux host, where RuxOS is not available. Client code never includes this;
/// it reaches services only through rux/ipc.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// How servers offer their endpoints on a Linux host.
namespace rux::host {

/// Identifies the client process a request came from: 0 for this process,
/// otherwise a number the server side assigns to each client process.
using PeerId = std::uint64_t;
/// The peer id of requests from this process.
inline constexpr PeerId kSameProcess = 0;

/// Serves one request. `request` holds at least the 24-byte header and as
/// many bytes as its size field says (never more than kMaxMessageSize);
/// `response` has room for as many bytes as its header's size field says.
/// Writes the reply into `response` and returns 0, or returns a negative
/// transport error (the client sees it as the call's result). May block, and
/// is called by many threads at once.
using RequestHandler =
    std::function<std::int32_t(PeerId peer, const void* request, void* response)>;

/// A call that its handler took over (TakeCurrentCall) to answer itself, at
/// once or later and from any thread, instead of returning the reply.
class TakenCall {
public:
    virtual ~TakenCall() = default;
    /// The call's response buffer, prepared as the handler's was (header and
    /// capacity). The reply is written here before Answer.
    virtual void* Response() = 0;
    /// Sends the reply written into Response() (`outcome` 0), or fails the
    /// call with a negative transport result; at most once. False, with
    /// nothing sent, when the call can no longer be answered: its connection
    /// closed, or its client broke the protocol. Never blocks for long.
    virtual bool Answer(std::int32_t outcome) = 0;
    /// Whether Answer may still send (false once it cannot).
    virtual bool Open() const = 0;
};

/// What a handler returns once it has taken its call with TakeCurrentCall.
inline constexpr std::int32_t kAnsweredByTaker = INT32_MIN;

/// Inside a handler: takes over the call being served, so that it is
/// answered through the returned object (by this handler or by another
/// thread later) while the connection's thread goes back to wait for the
/// next call; the handler then returns kAnsweredByTaker. Null where the
/// transport cannot (calls over a socket, calls in this process): the
/// handler answers as usual.
std::shared_ptr<TakenCall> TakeCurrentCall();

/// Called once when every connection of a client process has closed, so that
/// what it registered can be removed. From then on no request of that client
/// is served, not even one it sent before; a handler that was already running
/// for it then may still act on its behalf, so its owner checks PeerAlive
/// where that matters. A client that exits (or is killed) while a handler
/// still waits on its behalf counts as gone at once: the call comes while that
/// handler is still blocked, so that removing the registrations can release
/// it. Runs on a thread of the server; the peer id is not reused.
using PeerGoneHandler = std::function<void(PeerId peer)>;

/// The largest message the stand-in carries in either direction.
inline constexpr std::size_t kMaxMessageSize = 4096;

/// One endpoint of a server: one interface and the handler that serves it.
struct EndpointDescription {
    std::string endpointName;   ///< static endpoint name, also the service name
    std::string interfaceName;  ///< name the name server lists it under
    RequestHandler handler;     ///< serves every request to the endpoint
};

/// Whether `name` may be used as a connection, server, service or interface
/// name: 1 to 255 bytes, no '/', no "..", no control characters. Names reach
/// lookups and, for services in other processes, the file system.
bool IsValidName(std::string_view name);

/// As IsValidName, for a C string that may lack its terminating NUL within
/// `capacity` bytes (such a buffer is refused, never read past).
bool IsValidName(const char* name, std::size_t capacity = 1024);

/// A server in this process. While it lives, ServiceLocatorConnect finds it
/// under its connection names, the name server lists each endpoint as a
/// service of `serverName` (the service name is the endpoint name), and
/// transport calls on its handles run the endpoint's handler on the calling
/// thread. Destroying it withdraws everything: later calls on its handles
/// fail with -107, calls already running finish.
class LocalServer {
public:
    /// Throws std::invalid_argument for an invalid or already registered name.
    LocalServer(std::vector<std::string> connectionNames, std::string serverName,
                std::vector<EndpointDescription> endpoints);
    ~LocalServer();

    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    /// Runtime interface id of an endpoint, or 0xFFFF.
    std::uint16_t Riid(std::string_view endpointName) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

/// Where servers of other processes are found: RUX_IPC_DIR if set, else
/// $XDG_RUNTIME_DIR/rux-ipc, else /tmp/rux-ipc-UID (UID: the user's number).
std::string RuntimeDirectory();

/// How calls between two processes travel. Either way the Unix socket in the
/// runtime directory finds the server, identifies the client and tells each
/// side when the other has gone.
enum class IpcTransport {
    /// Requests and replies in a memory region that client and server share,
    /// one per connection, agreed on when the connection opens; each side
    /// spins briefly while the other is running on another CPU, else sleeps
    /// on a futex. Falls back to the socket when the other side declines.
    Auto,
    /// Every request and reply is a packet on the socket.
    Socket,
};

/// "auto" or "socket", as RUX_IPC_TRANSPORT and messagebusd --transport
/// take them; nothing for any other text.
std::optional<IpcTransport> ParseIpcTransport(std::string_view text);

/// The transport that clients of this process offer to servers of other
/// processes: RUX_IPC_TRANSPORT if set (an unknown value is logged once and
/// counts as "auto"), else Auto. Read when a connection opens.
IpcTransport ClientIpcTransport();

/// Settings of a RemoteServer.
struct RemoteServerOptions {
    std::string runtimeDir;      ///< empty: RuntimeDirectory()
    PeerGoneHandler onPeerGone;  ///< may be empty
    /// By default only processes of this user are served (as the kernel
    /// reports the peer, not as it claims). When set, others are served too and
    /// the sockets are made 0666; the directory's own mode still decides who
    /// can reach them, and clients of other users look only in a directory
    /// owned by root.
    bool allowOtherUsers = false;
    /// Connections served at once; a connection beyond it (or beyond the
    /// process's descriptors) is refused at once, and its client's call fails
    /// with -11 and a log line naming the limit.
    std::size_t maxConnections = 4096;
    /// Socket: every connection is served over its socket, and clients that
    /// offer shared memory are told no.
    IpcTransport transport = IpcTransport::Auto;
};

/// A server offered to other processes through the runtime directory: found by
/// ServiceLocatorConnect under its connection names and by the name server as
/// `serverName`, like a LocalServer, but its handlers run on threads of this
/// process on behalf of client processes (each identified by a PeerId), one
/// thread per client connection. Requests are validated before a handler sees
/// them; a misbehaving peer loses its own connection and nothing else.
///
/// The runtime directory is created with mode 0700 if missing, and refused
/// unless it is a directory of this user that nobody else can write; sockets
/// are 0600. The paths of its sockets must fit a socket address (108 bytes).
class RemoteServer {
public:
    /// Throws std::invalid_argument for an invalid name or one that a live
    /// server already holds, and std::system_error when the runtime directory
    /// or a socket cannot be set up.
    RemoteServer(std::vector<std::string> connectionNames, std::string serverName,
                 std::vector<EndpointDescription> endpoints, RemoteServerOptions options = {});
    /// Stop(), then releases everything.
    ~RemoteServer();

    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    /// Whether `peer` is a client process with an open connection to this
    /// server. False from the moment its departure is known, before the
    /// PeerGoneHandler runs; never true again for that id. Thread-safe.
    bool PeerAlive(PeerId peer) const;

    /// Stops accepting, removes what it registered in the runtime directory,
    /// closes every connection (calling the PeerGoneHandler for each client
    /// process still connected) and waits for its threads. Handlers blocked in
    /// a wait must be released by their owner first, concurrently, or by that
    /// PeerGoneHandler. Idempotent.
    void Stop();

    /// Client connections open now, and the client processes behind them;
    /// for reports, as both may change at once.
    struct ClientCount {
        std::size_t connections = 0;  ///< open client connections
        std::size_t processes = 0;    ///< client processes behind them
    };
    /// The counts of this moment.
    ClientCount Clients() const;

    /// The pid of the client process `peer` while it is connected, else 0.
    std::int64_t ClientPid(PeerId peer) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rux::host

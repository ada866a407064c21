// The client side of the cross-process transport: a server killed while
// calls wait, calls made during exit-time destruction, replies that break the
// framing, system calls that fail or are interrupted, and a forked child.
#include <gtest/gtest.h>
#include <rux/host_services.h>
#include <rux/ipc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "scoped_env.h"
#include "socket/socket_calls.h"
#include "test_service.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using ipc_testing::Call;
using ipc_testing::kConnectionName;
using ipc_testing::kEcho;
using ipc_testing::kHold;
using ipc_testing::kServerName;
using rux::host::RemoteServer;
using testing_support::ChildProcess;

// Value the fake server writes into the first four bytes of a reply; a reply that carries any
// other value, as in the "wrong magic" case, is expected to fail with -74.
constexpr std::uint32_t kFrameMagic = 0x31585552;

// Each test gets its own runtime directory, a watchdog and a test service, and StartServer puts a
// server for that service in this process. Members are destroyed in reverse order, so the server
// goes before the service whose endpoints it was given.
class RemoteChannelTest : public ::testing::Test {
protected:
    // Tests whose server runs in another process, or that talk to the scripted fake, do not call
    // this, and server stays empty.
    void StartServer() {
        server =
            std::make_unique<RemoteServer>(std::vector<std::string>{kConnectionName}, kServerName,
                                           service.Endpoints(), service.Options());
    }

    testing_support::ScratchRuntimeDir dir;  // first: before any thread runs
    testing_support::Watchdog watchdog{std::chrono::seconds(30)};
    ipc_testing::TestService service;
    // Declared last so that it is destroyed first, while service still exists.
    std::unique_ptr<RemoteServer> server;
};

// Used in roles, where no gtest assertion can report; exit code 3 tells the parent the connect
// failed, apart from the 4 a role returns when a call fails.
Handle ConnectOrDie() {
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    if (handle == RUX_INVALID_HANDLE) std::exit(3);
    return handle;
}

// ---------------------------------------------------------------------------
// Roles run in processes of their own.

// Serves the test service, reports "holds <n>" as calls start to wait, and
// runs until killed or until stdin closes.
int ServerRole(const std::vector<std::string>&) {
    // The role's own service and server, separate from any in the parent test process.
    ipc_testing::TestService service;
    // Flushed at once so that the parent's WaitForLine sees each count as soon as another call
    // starts to wait; the comma operator runs printf, then fflush.
    service.OnHold(
        [](std::size_t holds) { std::printf("holds %zu\n", holds), std::fflush(stdout); });
    // Same connection and server names as the fixture's, so the parent reaches it with
    // ServiceLocatorConnect and KnCmConnect as usual.
    RemoteServer server({kConnectionName}, kServerName, service.Endpoints(), service.Options());
    // Printed only after the server is constructed, so the parent may connect as soon as it reads
    // "ready".
    std::printf("ready\n");
    std::fflush(stdout);
    char ignored;
    // Blocks until the parent closes stdin or the read fails; a test that kills this process never
    // leaves the loop.
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    // Lets waiting hold handlers return before the server's destructor runs at the end of the
    // function.
    service.ReleaseHolds();
    return 0;
}

// Calls once more from the destructor of a static object, after main has
// returned and the main thread's thread-local objects are gone.
struct CallAtExit {
    // Stays invalid in every process except one running the exit-time role, so in the test runner
    // and the other roles the destructor returns at once.
    Handle handle = RUX_INVALID_HANDLE;
    ~CallAtExit() {
        if (handle == RUX_INVALID_HANDLE) return;
        // By now main has returned and the main thread's thread-local objects are destroyed, so
        // this call has to work without them.
        const auto reply = Call(handle, kEcho, "at exit");
        // The parent expects exactly "exit-time 0 at exit", a zero result and the echoed text.
        std::printf("exit-time %d %s\n", reply.result, reply.payload.c_str());
        std::fflush(stdout);
    }
};
// A namespace-scope object: constructed before main and destroyed after main returns, in every
// process started from this binary.
CallAtExit callAtExit;

int ExitTimeRole(const std::vector<std::string>&) {
    // Setting the handle arms the destructor for one more call after main returns.
    callAtExit.handle = ConnectOrDie();
    // The first call uses a thread-local string, so the main thread has thread-local state when
    // the call is made; the language destroys it before any static object, callAtExit included.
    thread_local std::string perThread = "main thread state";
    // Exit status 4 tells the parent the ordinary call failed; the exit-time call reports only
    // through its printed line.
    return Call(callAtExit.handle, kEcho, perThread).result == 0 ? 0 : 4;
}

// ---------------------------------------------------------------------------

TEST_F(RemoteChannelTest, AKilledServerFailsWaitingAndLaterCallsWithNotConnected) {
    // The server runs in its own process so that it can be killed with calls still waiting in it.
    auto serverProcess = ChildProcess::Role("server");
    ASSERT_TRUE(serverProcess.WaitForLine("ready"));
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    ASSERT_NE(handle, RUX_INVALID_HANDLE);
    Handle byName = RUX_INVALID_HANDLE;
    std::uint32_t riid = 0;
    // A second handle, obtained by server name, checks that both ways of connecting fail once the
    // server dies.
    ASSERT_EQ(KnCmConnect(kServerName, "echo", 5000, &byName, &riid), 0);

    constexpr int kWaiters = 4;
    // Starts at 1, not -107, so a slot that no thread wrote fails the comparison below.
    std::vector<std::int32_t> results(kWaiters, 1);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // Each thread blocks in a hold call that only the server's death can end.
        waiters.emplace_back([&, i] { results[i] = Call(handle, kHold).result; });
    }
    // Waiting for "holds 4" ensures all four calls are inside the handler, not still being sent,
    // when the kill arrives.
    ASSERT_TRUE(serverProcess.WaitForLine("holds " + std::to_string(kWaiters)));
    // SIGKILL gives the server no orderly stop: its end is seen only as its sockets closing.
    serverProcess.Signal(SIGKILL);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(results, std::vector<std::int32_t>(kWaiters, -107));
    // Calls after the death fail the same way, on the connection handle and on the handle obtained
    // by server name.
    EXPECT_EQ(Call(handle, kEcho).result, -107);
    EXPECT_EQ(Call(byName, kEcho).result, -107);
    // Its listening sockets close only when the process is wholly gone.
    ASSERT_NE(serverProcess.Wait(), -1);
    // With the process reaped, neither its connection name nor its server name can be connected
    // to.
    EXPECT_EQ(ServiceLocatorConnect(kConnectionName), RUX_INVALID_HANDLE);
    EXPECT_NE(KnCmConnect(kServerName, "echo", 5000, &byName, &riid), 0);
}

TEST_F(RemoteChannelTest, CallsStillWorkDuringExitTimeDestruction) {
    StartServer();
    // The child connects to the server in this process and makes its last call from the destructor
    // of callAtExit.
    auto client = ChildProcess::Role("exit-time");
    std::string line;
    // The line can only come from the exit-time call, so reading it proves the call returned after
    // main.
    ASSERT_TRUE(client.ReadLine(line));
    EXPECT_EQ(line, "exit-time 0 at exit");
    // Status 0 also shows that the role's ordinary call inside main succeeded.
    EXPECT_EQ(client.Wait(), 0);
}

TEST_F(RemoteChannelTest, AForkedChildMakesConnectionsOfItsOwn) {
    StartServer();
    // The connection exists before the fork, so the child inherits the handle together with the
    // parent's open socket.
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    const auto parent = Call(handle, kEcho, "parent");
    ASSERT_EQ(parent.result, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Sharing the parent's socket would mix both processes' packets and
        // make the server take the child for its parent.
        const auto reply = Call(handle, kEcho, "child");
        ::_exit(reply.result == 0 && reply.payload == "child" && reply.peer != parent.peer ? 0 : 1);
    }
    int status = 0;
    // Status 0 of the child means its call succeeded as a peer of its own.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's calls leave the parent's connection alone: the server still sees the parent as
    // the same peer.
    EXPECT_EQ(Call(handle, kEcho, "parent again").peer, parent.peer);
}

// ---------------------------------------------------------------------------
// A server that answers each request with a packet the test scripts.

class ScriptedServer {
public:
    using Script = std::function<std::vector<unsigned char>()>;  // empty: close the connection

    // A sequenced-packet Unix socket keeps message boundaries, so each send reaches the client as
    // one whole packet. strncpy copies at most sun_path minus one byte, and the zeroed address
    // keeps the path terminated.
    ScriptedServer(const std::string& path, std::vector<Script> replies)
        : replies_(std::move(replies)) {
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // The thread is not started yet, so throwing here leaves nothing to join.
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
        // Started last, once the listener is bound and listening.
        thread_ = std::thread([this] { Serve(); });
    }
    // On Linux, shutting down the listener makes a pending accept fail, so Serve returns and the
    // join completes; the descriptor is closed only after the thread stops using it.
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

private:
    // Scripts are used strictly in order, one per request received, whichever connection it came
    // on. The loop ends once every script is used or accept fails. An empty script closes the
    // connection, and the next request must come over a new one.
    void Serve() {
        std::size_t next = 0;
        while (next < replies_.size()) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // The request's contents are ignored; only its arrival consumes a script.
            unsigned char request[8192];
            // A recv that returns 0 or fails ends this connection without using a script, and the
            // loop goes back to accept.
            while (next < replies_.size() && ::recv(fd, request, sizeof request, 0) > 0) {
                const auto reply = replies_[next++]();
                // An empty reply closes without answering, so the client sees the connection end;
                // otherwise the packet is sent with MSG_NOSIGNAL, so a client that is already gone
                // causes no SIGPIPE.
                if (reply.empty()) break;
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    // Written only by the constructor, then read only by the Serve thread.
    std::vector<Script> replies_;
    int listener_ = -1;
    std::thread thread_;
};

// The packet is four bytes of magic, four bytes of result in host byte order, then messageSize
// bytes of fill. A message of at least NK_HEADER_SIZE bytes starts with a header whose size field
// states its length. For example, (kFrameMagic, 0, 48, 0xCD) gives 56 bytes with size 48, and a
// messageSize of 0 gives just the 8-byte framing.
std::vector<unsigned char> ReplyPacket(std::uint32_t magic, std::int32_t result,
                                       std::size_t messageSize, unsigned char fill = 0) {
    std::vector<unsigned char> packet(8 + messageSize, fill);
    std::memcpy(packet.data(), &magic, 4);
    std::memcpy(packet.data() + 4, &result, 4);
    // A shorter message stays fill only, which is how the "message shorter than a header" case is
    // built.
    if (messageSize >= NK_HEADER_SIZE) {
        NkMessageHeader header{};
        header.size = static_cast<std::int32_t>(messageSize);
        std::memcpy(packet.data() + 8, &header, sizeof header);
    }
    return packet;
}

TEST_F(RemoteChannelTest, RepliesThatBreakTheFramingAreRefusedWithoutWritingPastTheBuffer) {
    // The response size announced to the call; the actual array is 32 bytes larger so that any
    // write past the announced size lands on guard bytes.
    constexpr std::size_t kCapacity = 32;
    struct Case {
        const char* what;
        ScriptedServer::Script reply;
        std::int32_t result;
    };
    // Each case uses one script, so the order here is the order of the calls below. The
    // "connection closed" case must come last: after it the fake has no scripts left and stops
    // serving.
    const std::vector<Case> cases = {
        {"reply larger than the response buffer",
         [] { return ReplyPacket(kFrameMagic, 0, kCapacity + 16, 0xCD); }, -74},
        {"packet shorter than the framing", [] { return std::vector<unsigned char>(4, 0); }, -74},
        {"wrong magic", [] { return ReplyPacket(0xBADF00D, 0, kCapacity); }, -74},
        {"positive result", [] { return ReplyPacket(kFrameMagic, 3, 0); }, -74},
        {"failure with a message", [] { return ReplyPacket(kFrameMagic, -11, kCapacity); }, -74},
        {"message shorter than a header", [] { return ReplyPacket(kFrameMagic, 0, 10); }, -74},
        {"failure", [] { return ReplyPacket(kFrameMagic, -11, 0); }, -11},
        {"normal reply", [] { return ReplyPacket(kFrameMagic, 0, kCapacity, 0x11); }, 0},
        {"connection closed", [] { return std::vector<unsigned char>{}; }, -107},
    };
    // The fake receives the replies in the same order as the cases.
    std::vector<ScriptedServer::Script> script;
    for (const auto& each : cases) script.push_back(each.reply);
    // The fake speaks only packets: no offer of shared memory to answer.
    const testing_support::ScopedEnv socketOnly("RUX_IPC_TRANSPORT", "socket");
    // The fake binds at "conn." plus a connection name in the runtime directory, so
    // ServiceLocatorConnect("fake") reaches it.
    ScriptedServer fake(dir.Path() + "/conn.fake", script);
    const Handle handle = ServiceLocatorConnect("fake");
    ASSERT_NE(handle, RUX_INVALID_HANDLE);

    for (const auto& each : cases) {
        // The request is only a header whose size field says NK_HEADER_SIZE, with no payload.
        alignas(8) unsigned char request[NK_HEADER_SIZE] = {};
        alignas(8) unsigned char response[kCapacity + 32];
        // Filled with 0xAB so that any change past kCapacity is visible; the header copied over
        // the first bytes then announces a capacity of 32.
        std::memset(response, 0xAB, sizeof response);
        NkMessageHeader header{};
        header.size = NK_HEADER_SIZE;
        std::memcpy(request, &header, sizeof header);
        header.size = kCapacity;
        std::memcpy(response, &header, sizeof header);
        // For example, the first reply carries a 48-byte message into a 32-byte buffer and must
        // fail with -74 rather than be copied.
        EXPECT_EQ(ipc_testing::RawCall(handle, request, response), each.result) << each.what;
        // Bytes from index 32 to 63 must keep the fill whatever the outcome; ASSERT stops the test
        // at the first byte that was written.
        for (std::size_t i = kCapacity; i < sizeof response; ++i) {
            ASSERT_EQ(response[i], 0xAB) << each.what << ": byte " << i << " past the buffer";
        }
    }
    // The fake's listener stays open until fake is destroyed, so this -107 depends on the
    // transport making no new attempt on a server it already took for gone.
    EXPECT_EQ(Call(handle, kEcho).result, -107) << "a closed server stays gone";
}

// ---------------------------------------------------------------------------
// Faults injected through the system-call seam, into the calls of the test's
// own thread only (server threads pass through untouched).

struct Faults {
    // Only calls made from this thread are counted or failed.
    std::thread::id target;
    // Each error is one-shot: exchange(0) hands it to exactly one call and clears it, so a single
    // retry succeeds.
    std::atomic<int> socketError{0};
    std::atomic<int> sendError{0};
    std::atomic<int> recvError{0};
    // Counts every sendmsg and recvmsg attempt by the target thread, failed attempts included.
    std::atomic<int> sends{0};
    std::atomic<int> receives{0};
};
// The replacement functions take no state of their own, so they share this global with the tests.
Faults faults;

bool Targeted() { return std::this_thread::get_id() == faults.target; }

// A failed call returns -1 with errno set, as the real call does; any other call is forwarded to
// the system implementation.
int FaultySocket(int domain, int type, int protocol) {
    if (Targeted()) {
        if (const int error = faults.socketError.exchange(0)) {
            errno = error;
            return -1;
        }
    }
    return rux::host::detail::kSystemSocketCalls.socket(domain, type, protocol);
}

// The count goes up before the fault check, so an interrupted attempt and its retry count as two.
ssize_t FaultySendmsg(int fd, const msghdr* message, int flags) {
    if (Targeted()) {
        ++faults.sends;
        if (const int error = faults.sendError.exchange(0)) {
            errno = error;
            return -1;
        }
    }
    return rux::host::detail::kSystemSocketCalls.sendmsg(fd, message, flags);
}

ssize_t FaultyRecvmsg(int fd, msghdr* message, int flags) {
    if (Targeted()) {
        ++faults.receives;
        if (const int error = faults.recvError.exchange(0)) {
            errno = error;
            return -1;
        }
    }
    return rux::host::detail::kSystemSocketCalls.recvmsg(fd, message, flags);
}

class SocketFaultTest : public RemoteChannelTest {
protected:
    // The seam changes before the server's threads start and after they end.
    void SetUp() override {
        // The fixture's SetUp runs on the test thread, so every server thread started later has a
        // different id and passes through unchanged.
        faults.target = std::this_thread::get_id();
        rux::host::detail::socketCalls.socket = &FaultySocket;
        rux::host::detail::socketCalls.sendmsg = &FaultySendmsg;
        rux::host::detail::socketCalls.recvmsg = &FaultyRecvmsg;
        // The server is created only after the replacement calls are installed.
        StartServer();
        handle = ServiceLocatorConnect(kConnectionName);
        ASSERT_NE(handle, RUX_INVALID_HANDLE);
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the server has to be
        // stopped here, before the system calls go back in place.
        server.reset();
        // Restores all three calls at once from the system set.
        rux::host::detail::socketCalls = rux::host::detail::kSystemSocketCalls;
    }

    Handle handle = RUX_INVALID_HANDLE;
};

// Each of sendmsg and recvmsg fails once with EINTR; the expected counts of 2 are one interrupted
// attempt and one retry each, and the echo still arrives intact.
TEST_F(SocketFaultTest, InterruptedCallsAreRetried) {
    faults.sendError = EINTR;
    faults.recvError = EINTR;
    EXPECT_EQ(Call(handle, kEcho, "again").payload, "again");
    EXPECT_EQ(faults.sends, 2);
    EXPECT_EQ(faults.receives, 2);
}

TEST_F(SocketFaultTest, AResetConnectionLeavesTheServerGoneForGood) {
    // A reset on receive makes the transport treat the server as gone.
    faults.recvError = ECONNRESET;
    EXPECT_EQ(Call(handle, kEcho).result, -107);
    const int sends = faults.sends;
    EXPECT_EQ(Call(handle, kEcho).result, -107);
    // The unchanged count shows that the second call fails at once, without a sendmsg.
    EXPECT_EQ(faults.sends, sends) << "no further attempt on a gone server";
}

TEST_F(SocketFaultTest, RunningOutOfDescriptorsFailsOnlyThatCall) {
    // A call waiting in another thread holds the only connection, so the next
    // call needs a new socket.
    std::thread holder([&] { EXPECT_EQ(Call(handle, kHold).result, 0); });
    // Once the hold is in the handler, its connection is busy, so the next call has to open a
    // socket.
    ASSERT_TRUE(service.WaitForHolds(1));
    // Only the next socket() on this thread fails, with EMFILE; the transport reports that call as
    // -12.
    faults.socketError = EMFILE;
    EXPECT_EQ(Call(handle, kEcho).result, -12);
    // With the fault used up, the next call opens a socket and succeeds, so a socket() failure
    // does not mark the server gone.
    EXPECT_EQ(Call(handle, kEcho, "recovered").payload, "recovered");
    // The holder thread expects 0 from its hold once it is released.
    service.ReleaseHolds();
    holder.join();
}

}  // namespace

int main(int argc, char** argv) {
    // When started as a child with a role name, the binary runs that role instead of the tests;
    // the parent's ChildProcess::Role uses "server" and "exit-time".
    return testing_support::RunTestsOrRole(argc, argv,
                                           {{"server", ServerRole}, {"exit-time", ExitTimeRole}});
}

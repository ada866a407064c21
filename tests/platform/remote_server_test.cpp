// A server offered to other processes: calls by connection and by server
// name, many threads waiting at once, malformed requests on a raw socket,
// client processes that exit or are killed, peers of another user, names
// that are taken, and the orderly stop. Clients in this process reach the
// server through its sockets just as other processes do; where a test needs
// a process of its own, it starts this binary in a role.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <rux/host_services.h>
#include <rux/ipc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "raw_ipc_client.h"
#include "test_service.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using ipc_testing::Call;
using ipc_testing::kConnectionName;
using ipc_testing::kEcho;
using ipc_testing::kFail;
using ipc_testing::kHold;
using ipc_testing::kInterfaceName;
using ipc_testing::kServerName;
using rux::host::RemoteServer;
using testing_support::ChildProcess;
using testing_support::ConnectRaw;
using testing_support::RawExchange;
using testing_support::RequestFrame;
using testing_support::WellFormedRequest;

class RemoteServerTest : public ::testing::Test {
protected:
    // Takes options by value, so a test can change a copy of service.Options() before starting.
    void StartServer(rux::host::RemoteServerOptions options) {
        server =
            std::make_unique<RemoteServer>(std::vector<std::string>{kConnectionName}, kServerName,
                                           service.Endpoints(), std::move(options));
    }
    void StartServer() { StartServer(service.Options()); }

    // Where the listening socket for kConnectionName lies in the scratch directory; used for raw
    // connects and for chmod.
    std::string SocketPath() const { return dir.Path() + "/conn." + kConnectionName; }

    // Created first: the environment is set before any thread runs.
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{std::chrono::seconds(30)};
    ipc_testing::TestService service;
    std::unique_ptr<RemoteServer> server;
};

// A valid echo request carrying "hi"; raw probes send it, and its first 8 bytes make the "framing
// without a message" case.
std::vector<unsigned char> EchoFrame() { return WellFormedRequest(64, kEcho, 0, "hi"); }

// ---------------------------------------------------------------------------
// Roles run in processes of their own.

Handle ConnectOrDie() {
    // Exit code 3 lets the parent tell a failed connect from a failed call, which returns 4.
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    if (handle == RUX_INVALID_HANDLE) std::exit(3);
    return handle;
}

// "exit": calls over two connections, prints its peer id and exits.
// "hold": prints its peer id, then waits in a hold call until killed.
int ClientRole(const std::vector<std::string>& args) {
    // Two connections from one process, so the server sees two connections for a single peer.
    const Handle first = ConnectOrDie();
    const Handle second = ConnectOrDie();
    const auto reply = Call(first, kEcho, "one");
    if (reply.result != 0 || Call(second, kEcho, "two").result != 0) return 4;
    // The parent reads the id with substr(5), which skips "peer ".
    std::cout << "peer " << reply.peer << std::endl;
    // The hold never returns on its own; this process waits in it until the parent kills it.
    if (!args.empty() && args[0] == "hold") Call(first, kHold, "held");
    return 0;
}

// Drops to the user nobody and tries one echo call on the socket args[0].
int OtherUserRole(const std::vector<std::string>& args) {
    const passwd* nobody = ::getpwnam("nobody");
    // Groups and gid are changed before the uid, because once the uid is nobody the process may no
    // longer change them; exit code 5 reports failure.
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
        std::cout << "cannot drop privileges" << std::endl;
        return 5;
    }
    // A failed connect is reported on stdout with errno but still returns 0, so the parent's line
    // comparison decides the test.
    const int fd = ConnectRaw(args.at(0));
    if (fd < 0) {
        std::cout << "connect failed " << errno << std::endl;
        return 0;
    }
    const std::string outcome = RawExchange(fd, EchoFrame());
    // Any reply that starts with "reply" counts as served; any outcome other than "closed" or a
    // reply is printed unchanged so that it shows in the parent's failed comparison.
    std::cout << (outcome == "closed"              ? "closed"
                  : outcome.rfind("reply", 0) == 0 ? "served"
                                                   : outcome)
              << std::endl;
    return 0;
}

// Serves the test service until stdin closes.
int ServerRole(const std::vector<std::string>&) {
    // The same service and names as the fixture's server, run in a process of its own so that
    // tests can kill it.
    ipc_testing::TestService service;
    RemoteServer server({kConnectionName}, kServerName, service.Endpoints(), service.Options());
    std::cout << "ready" << std::endl;
    char ignored;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    service.ReleaseHolds();
    return 0;
}

// ---------------------------------------------------------------------------

TEST_F(RemoteServerTest, ServesCallsByConnectionNameAndByServerName) {
    StartServer();
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    ASSERT_NE(handle, RUX_INVALID_HANDLE);
    // Lookups by endpoint name over the connection; an unknown name gives RUX_INVALID_RIID rather
    // than an error code.
    EXPECT_EQ(ServiceLocatorGetRiid(handle, "echo"), kEcho);
    EXPECT_EQ(ServiceLocatorGetRiid(handle, "hold"), kHold);
    EXPECT_EQ(ServiceLocatorGetRiid(handle, "missing"), RUX_INVALID_RIID);

    const auto reply = Call(handle, kEcho, "hello");
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.size, 64);
    EXPECT_EQ(reply.payload, "hello");
    // Even from this process the call crosses the socket, so the peer is a real id, not
    // kSameProcess.
    EXPECT_NE(reply.peer, rux::host::kSameProcess);

    NsHandle ns = nullptr;
    ASSERT_EQ(NsCreate(nullptr, 0xFFFFFFFFu, &ns), 0);
    char serverName[1024];
    char serviceName[1024];
    std::vector<std::string> listed;
    // Indices are tried from 0 up until the enumeration fails, which collects every endpoint
    // listed for kInterfaceName.
    for (std::uint32_t index = 0;
         NsEnumServices(ns, kInterfaceName, index, serverName, sizeof serverName, serviceName,
                        sizeof serviceName) == 0;
         ++index) {
        listed.push_back(std::string(serverName) + "/" + serviceName);
    }
    // All four endpoints of the test service are expected, in this order.
    EXPECT_EQ(listed, (std::vector<std::string>{"test.server/echo", "test.server/fail",
                                                "test.server/hold", "test.server/take"}));

    Handle byName = RUX_INVALID_HANDLE;
    std::uint32_t riid = 0;
    // The handle is obtained for "hold", yet the call below asks for kEcho: the interface id in
    // each call decides which endpoint answers.
    ASSERT_EQ(KnCmConnect(kServerName, "hold", 5000, &byName, &riid), 0);
    EXPECT_EQ(riid, kHold);
    const auto second = Call(byName, kEcho, "again");
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.peer, reply.peer);  // one peer per process, whatever the connection
    // -2 is expected both for an unknown endpoint on a known server and for an unknown server.
    EXPECT_EQ(KnCmConnect(kServerName, "missing", 5000, &byName, &riid), -2);
    EXPECT_EQ(KnCmConnect("no.such.server", "echo", 5000, &byName, &riid), -2);
    EXPECT_EQ(ServiceLocatorConnect("no.such.connection"), RUX_INVALID_HANDLE);
}

TEST_F(RemoteServerTest, FailuresComeBackAsCallResultsAndTheConnectionStaysUsable) {
    StartServer();
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    ASSERT_NE(handle, RUX_INVALID_HANDLE);
    // Gives the four bytes of the value in host byte order, as payload for the fail endpoint.
    const auto resultBytes = [](std::int32_t value) {
        return std::string(reinterpret_cast<char*>(&value), 4);
    };

    EXPECT_EQ(Call(handle, kFail, resultBytes(-74)).result, -74);
    // A positive value is not passed through: the call gets -74 instead.
    EXPECT_EQ(Call(handle, kFail, resultBytes(5)).result, -74) << "a positive result is no result";
    // Interface id 9 is not one of the service's ids.
    EXPECT_EQ(Call(handle, 9, "").result, -2);

    struct Case {
        const char* what;
        std::int32_t requestSize;
        std::int32_t capacity;
    };
    // Each case puts a wrong size in either the request header or the response header; every one
    // must fail with -22, whatever size the arrays really have.
    for (const Case& bad : {Case{"request shorter than a header", 23, 64},
                            Case{"request larger than any message", 4097, 64},
                            Case{"response buffer without room for a code", 64, 25},
                            Case{"response buffer larger than any message", 64, 4097}}) {
        alignas(8) unsigned char request[64] = {};
        alignas(8) unsigned char response[64] = {};
        NkMessageHeader header{};
        header.size = bad.requestSize;
        std::memcpy(request, &header, sizeof header);
        header.size = bad.capacity;
        std::memcpy(response, &header, sizeof header);
        EXPECT_EQ(ipc_testing::RawCall(handle, request, response), -22) << bad.what;
    }
    // After all these failures the same connection still carries an ordinary call.
    EXPECT_EQ(Call(handle, kEcho, "still here").payload, "still here");
}

TEST_F(RemoteServerTest, ManyThreadsWaitInCallsOfOneTransportAtOnce) {
    StartServer();
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    ASSERT_NE(handle, RUX_INVALID_HANDLE);
    constexpr int kWaiters = 6;
    // One slot per thread, so each reply can be checked against the payload its own thread sent.
    std::vector<ipc_testing::Reply> replies(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back(
            [&, i] { replies[i] = Call(handle, kHold, "waiter " + std::to_string(i)); });
    }
    // All six handlers are waiting before the echo below, so the echo has to get through past
    // them.
    ASSERT_TRUE(service.WaitForHolds(kWaiters));
    // While they all wait, the transport still carries other calls.
    EXPECT_EQ(Call(handle, kEcho, "meanwhile").payload, "meanwhile");
    service.ReleaseHolds();
    for (auto& waiter : waiters) waiter.join();
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(replies[i].result, 0);
        // A distinct payload per waiter shows each reply went back to the thread that made the
        // call.
        EXPECT_EQ(replies[i].payload, "waiter " + std::to_string(i));
    }
}

TEST_F(RemoteServerTest, MalformedRequestsGetAnErrorReplyOrLoseTheirConnectionOnly) {
    StartServer();
    // Exactly four bytes, with no terminating zero.
    const std::string lookup = std::string("echo", 4);
    const auto echo = EchoFrame();
    struct Case {
        const char* what;
        std::vector<unsigned char> frame;
        const char* outcome;
    };
    // Framing and size errors are expected to end the connection ("closed"), while a well-framed
    // request with a bad capacity, interface id, lookup name or method gets a result back.
    const std::vector<Case> cases = {
        {"empty packet", {}, "closed"},
        {"shorter than the framing", std::vector<unsigned char>(6, 0), "closed"},
        {"framing without a message", std::vector<unsigned char>(echo.begin(), echo.begin() + 8),
         "closed"},
        {"wrong magic", RequestFrame(0xDEADBEEF, 64, kEcho, 0, NK_HEADER_SIZE, ""), "closed"},
        {"size field beyond the packet", RequestFrame(64, kEcho, 0, 100, ""), "closed"},
        {"size field short of the packet", RequestFrame(64, kEcho, 0, NK_HEADER_SIZE, "xx"),
         "closed"},
        {"negative size field", RequestFrame(64, kEcho, 0, -24, ""), "closed"},
        {"larger than any message",
         RequestFrame(64, kEcho, 0, 5000, std::string(5000 - NK_HEADER_SIZE, 'x')), "closed"},
        {"no room for a reply", RequestFrame(10, kEcho, 0, NK_HEADER_SIZE, ""), "result -22"},
        {"room beyond any message", RequestFrame(5000, kEcho, 0, NK_HEADER_SIZE, ""), "result -22"},
        {"unknown interface id", RequestFrame(64, 9, 0, NK_HEADER_SIZE, ""), "result -2"},
        {"lookup without a terminating zero",
         RequestFrame(32, 0xFFFF, 0, NK_HEADER_SIZE + 4, lookup), "result -22"},
        {"lookup of a path",
         RequestFrame(32, 0xFFFF, 0, NK_HEADER_SIZE + 8, std::string("../echo", 8)), "result -22"},
        {"lookup of an unknown endpoint",
         RequestFrame(32, 0xFFFF, 0, NK_HEADER_SIZE + 5, std::string("nope", 5)), "result -2"},
        {"unknown transport method",
         RequestFrame(32, 0xFFFF, 7, NK_HEADER_SIZE + 5, std::string("echo", 5)), "result -22"},
    };
    // A fresh raw connection per case, since many cases end their connection.
    for (const auto& bad : cases) {
        const int fd = ConnectRaw(SocketPath());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(RawExchange(fd, bad.frame), bad.outcome) << bad.what;
        ::close(fd);
    }
    // No case, the lookups included, may reach a service handler.
    EXPECT_EQ(service.HandlerCalls(), 0u) << "no handler saw a malformed request";
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    // Ordinary clients are still served after all the malformed traffic.
    EXPECT_EQ(Call(handle, kEcho, "fine").payload, "fine");
}

TEST_F(RemoteServerTest, AClientProcessIsGoneOnceWhenItExits) {
    StartServer();
    // The "exit" role makes two connections, echoes on both and exits.
    auto client = ChildProcess::Role("client", {"exit"});
    std::string line;
    ASSERT_TRUE(client.ReadLine(line));
    EXPECT_EQ(client.Wait(), 0);
    ASSERT_TRUE(service.WaitForGone(1));
    // One departure for the child's two connections, with the peer id the child printed.
    EXPECT_EQ(service.Gone(), std::vector<rux::host::PeerId>{std::stoull(line.substr(5))});

    // The next process is another peer; the first is not reported again.
    auto next = ChildProcess::Role("client", {"exit"});
    std::string nextLine;
    ASSERT_TRUE(next.ReadLine(nextLine));
    // A different line means a different peer id for the second process.
    EXPECT_NE(nextLine, line);
    ASSERT_TRUE(service.WaitForGone(2));
    // Two departures in all: one per process, and the first was not reported again.
    EXPECT_EQ(service.Gone().size(), 2u);
}

TEST_F(RemoteServerTest, AKilledClientIsGoneWhileItsHandlerStillWaits) {
    StartServer();
    auto client = ChildProcess::Role("client", {"hold"});
    std::string line;
    ASSERT_TRUE(client.ReadLine(line));
    ASSERT_TRUE(service.WaitForHolds(1));
    // Killed while its hold handler is still blocked in the server.
    client.Signal(SIGKILL);
    // The hold is still blocked: only the departure can release what it waits for.
    ASSERT_TRUE(service.WaitForGone(1));
    // The departure is reported while the handler still waits.
    EXPECT_EQ(service.Gone(), std::vector<rux::host::PeerId>{std::stoull(line.substr(5))});
    service.ReleaseHolds();
    // Stop after the release, with the handler returned; this process made no connection of its
    // own.
    server->Stop();
    // Still one: neither the stop nor the returning hold reports the killed client a second time.
    EXPECT_EQ(service.Gone().size(), 1u);
}

// A connection beyond the cap is refused at once with a reason, and the
// client's connections that are being served stay in use: the server is
// not taken for gone.
TEST_F(RemoteServerTest, AConnectionBeyondTheCapFailsOneCallAndLeavesTheOthersServed) {
    auto options = service.Options();
    // With a cap of one connection, a second call made while the first connection is busy needs a
    // connection the server refuses.
    options.maxConnections = 1;
    StartServer(std::move(options));
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    ASSERT_EQ(Call(handle, kEcho, "first").result, 0);

    // The held call keeps the one connection busy; the next needs another.
    std::thread held([&] { EXPECT_EQ(Call(handle, kHold, "held").payload, "held"); });
    ASSERT_TRUE(service.WaitForHolds(1));
    // The refusal reaches the caller as -11.
    EXPECT_EQ(Call(handle, kEcho, "refused").result, -11);
    service.ReleaseHolds();
    held.join();
    // Once the hold returns, the remaining connection serves calls again.
    EXPECT_EQ(Call(handle, kEcho, "after").payload, "after");
    // The refused connection did not make the server count this process as gone.
    EXPECT_EQ(service.Gone().size(), 0u);
}

class RemoteServerOtherUserTest : public RemoteServerTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(RemoteServerOtherUserTest, PeersOfAnotherUserAreRefusedUnlessAllowed) {
    // Running the child as nobody needs root to call setuid.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const bool allowed = GetParam();
    auto options = service.Options();
    // The parameter decides whether the server accepts peers of another user.
    options.allowOtherUsers = allowed;
    StartServer(std::move(options));
    // Let the other user reach the socket, so that the server's own check is
    // what decides.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(SocketPath().c_str(), 0666), 0);
    auto other = ChildProcess::Role("other-user", {SocketPath()});
    std::string line;
    ASSERT_TRUE(other.ReadLine(line));
    // A refused peer sees its connection closed, not an error reply.
    EXPECT_EQ(line, allowed ? "served" : "closed");
    // The role exits 0 even when its connect fails, so the line above decides the test.
    EXPECT_EQ(other.Wait(), 0);
    // Only an allowed peer's request reaches a handler.
    EXPECT_EQ(service.HandlerCalls(), allowed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(AllowOtherUsers, RemoteServerOtherUserTest, ::testing::Bool(),
                         [](const auto& instance) {
                             // Gives the two instances the names Allowed and Refused.
                             return instance.param ? "Allowed" : "Refused";
                         });

TEST_F(RemoteServerTest, NamesOfALiveServerAreRefusedAndThoseOfAKilledOneTakenOver) {
    // The first server lives in a child process so that it can be killed later.
    auto first = ChildProcess::Role("server");
    ASSERT_TRUE(first.WaitForLine("ready"));
    ipc_testing::TestService other;
    // Both names must be free: a new server fails with std::invalid_argument when its server name
    // or its connection name belongs to a live server.
    EXPECT_THROW(RemoteServer({"another.conn"}, kServerName, other.Endpoints()),
                 std::invalid_argument);
    EXPECT_THROW(RemoteServer({kConnectionName}, "another.server", other.Endpoints()),
                 std::invalid_argument);
    // The refused attempts left the live server serving.
    EXPECT_EQ(Call(ServiceLocatorConnect(kConnectionName), kEcho, "first").payload, "first");

    first.Signal(SIGKILL);
    // Reaped before the checks below, so nothing of the killed process is still running.
    ASSERT_NE(first.Wait(), -1);
    // What the killed server left behind is neither listed nor connectable.
    NsHandle ns = nullptr;
    ASSERT_EQ(NsCreate(nullptr, 0xFFFFFFFFu, &ns), 0);
    char serverName[1024];
    char serviceName[1024];
    // Enumeration from index 0 fails: no service is listed.
    EXPECT_NE(NsEnumServices(ns, kInterfaceName, 0, serverName, sizeof serverName, serviceName,
                             sizeof serviceName),
              0);
    EXPECT_EQ(ServiceLocatorConnect(kConnectionName), RUX_INVALID_HANDLE);

    // This process now takes over both names that the killed server left behind.
    StartServer();
    ASSERT_EQ(NsEnumServices(ns, kInterfaceName, 0, serverName, sizeof serverName, serviceName,
                             sizeof serviceName),
              0);
    EXPECT_STREQ(serverName, kServerName);
    EXPECT_EQ(Call(ServiceLocatorConnect(kConnectionName), kEcho, "second").payload, "second");
}

TEST_F(RemoteServerTest, StopWithdrawsTheServerAndEndsItsConnections) {
    StartServer();
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    ASSERT_EQ(Call(handle, kEcho, "before").result, 0);
    // While the server runs, its sockets and service list lie in the scratch directory.
    ASSERT_FALSE(std::filesystem::is_empty(dir.Path()));

    server->Stop();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()))
        << "sockets and the service list are removed";
    // The stop ends this process's connection and reports this process as gone once.
    EXPECT_EQ(service.Gone().size(), 1u) << "this process's connections ended";
    // The handle stays but fails with -107, like a call to a server that died.
    EXPECT_EQ(Call(handle, kEcho, "after").result, -107);
    EXPECT_EQ(ServiceLocatorConnect(kConnectionName), RUX_INVALID_HANDLE);
    server->Stop();  // a second stop does nothing
}

}  // namespace

int main(int argc, char** argv) {
    // Role names accepted when the binary is started as a child; ChildProcess::Role refers to them
    // by these strings.
    return testing_support::RunTestsOrRole(
        argc, argv,
        {{"client", ClientRole}, {"other-user", OtherUserRole}, {"server", ServerRole}});
}

// The bus daemon end to end: each test starts messagebusd in a runtime
// directory of its own and drives it through the public API from this
// process and from child processes (this binary in a role). Connections of
// every type, deliveries between processes, runners that end, a daemon that
// is killed, a client that is killed, a peer of another user, and requests
// that no client library would send; readiness reported to the service
// manager.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <pwd.h>
#include <rux/ipc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "messagebus/callback_subscriber.h"
#include "messagebus/message_bus.h"
#include "raw_ipc_client.h"
#include "shared_memory/region_layout.h"
#include "transport_choice.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using message_bus::ConnectionType;
using message_bus::IProviderFactory;
using message_bus::ResultCode;
using testing_support::ChildProcess;

// The connection name the daemon serves and every client connects to; SocketPath builds the
// socket's path from it.
constexpr char kConnection[] = "bus.test";
constexpr char kServer[] = "busd.test";
// The only topic any publisher or subscriber here uses.
constexpr char kTopic[] = "news";

// ---------------------------------------------------------------------------
// Subscribers.

// What a Recorder saw, kept by the test after the subscriber itself is gone.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;
    // Set by Recorder's destructor; it tells a test that whatever held the subscriber, runner or
    // waiter, has let it go.
    bool released = false;

    bool WaitForDeliveries(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        // The predicate is checked again on every wake-up; the result is false if the count is not
        // reached within the timeout.
        return changed.wait_for(lock, timeout, [&] { return got.size() >= count; });
    }
    bool WaitForReleased(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return released; });
    }
    std::vector<std::string> Got() {
        std::lock_guard lock(mutex);
        // Returns a copy taken under the lock, because subscriber threads may still be appending.
        return got;
    }
};

class Recorder final : public message_bus::ISubscriber {
public:
    explicit Recorder(std::shared_ptr<Deliveries> deliveries)
        : deliveries_(std::move(deliveries)) {}
    // The flag is set under the lock and waiters are notified after it is released, so a woken
    // waiter does not block on the mutex at once.
    ~Recorder() override {
        {
            std::lock_guard lock(deliveries_->mutex);
            deliveries_->released = true;
        }
        deliveries_->changed.notify_all();
    }
    ResultCode OnMessage(const std::string& topic, long bundleId) override {
        {
            std::lock_guard lock(deliveries_->mutex);
            // Recorded as "topic bundle", e.g. "news 42".
            deliveries_->got.push_back(topic + " " + std::to_string(bundleId));
        }
        deliveries_->changed.notify_all();
        return ResultCode::Ok;
    }

private:
    std::shared_ptr<Deliveries> deliveries_;
};

// Prints each delivery, and "released" when destroyed.
class Printer final : public message_bus::ISubscriber {
public:
    // "released" lets a parent process see that a runner in the child has destroyed its
    // subscriber.
    ~Printer() override { Print("released"); }
    ResultCode OnMessage(const std::string& topic, long bundleId) override {
        Print("got " + topic + " " + std::to_string(bundleId));
        return ResultCode::Ok;
    }
    static void Print(const std::string& line) {
        std::printf("%s\n", line.c_str());
        // Flushed after every line because stdout is a pipe to the parent, where output is
        // otherwise buffered, and WaitForLine would not see the line until the role exits.
        std::fflush(stdout);
    }
};

// The views of the process-wide client that the tests use.
struct Client {
    std::shared_ptr<IProviderFactory> factory;
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    std::shared_ptr<message_bus::IWaiter> waiter;
    std::shared_ptr<message_bus::ISubscriberRunner> runner;

    ResultCode Connect(const std::string& name, ConnectionType type) {
        // The factory comes from InitConnection; the four views are created from it only after it
        // succeeds.
        const ResultCode result = message_bus::InitConnection(name, factory, type);
        if (result != ResultCode::Ok) return result;
        factory->CreateBusControl(control);
        factory->CreateBus(bus);
        factory->CreateCallbackWaiter(waiter);
        factory->CreateSubscriberRunner(runner);
        return ResultCode::Ok;
    }

    long Subscribe(const std::string& name) {
        long id = -1;
        // Subscribes to kTopic alone; the name only labels the subscriber.
        EXPECT_EQ(control->RegisterSubscriber(name, {kTopic}, id), ResultCode::Ok);
        return id;
    }
    long Publisher() {
        long id = -1;
        EXPECT_EQ(control->RegisterPublisher(kTopic, id), ResultCode::Ok);
        return id;
    }
};

void BlockUntilInputCloses() {
    char ignored;
    // read returns 0 at end of input and -1 on error, and both end the loop; the parent closes the
    // role's input to let it go on.
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
}

// ---------------------------------------------------------------------------
// Roles run in processes of their own.

// Subscribes with a runner that prints deliveries, and unregisters once
// stdin closes.
int SubscriberRole(const std::vector<std::string>&) {
    Client client;
    // Exit codes 3 and 4 tell the parent which step failed.
    if (client.Connect(kConnection, ConnectionType::Static) != ResultCode::Ok) return 3;
    const long id = client.Subscribe("remote");
    if (client.runner->Run(id, std::make_shared<Printer>()) != ResultCode::Ok) return 4;
    // Printed only after Run succeeded, so the parent pushes only once the subscription exists.
    Printer::Print("subscribed");
    BlockUntilInputCloses();
    // The runner is ended during this call, so "released" comes out before this line; the parent
    // expects 0.
    Printer::Print("unregistered " +
                   std::to_string(message_bus::ToInt(client.control->UnregisterSubscriber(id))));
    return 0;
}

// Starts a runner and returns from main: the client's exit-time destructor
// must stop and join it.
int RunnerAtExitRole(const std::vector<std::string>&) {
    Client client;
    if (client.Connect(kConnection, ConnectionType::Static) != ResultCode::Ok) return 3;
    // The role returns with the runner still running, and never unregisters.
    if (client.runner->Run(client.Subscribe("leaving"), std::make_shared<Printer>()) !=
        ResultCode::Ok) {
        return 4;
    }
    Printer::Print("running");
    return 0;
}

// Subscribes and never takes a delivery, until killed.
int IdleSubscriberRole(const std::vector<std::string>&) {
    Client client;
    if (client.Connect(kConnection, ConnectionType::Static) != ResultCode::Ok) return 3;
    // No runner or waiter is ever started, so each pushed bundle stays in this subscriber's queue
    // at the daemon.
    client.Subscribe("idle");
    Printer::Print("subscribed");
    BlockUntilInputCloses();
    return 0;
}

// Connects as the user nobody and prints the result.
int OtherUserRole(const std::vector<std::string>&) {
    const passwd* nobody = ::getpwnam("nobody");
    // Groups and group id are dropped while the process still runs as root; setuid comes last
    // because after it the other two would be refused. Exit code 5 covers a missing nobody entry
    // and any failed step.
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
        return 5;
    }
    Client client;
    Printer::Print("result " + std::to_string(message_bus::ToInt(
                                   client.Connect(kConnection, ConnectionType::Static))));
    return 0;
}

// ---------------------------------------------------------------------------

class DaemonTest : public ::testing::Test {
protected:
    void StartDaemon(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--runtime-dir", dir.Path(),      "--connection",
                                      kConnection,     "--server-name", kServer};
        args.insert(args.end(), extra.begin(), extra.end());
        // The arguments go through WithDaemonTransport, so the daemon follows the transport that
        // this run chose, as the clients do.
        daemon.emplace(MESSAGEBUSD_PATH, testing_support::WithDaemonTransport(args));
        // The daemon prints "ready" on stdout once it serves; no client connects before that.
        ASSERT_TRUE(daemon->WaitForLine("ready")) << "messagebusd did not start";
    }

    void SetUp() override {
        // Fixtures that need other flags override UsesOwnDaemonSettings and call StartDaemon
        // themselves.
        if (!UsesOwnDaemonSettings()) StartDaemon();
    }

    void TearDown() override {
        // Nothing to stop when the daemon was never started or a test already stopped or killed
        // it.
        if (!daemon || daemonKilled) return;
        daemon->Signal(SIGTERM);
        EXPECT_EQ(daemon->Wait(), 0) << "messagebusd stops cleanly on SIGTERM";
    }

    virtual bool UsesOwnDaemonSettings() const { return false; }

    void KillDaemon() {
        daemon->Signal(SIGKILL);
        // Wait reaps the daemon; -1 is taken as failure to wait for it.
        ASSERT_NE(daemon->Wait(), -1);
        // Keeps TearDown from signalling a daemon that is already gone.
        daemonKilled = true;
    }

    std::string SocketPath() const { return dir.Path() + "/conn." + kConnection; }

    testing_support::ScratchRuntimeDir dir;  // first: RUX_IPC_DIR is set before any thread runs
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
    std::optional<ChildProcess> daemon;
    bool daemonKilled = false;
    // Members are destroyed in reverse order, so the client's views go first, then the daemon's
    // process object, the watchdog and the runtime directory.
    Client client;
};

// Connects the way the parameter says and makes one delivery on this thread.
class DaemonConnectionTest : public DaemonTest,
                             public ::testing::WithParamInterface<ConnectionType> {};

TEST_P(DaemonConnectionTest, ConnectsAndDelivers) {
    // The static name is unknown for StaticThenDynamic, so it must fall back.
    const std::string name =
        GetParam() == ConnectionType::StaticThenDynamic ? "nowhere" : kConnection;
    ASSERT_EQ(client.Connect(name, GetParam()), ResultCode::Ok);
    const long subscriber = client.Subscribe("local");
    const long publisher = client.Publisher();
    // The bundle is queued before anyone waits, so the Wait below returns with it on this thread.
    ASSERT_EQ(client.bus->Push(publisher, 42), ResultCode::Ok);
    const auto deliveries = std::make_shared<Deliveries>();
    ASSERT_EQ(client.waiter->Wait(subscriber, std::make_shared<Recorder>(deliveries)),
              ResultCode::Ok);
    EXPECT_EQ(deliveries->Got(), std::vector<std::string>{"news 42"});
}

INSTANTIATE_TEST_SUITE_P(AllTypes, DaemonConnectionTest,
                         ::testing::Values(ConnectionType::Static, ConnectionType::Dynamic,
                                           ConnectionType::StaticThenDynamic),
                         [](const auto& instance) {
                             switch (instance.param) {
                                 case ConnectionType::Static:
                                     return "Static";
                                 case ConnectionType::Dynamic:
                                     return "Dynamic";
                                 case ConnectionType::StaticThenDynamic:
                                     return "StaticThenDynamic";
                             }
                             // Reached only for a value outside the three enumerators, and it
                             // gives the lambda a return on every path.
                             return "Unknown";
                         });

// Regions of the calls shared with the other process, as /proc/<pid>/maps
// lists them (the memfd's name).
int SharedCallRegions(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int regions = 0;
    for (std::string line; std::getline(maps, line);) {
        // Each matching line is one mapping of the shared calls memfd; only whether the count
        // exceeds zero is used.
        if (line.find("memfd:rux-ipc-calls") != std::string::npos) ++regions;
    }
    return regions;
}

// Both ends follow the run's choice: by default the calls of a connection
// go through memory shared with the daemon; in the socket run (ctest's
// "socket/" tests) the client maps no region and the daemon declines one.
TEST_F(DaemonTest, CallsTravelByTheTransportTheRunChose) {
    ASSERT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);
    // A push sends at least one call through the connection, so by now a shared region is mapped
    // if the run uses one.
    ASSERT_EQ(client.bus->Push(client.Publisher(), 1), ResultCode::Ok);
    const bool socketRun = testing_support::SocketTransportRun();
    EXPECT_EQ(SharedCallRegions(::getpid()) > 0, !socketRun);
    EXPECT_EQ(SharedCallRegions(daemon->Pid()) > 0, !socketRun);

    // The offer a client makes on a fresh connection: {version 1, 0}.
    const int fd = testing_support::ConnectRaw(SocketPath());
    ASSERT_GE(fd, 0);
    // The first argument is the response capacity offered, 32, and the payload adds 8 bytes to the
    // 24-byte header; the offer goes to the invalid riid with method 1.
    const std::string answer = testing_support::RawExchange(
        fd, testing_support::WellFormedRequest(32, RUX_INVALID_RIID, 1,
                                               std::string("\x01\0\0\0\0\0\0\0", 8)));
    ::close(fd);
    if (socketRun) {
        EXPECT_EQ(answer, "result -22");
    } else {
        // rfind at position 0 only checks that the answer starts with "reply".
        EXPECT_EQ(answer.rfind("reply", 0), 0u) << answer;
    }
}

TEST_F(DaemonTest, DeliversToASubscriberInAnotherProcess) {
    auto subscriber = ChildProcess::Role("subscriber");
    // Pushing before the child has subscribed would reach no subscriber and the child would print
    // nothing.
    ASSERT_TRUE(subscriber.WaitForLine("subscribed"));
    ASSERT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);
    const long publisher = client.Publisher();
    for (long bundle = 1; bundle <= 5; ++bundle)
        ASSERT_EQ(client.bus->Push(publisher, bundle), ResultCode::Ok);
    // Deliveries must arrive in push order, one line per bundle.
    for (long bundle = 1; bundle <= 5; ++bundle) {
        std::string line;
        ASSERT_TRUE(subscriber.ReadLine(line));
        EXPECT_EQ(line, "got news " + std::to_string(bundle));
    }
    // Closing its input ends BlockUntilInputCloses, so the child unregisters its subscriber.
    subscriber.CloseInput();
    // "released" is expected before "unregistered 0": the runner is joined inside
    // UnregisterSubscriber, before the call returns.
    EXPECT_TRUE(subscriber.WaitForLine("released")) << "the runner ended";
    EXPECT_TRUE(subscriber.WaitForLine("unregistered 0"));
    EXPECT_EQ(subscriber.Wait(), 0);
}

TEST_F(DaemonTest, UnregisterSubscriberEndsItsRunner) {
    ASSERT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);
    const long subscriber = client.Subscribe("stopping");
    const auto deliveries = std::make_shared<Deliveries>();
    ASSERT_EQ(client.runner->Run(subscriber, std::make_shared<Recorder>(deliveries)),
              ResultCode::Ok);
    ASSERT_EQ(client.bus->Push(client.Publisher(), 7), ResultCode::Ok);
    // Waits for the delivery first, so unregistering does not race with it.
    ASSERT_TRUE(deliveries->WaitForDeliveries(1));
    EXPECT_EQ(client.control->UnregisterSubscriber(subscriber), ResultCode::Ok);
    // Joined before the call returned: the runner has let its subscriber go.
    EXPECT_TRUE(deliveries->WaitForReleased(0ms));
    EXPECT_EQ(deliveries->Got(), std::vector<std::string>{"news 7"});
}

// The runner's own callback ends its subscription once the awaited bundle
// has come: the call returns 0 at once, the runner ends as the callback
// returns, and nothing more is delivered.
TEST_F(DaemonTest, RunnerStopsItselfFromItsCallback) {
    ASSERT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);
    const long subscriber = client.Subscribe("self-stopping");
    const auto deliveries = std::make_shared<Deliveries>();
    // The recorder is moved into the lambda, so it dies with the subscriber that MakeSubscriber
    // builds from it, and its release marks the runner's end.
    auto stopOnSecond = [this, subscriber, recorder = std::make_shared<Recorder>(deliveries)](
                            const std::string& topic, long bundleId) {
        recorder->OnMessage(topic, bundleId);
        // Only bundle 2 triggers the stop; bundles 1 and 3 are only recorded, if they arrive.
        if (bundleId != 2) return;
        const ResultCode stopped = client.control->UnregisterSubscriber(subscriber);
        // The unregister result is recorded as a pseudo-delivery, so its place in the sequence can
        // be checked.
        recorder->OnMessage("unregistered", message_bus::ToInt(stopped));
    };
    ASSERT_EQ(client.runner->Run(subscriber, message_bus::MakeSubscriber(std::move(stopOnSecond))),
              ResultCode::Ok);
    const long publisher = client.Publisher();
    // Bundle 3 may be pushed before or after the stop takes effect; the expectation below shows it
    // is never delivered either way.
    for (long bundle = 1; bundle <= 3; ++bundle)
        ASSERT_EQ(client.bus->Push(publisher, bundle), ResultCode::Ok);

    EXPECT_TRUE(deliveries->WaitForReleased()) << "the runner ended";
    EXPECT_EQ(deliveries->Got(), (std::vector<std::string>{"news 1", "news 2", "unregistered 0"}));
    // NotFound shows that the first unregister, made from inside the callback, took effect.
    EXPECT_EQ(client.control->UnregisterSubscriber(subscriber), ResultCode::NotFound);
}

TEST_F(DaemonTest, RunnersEndWhenTheirProcessExits) {
    auto child = ChildProcess::Role("runner-at-exit");
    ASSERT_TRUE(child.WaitForLine("running"));
    // The child printed "released" after main returned, so its runner was ended at exit rather
    // than left running.
    EXPECT_TRUE(child.WaitForLine("released"));
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DaemonTest, AKilledDaemonFailsEveryCallAndEndsTheRunners) {
    ASSERT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);
    const long publisher = client.Publisher();
    std::vector<std::shared_ptr<Deliveries>> runners;
    std::vector<long> subscribers;
    for (int i = 0; i < 2; ++i) {
        runners.push_back(std::make_shared<Deliveries>());
        subscribers.push_back(client.Subscribe("runner " + std::to_string(i)));
        ASSERT_EQ(
            client.runner->Run(subscribers.back(), std::make_shared<Recorder>(runners.back())),
            ResultCode::Ok);
    }
    const long waiting = client.Subscribe("waiter");
    ResultCode waitResult = ResultCode::Ok;
    // The waiter blocks in Wait for a subscriber to which nothing is ever pushed; only the
    // daemon's death can end the call.
    std::thread waiter([&] {
        waitResult = client.waiter->Wait(
            waiting, std::make_shared<Recorder>(std::make_shared<Deliveries>()));
    });

    KillDaemon();
    // join comes before waitResult is read, which orders the thread's write before this read.
    waiter.join();
    EXPECT_EQ(waitResult, ResultCode::IpcError);
    for (const auto& runner : runners) EXPECT_TRUE(runner->WaitForReleased()) << "a runner ended";
    // After the kill, the push, control and registration calls below all fail with IpcError.
    EXPECT_EQ(client.bus->Push(publisher, 1), ResultCode::IpcError);
    EXPECT_EQ(client.control->UnregisterSubscriber(subscribers[0]), ResultCode::IpcError);
    long ignored = 0;
    EXPECT_EQ(client.control->RegisterPublisher(kTopic, ignored), ResultCode::IpcError);
}

class DaemonQueueLimitTest : public DaemonTest {
protected:
    // Tells SetUp not to start the daemon, so each test starts it with flags of its own.
    bool UsesOwnDaemonSettings() const override { return true; }
};

TEST_F(DaemonQueueLimitTest, AKilledClientsRegistrationsAreRemoved) {
    // Each subscriber's queue holds at most two bundles.
    StartDaemon({"--queue-limit", "2"});
    auto idle = ChildProcess::Role("idle-subscriber");
    ASSERT_TRUE(idle.WaitForLine("subscribed"));
    ASSERT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);
    const long publisher = client.Publisher();
    ASSERT_EQ(client.bus->Push(publisher, 1), ResultCode::Ok);
    ASSERT_EQ(client.bus->Push(publisher, 2), ResultCode::Ok);
    // The idle child's queue already holds bundles 1 and 2, so the third push fails.
    ASSERT_NE(client.bus->Push(publisher, 3), ResultCode::Ok)
        << "the idle subscriber's queue is full";

    idle.Signal(SIGKILL);
    ASSERT_NE(idle.Wait(), -1);
    // The daemon notices the departure on its own time; the watchdog bounds the wait.
    ResultCode pushed = ResultCode::GeneralError;
    // At most 500 tries with a 10 ms sleep after each failure, about 5 s, until the daemon has
    // removed the killed child's subscriber and push 4 is accepted.
    for (int attempt = 0; attempt < 500 && pushed != ResultCode::Ok; ++attempt) {
        pushed = client.bus->Push(publisher, 4);
        if (pushed != ResultCode::Ok) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pushed, ResultCode::Ok) << "the subscriber of the killed process is gone";
}

TEST_F(DaemonTest, APeerOfAnotherUserIsRefused) {
    // Dropping to another user needs root; otherwise the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // The daemon's directory is root's, which clients of every user trust;
    // opening it and the socket to everyone leaves the daemon's own check of
    // its peers as the only thing in the other user's way.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(SocketPath().c_str(), 0666), 0);
    auto other = ChildProcess::Role("other-user");
    std::string line;
    ASSERT_TRUE(other.ReadLine(line));
    // 10 is the result the other user's static connection is expected to give.
    EXPECT_EQ(line, "result 10") << "its static connection fails";
    EXPECT_EQ(other.Wait(), 0);

    ASSERT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);
    // The refusal affected only that peer; the daemon still serves this client.
    EXPECT_EQ(client.bus->Push(client.Publisher(), 1), ResultCode::Ok) << "the daemon serves on";
}

TEST_F(DaemonTest, MalformedRequestsGetAnErrorOrLoseTheirConnectionOnly) {
    // Connects through the service locator only to look up the riids of the ctl and subs
    // interfaces, which the raw frames below address.
    const Handle handle = ServiceLocatorConnect(kConnection);
    ASSERT_NE(handle, RUX_INVALID_HANDLE);
    const std::uint16_t ctl = ServiceLocatorGetRiid(handle, "vx.MessageBusComponent.ctl");
    const std::uint16_t subs = ServiceLocatorGetRiid(handle, "vx.MessageBusComponent.subs");
    ASSERT_NE(ctl, RUX_INVALID_RIID);
    ASSERT_NE(subs, RUX_INVALID_RIID);
    const long neverIssued = 987654321;
    // The 8 bytes of an id the daemon never issued, used as the payload where a method takes an
    // id.
    const std::string idField(reinterpret_cast<const char*>(&neverIssued), sizeof neverIssued);

    using testing_support::RequestFrame;
    using testing_support::WellFormedRequest;
    struct Case {
        const char* what;
        std::vector<unsigned char> frame;
        const char* outcome;
    };
    // Outcomes as RawExchange reports them: "closed" when the daemon drops the connection, "error
    // N" for an error reply with code N, and "result N" for a negative transport result.
    // WellFormedRequest's first argument is the response capacity offered.
    const std::vector<Case> cases = {
        {"broken framing", RequestFrame(0x12345678, 32, ctl, 0, NK_HEADER_SIZE, ""), "closed"},
        {"size field beyond the packet", RequestFrame(32, ctl, 0, 1048, ""), "closed"},
        {"RegisterPublisher of the wrong size", WellFormedRequest(32, ctl, 0, std::string(16, 'x')),
         "error 8"},
        {"topic without a terminating zero", WellFormedRequest(32, ctl, 0, std::string(1024, 'x')),
         "error 8"},
        {"unknown control method", WellFormedRequest(32, ctl, 9, idField), "error 8"},
        {"Wait for an id never issued", WellFormedRequest(1056, subs, 0, idField), "error 5"},
        {"no room even for an error reply", WellFormedRequest(10, subs, 0, idField), "result -22"},
        {"unknown interface id", WellFormedRequest(32, 77, 0, idField), "result -2"},
    };
    for (const auto& bad : cases) {
        // A fresh connection for each case, so a connection closed by one case cannot affect the
        // next.
        const int fd = testing_support::ConnectRaw(SocketPath());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(testing_support::RawExchange(fd, bad.frame), bad.outcome) << bad.what;
        ::close(fd);
    }

    // After all the bad frames, an ordinary client still connects and gets a delivery.
    ASSERT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);
    const long subscriber = client.Subscribe("after");
    ASSERT_EQ(client.bus->Push(client.Publisher(), 9), ResultCode::Ok);
    const auto deliveries = std::make_shared<Deliveries>();
    EXPECT_EQ(client.waiter->Wait(subscriber, std::make_shared<Recorder>(deliveries)),
              ResultCode::Ok);
    EXPECT_EQ(deliveries->Got(), std::vector<std::string>{"news 9"});
}

// A client of the daemon's shared memory written by hand: the offer over a
// raw socket, then whatever the test does with the region.
struct RawRegionClient {
    explicit RawRegionClient(const std::string& path) : fd(testing_support::ConnectRaw(path)) {
        // A failed connect or offer leaves region null; callers take a null region to mean that
        // this run uses the socket.
        const int memfd = fd < 0 ? -1 : testing_support::OfferSharedMemory(fd);
        if (memfd < 0) return;
        void* memory = ::mmap(nullptr, rux::host::shm::kRegionSize, PROT_READ | PROT_WRITE,
                              MAP_SHARED, memfd, 0);
        ::close(memfd);
        if (memory != MAP_FAILED) region = static_cast<rux::host::shm::Region*>(memory);
    }
    ~RawRegionClient() {
        if (region != nullptr) ::munmap(region, rux::host::shm::kRegionSize);
        if (fd >= 0) ::close(fd);
    }
    // Copying is deleted, since two copies would unmap the region and close the fd twice.
    RawRegionClient(const RawRegionClient&) = delete;
    RawRegionClient& operator=(const RawRegionClient&) = delete;

    int fd;
    rux::host::shm::Region* region = nullptr;
};

// Whatever its clients do, the daemon ends at once on SIGTERM: 64 idle
// connections, a runner waiting for a delivery, one client that keeps waking
// its own request word (putting it back first) and one that hung up but
// keeps its region.
TEST_F(DaemonTest, StopsOnSigtermWhateverItsClientsDo) {
    std::vector<std::unique_ptr<RawRegionClient>> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawRegionClient>(SocketPath()));
    RawRegionClient waker(SocketPath());
    RawRegionClient leaver(SocketPath());
    if (waker.region == nullptr || leaver.region == nullptr) {
        GTEST_SKIP() << "the daemon serves this run over the socket";
    }
    ::close(leaver.fd);
    leaver.fd = -1;
    ASSERT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);
    const long subscriber = client.Subscribe("never");
    const auto deliveries = std::make_shared<Deliveries>();
    ASSERT_EQ(client.runner->Run(subscriber, std::make_shared<Recorder>(deliveries)),
              ResultCode::Ok);

    std::atomic<bool> stopped{false};
    std::thread pest([&] {
        // A 20 s cap ends the thread even if the stop flag were never set.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!stopped.load() && std::chrono::steady_clock::now() < until) {
            for (rux::host::shm::Region* region : {waker.region, leaver.region}) {
                // Each round stores 0 into the request word and 1000 into presence, then wakes
                // every waiter on the request word, for both the waker's and the leaver's region.
                region->client.sequence.store(0);
                region->client.presence.store(1000);
                ::syscall(SYS_futex, &region->client.sequence, FUTEX_WAKE, INT_MAX, nullptr,
                          nullptr, 0);
            }
            ::usleep(1000);
        }
    });
    // Gives the pest thread and the runner time to be under way before the signal.
    std::this_thread::sleep_for(100ms);
    const auto signalled = std::chrono::steady_clock::now();
    daemon->Signal(SIGTERM);
    // Waits at most 15 s, so a daemon that does not stop still lets the test report.
    const int status = daemon->Wait(15s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    // The flag is set only after the daemon is gone, so the wake-ups go on through its whole
    // shutdown.
    stopped.store(true);
    pest.join();
    daemonKilled = true;  // stopped already
    EXPECT_EQ(status, 0);
    // Five seconds is the bound for stopping after SIGTERM.
    EXPECT_LT(took, 5s) << "messagebusd waited for its clients";
    std::printf("messagebusd stopped %lld ms after SIGTERM\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A client looking elsewhere finds nothing: once serving, the daemon says
// at info where it serves, while stdout keeps its one "ready" line.
TEST(DaemonLogTest, OnceServingItLogsItsRuntimeDirectoryAndConnectionNames) {
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
    // The daemon runs through sh so that 2>&1 merges its stderr, where the log goes, into the
    // stdout pipe; exec replaces the shell, so the pid and signals belong to the daemon itself,
    // and $0 is the daemon's path.
    ChildProcess daemon("/bin/sh",
                        {"-c", "exec \"$0\" \"$@\" 2>&1", MESSAGEBUSD_PATH, "--runtime-dir",
                         dir.Path(), "--connection", "one", "--connection", "two"},
                        {"RUX_LOG_LEVEL=info"});
    std::vector<std::string> lines;
    std::string line;
    while (daemon.ReadLine(line) && line != "ready") lines.push_back(line);
    ASSERT_EQ(line, "ready") << ::testing::PrintToString(lines);
    // Exactly one line, the log line, comes before "ready".
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("[info] bus/daemon/messagebusd.cpp:"), std::string::npos) << lines[0];
    EXPECT_NE(
        lines[0].find("Serving in runtime directory " + dir.Path() + ": connections one, two"),
        std::string::npos)
        << lines[0];
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
}

// ---------------------------------------------------------------------------

// Under systemd (Type=notify) the daemon reports readiness and stopping as
// datagrams on the socket named by NOTIFY_SOCKET.
class DaemonNotifyTest : public DaemonTest {
protected:
    bool UsesOwnDaemonSettings() const override { return true; }

    // The next datagram on `fd`, or empty after 10 s.
    static std::string NextMessage(int fd) {
        pollfd ready{fd, POLLIN, 0};
        // Waits up to 10000 ms for a datagram.
        if (::poll(&ready, 1, 10000) != 1) return {};
        char buffer[256];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Empty on a receive error or an empty datagram, as on timeout.
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }
};

TEST_F(DaemonNotifyTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
    const std::string path = dir.Path() + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address was zeroed and at most size minus one bytes are copied, so the path always ends with
    // a zero byte.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // NOTIFY_SOCKET in the daemon's environment points it at the socket bound above.
    daemon.emplace(MESSAGEBUSD_PATH,
                   testing_support::WithDaemonTransport(
                       {"--runtime-dir", dir.Path(), "--connection", kConnection}),
                   std::vector<std::string>{"NOTIFY_SOCKET=" + path});
    ASSERT_TRUE(daemon->WaitForLine("ready"));
    // The datagram is read only after the stdout "ready" line has come.
    EXPECT_EQ(NextMessage(fd), "READY=1");
    // Ready means serving: a client connects at once.
    EXPECT_EQ(client.Connect(kConnection, ConnectionType::Static), ResultCode::Ok);

    daemon->Signal(SIGTERM);
    // The datagram comes after SIGTERM and before the exit, which is waited for next.
    EXPECT_EQ(NextMessage(fd), "STOPPING=1");
    EXPECT_EQ(daemon->Wait(), 0);
    daemonKilled = true;  // already stopped
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // RunTestsOrRole runs the tests, or runs the role named on the command line, which is how
    // ChildProcess::Role starts this binary in a role.
    return testing_support::RunTestsOrRole(argc, argv,
                                           {{"subscriber", SubscriberRole},
                                            {"runner-at-exit", RunnerAtExitRole},
                                            {"idle-subscriber", IdleSubscriberRole},
                                            {"other-user", OtherUserRole}});
}

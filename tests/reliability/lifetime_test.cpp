// No registration outlives its client, and limits fail cleanly, against
// messagebusd: a forked child keeps no connection of its parent alive,
// requests a client sent before hanging up leave nothing behind, a process
// that dies in a Wait on another's subscriber takes no delivery with it, and
// a daemon out of descriptors refuses new connections at once without
// turning a client's other connections into "server gone".
#include <gtest/gtest.h>
#include <poll.h>
#include <rux/ipc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_client.h"
#include "bus_daemon.h"
#include "bus_roles.h"
#include "child_process.h"
#include "raw_ipc_client.h"
#include "volume.h"
#include "watchdog.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using message_bus::ResultCode;
using testing_support::ChildProcess;

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Code(ResultCode code) { return std::to_string(static_cast<int>(code)); }

// The value of `key=` among a role's arguments.
std::string Arg(const std::vector<std::string>& args, const std::string& key) {
    for (const auto& arg : args) {
        if (arg.rfind(key + "=", 0) == 0) return arg.substr(key.size() + 1);
    }
    return {};
}

class Delivered final : public message_bus::ISubscriber {
public:
    ResultCode OnMessage(const std::string&, long bundleId) override {
        last = bundleId;
        return ResultCode::Ok;
    }
    long last = 0;
};

// forker connection= topic=
//   Registers a subscriber of `topic` and a publisher, blocks a thread in a
//   Wait (its socket in use), then forks a child that does not touch the bus
//   ("child <pid>") and waits for its stdin to close (at most a minute); the
//   parent reports "forked" and sleeps until it is killed. Once stdin closes
//   the child registers a publisher and pushes through connections of its
//   own: "child registered <code> pushed <code>".
int ForkerRole(const std::vector<std::string>& args) {
    BusClient client;
    if (client.Connect(Arg(args, "connection")) != ResultCode::Ok) return 3;
    long subscriber = -1;
    long publisher = -1;
    const std::string topic = Arg(args, "topic");
    if (client.control->RegisterSubscriber("forker", {topic}, subscriber) != ResultCode::Ok ||
        client.control->RegisterPublisher(topic + ".parent", publisher) != ResultCode::Ok) {
        return 4;
    }
    std::thread([&client, subscriber] {
        client.waiter->Wait(subscriber, std::make_shared<Delivered>());
    }).detach();
    std::this_thread::sleep_for(200ms);  // lets the Wait block on its socket
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 5;
    if (child == 0) {
        Print("child " + std::to_string(::getpid()));
        pollfd input{STDIN_FILENO, POLLIN, 0};
        char byte = 0;
        while (::poll(&input, 1, 60'000) > 0 && ::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        long own = -1;
        const ResultCode registered = client.control->RegisterPublisher(topic + ".child", own);
        const ResultCode pushed = client.bus->Push(own, 1);
        Print("child registered " + Code(registered) + " pushed " + Code(pushed));
        ::_exit(0);  // the parent's threads and client are not this process's to end
    }
    Print("forked");
    std::this_thread::sleep_for(60s);
    return 0;
}

// waiter-on connection= id=
//   Waits on the subscriber id of another process: "waiting", then the result.
int WaiterOnRole(const std::vector<std::string>& args) {
    BusClient client;
    if (client.Connect(Arg(args, "connection")) != ResultCode::Ok) return 3;
    Print("waiting");
    const ResultCode waited =
        client.waiter->Wait(std::stol(Arg(args, "id")), std::make_shared<Delivered>());
    Print("wait " + Code(waited));
    return 0;
}

// connect connection=
//   Reports the result of connecting and of one registration.
int ConnectRole(const std::vector<std::string>& args) {
    BusClient client;
    const ResultCode connected = client.Connect(Arg(args, "connection"));
    long publisher = -1;
    const ResultCode registered = connected == ResultCode::Ok
                                      ? client.control->RegisterPublisher("late", publisher)
                                      : connected;
    Print("connect " + Code(connected) + " register " + Code(registered));
    return 0;
}

class LifetimeTest : public ::testing::Test {
protected:
    std::string SocketPath() const { return dir.Path() + "/conn." + kConnection; }

    // Pushes on `publisher` until `count` pushes in a row are accepted, or
    // false after a deadline: a subscriber left behind by a gone client
    // keeps its full queue and refuses every push with 4.
    static bool AcceptsInARow(message_bus::IProvider& bus, long publisher, int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int inARow = 0;
        while (inARow < count && std::chrono::steady_clock::now() < deadline) {
            const ResultCode pushed = bus.Push(publisher, 7);
            inARow = pushed == ResultCode::Ok ? inARow + 1 : 0;
            if (pushed != ResultCode::Ok) std::this_thread::sleep_for(20ms);
        }
        return inARow == count;
    }

    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{ScaledDeadline(120s)};
};

TEST_F(LifetimeTest, AForkedChildKeepsNoConnectionOfItsParentAlive) {
    // The child outlives its parent; as a subreaper the test can reap it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    BusDaemon daemon({"--queue-limit", "5"});
    ASSERT_TRUE(daemon.Ready());
    auto forker =
        ChildProcess::Role("forker", RoleArgs({{"connection", kConnection}, {"topic", "forked"}}));
    // The two processes report in either order.
    pid_t child = -1;
    bool forked = false;
    std::string line;
    while ((child < 0 || !forked) && forker.ReadLine(line, 20s)) {
        if (line.rfind("child ", 0) == 0) child = std::stoi(line.substr(6));
        forked = forked || line == "forked";
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(forked);

    forker.Signal(SIGKILL);
    ASSERT_NE(forker.Wait(), -1);

    // The parent's subscriber went with it although the child still runs.
    BusClient client;
    ASSERT_EQ(client.Connect(kConnection), ResultCode::Ok);
    long publisher = -1;
    ASSERT_EQ(client.control->RegisterPublisher("forked", publisher), ResultCode::Ok);
    EXPECT_TRUE(AcceptsInARow(*client.bus, publisher, 8));

    // A child that uses the bus gets connections of its own.
    forker.CloseInput();
    EXPECT_EQ(LineStartingWith(forker, "child registered"), "child registered 0 pushed 0");
    int status = -1;
    for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(daemon.Stop(), 0);
}

// Frames of the bus protocol, built by hand for a client that hangs up
// with requests still unread by the daemon.
class RawBusClient {
public:
    RawBusClient(const std::string& path, std::uint16_t ctlRiid)
        : fd_(testing_support::ConnectRaw(path)), riid_(ctlRiid) {}
    ~RawBusClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool Connected() const { return fd_ >= 0; }

    // RegisterPublisher, answered: the id it got, or -1.
    std::int64_t RegisterPublisher(const std::string& topic) {
        if (!Send(Text(0, topic))) return -1;
        unsigned char reply[8 + 32] = {};
        if (::recv(fd_, reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) return -1;
        std::int64_t id = -1;
        std::memcpy(&id, reply + 8 + 24, sizeof id);
        return id;
    }

    // Sends without reading the reply.
    bool Send(const std::vector<unsigned char>& frame) {
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }

    std::vector<unsigned char> Text(std::uint16_t method, const std::string& text) const {
        std::string payload(1024, '\0');
        payload.replace(0, text.size(), text);
        return testing_support::WellFormedRequest(32, riid_, method, payload);
    }

    std::vector<unsigned char> Subscribe(std::int64_t id, const std::string& topic) const {
        std::string payload(8 + 1024, '\0');
        std::memcpy(payload.data(), &id, sizeof id);
        payload.replace(8, topic.size(), topic);
        return testing_support::WellFormedRequest(32, riid_, 2, payload);
    }

    std::vector<unsigned char> Finish(std::int64_t id) const {
        std::string payload(16, '\0');
        std::memcpy(payload.data(), &id, sizeof id);
        payload[8] = 1;
        return testing_support::WellFormedRequest(32, riid_, 3, payload);
    }

    // Half-closes and reads until the daemon has closed its end.
    void HalfCloseAndDrain() {
        ::shutdown(fd_, SHUT_WR);
        unsigned char sink[64];
        while (::recv(fd_, sink, sizeof sink, 0) > 0) {
        }
    }

private:
    int fd_;
    std::uint16_t riid_;
};

// hangup path= ctl= count=
//   `count` times, one connection at a time (so each is all this process
//   has): learns the next id from an answered RegisterPublisher, queues 100
//   more and a whole subscriber registration on "ghost", and hangs up at once,
//   by half-closing (even rounds) or closing. Then "done", and it stays
//   until stdin closes.
int HangupRole(const std::vector<std::string>& args) {
    constexpr int kFillers = 100;
    const auto ctl = static_cast<std::uint16_t>(std::stoul(Arg(args, "ctl")));
    const int count = std::stoi(Arg(args, "count"));
    for (int i = 0; i < count; ++i) {
        RawBusClient raw(Arg(args, "path"), ctl);
        const std::int64_t known = raw.Connected() ? raw.RegisterPublisher("probe") : -1;
        if (known <= 0) return 3;
        // Publishers first, so that the hang-up is seen while the daemon
        // still has most of the requests to read.
        for (int filler = 0; filler < kFillers; ++filler) {
            if (!raw.Send(raw.Text(0, "filler"))) return 4;
        }
        const std::int64_t next = known + kFillers + 1;
        if (!raw.Send(raw.Text(1, "ghost-subscriber")) || !raw.Send(raw.Subscribe(next, "ghost")) ||
            !raw.Send(raw.Finish(next))) {
            return 4;
        }
        if (i % 2 == 0) raw.HalfCloseAndDrain();
    }
    Print("done");
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char byte = 0;
    while (::poll(&input, 1, 60'000) > 0 && ::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

TEST_F(LifetimeTest, RequestsSentBeforeAHangUpLeaveNoRegistrationBehind) {
    BusDaemon daemon({"--queue-limit", "5"});
    ASSERT_TRUE(daemon.Ready());
    BusClient client;
    ASSERT_EQ(client.Connect(kConnection), ResultCode::Ok);
    long publisher = -1;
    ASSERT_EQ(client.control->RegisterPublisher("ghost", publisher), ResultCode::Ok);
    const Handle handle = ServiceLocatorConnect(kConnection);
    const std::uint16_t ctl = ServiceLocatorGetRiid(handle, "vx.MessageBusComponent.ctl");
    ASSERT_NE(ctl, RUX_INVALID_RIID);
    const ProcessFigures baseline = daemon.Figures();

    auto hangups = ChildProcess::Role(
        "hangup",
        RoleArgs({{"path", SocketPath()}, {"ctl", std::to_string(ctl)}, {"count", "40"}}));
    ASSERT_TRUE(hangups.WaitForLine("done", 60s));
    // Every connection thread of theirs has ended; their requests are served or dropped.
    const ProcessFigures settled = daemon.WaitForFigures(
        [&](const ProcessFigures& figures) { return figures.threads == baseline.threads; });
    EXPECT_EQ(settled.threads, baseline.threads);

    // A subscriber left behind would hold a full queue after 5 pushes, and
    // its process is still running.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(client.bus->Push(publisher, i), ResultCode::Ok) << "push " << i;
    }
    hangups.CloseInput();
    EXPECT_EQ(hangups.Wait(), 0);
    EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(LifetimeTest, AProcessThatDiesInAWaitOnAnotherProcesssSubscriberTakesNoDelivery) {
    BusDaemon daemon;
    ASSERT_TRUE(daemon.Ready());
    BusClient client;
    ASSERT_EQ(client.Connect(kConnection), ResultCode::Ok);
    long publisher = -1;
    long subscriber = -1;
    ASSERT_EQ(client.control->RegisterPublisher("shared", publisher), ResultCode::Ok);
    ASSERT_EQ(client.control->RegisterSubscriber("owner", {"shared"}, subscriber), ResultCode::Ok);
    const ProcessFigures baseline = daemon.Figures();

    auto foreign = ChildProcess::Role(
        "waiter-on", RoleArgs({{"connection", kConnection}, {"id", std::to_string(subscriber)}}));
    ASSERT_FALSE(LineStartingWith(foreign, "waiting").empty());
    std::this_thread::sleep_for(200ms);  // lets its Wait block in the daemon
    foreign.Signal(SIGKILL);
    ASSERT_NE(foreign.Wait(), -1);
    // Its wait is withdrawn: the thread that served it ends.
    const ProcessFigures settled = daemon.WaitForFigures(
        [&](const ProcessFigures& figures) { return figures.threads == baseline.threads; });
    EXPECT_EQ(settled.threads, baseline.threads);

    ASSERT_EQ(client.bus->Push(publisher, 42), ResultCode::Ok);
    auto delivered = std::make_shared<Delivered>();
    auto waited =
        std::async(std::launch::async, [&] { return client.waiter->Wait(subscriber, delivered); });
    const bool received = waited.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(received) << "the bundle went to the dead process's wait";
    if (!received) client.control->UnregisterSubscriber(subscriber);
    EXPECT_EQ(waited.get(), ResultCode::Ok);
    EXPECT_EQ(delivered->last, 42);
    EXPECT_EQ(daemon.Stop(), 0);
}

// The soft limit of the test process while the daemon starts; the daemon
// raises its own to the hard limit.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// What a fresh connection was answered with: "served" after a look-up, or
// "refused <reason> <limit>" for the packet a server sends on a connection it
// does not take (it may wait behind the error that reports the close).
std::string FirstAnswer(int fd) {
    const auto lookup = testing_support::WellFormedRequest(32, 0xFFFF, 0, std::string("nope", 5));
    // A refused connection may fail the send, or answer it with the refusal.
    [[maybe_unused]] const ssize_t sent = ::send(fd, lookup.data(), lookup.size(), MSG_NOSIGNAL);
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct {
            std::uint32_t magic;
            std::int32_t result;
            std::uint32_t reason;
            std::uint32_t zero;
            std::uint64_t limit;
        } answer{};
        const ssize_t received = ::recv(fd, &answer, sizeof answer, 0);
        if (received == 8 && answer.result == -2) return "served";  // no such endpoint
        if (received == static_cast<ssize_t>(sizeof answer) && answer.result == -11) {
            return "refused " + std::to_string(answer.reason) + " " + std::to_string(answer.limit);
        }
        if (received >= 0) return "answer of " + std::to_string(received) + " bytes";
        if (errno != ECONNRESET && errno != EPIPE && errno != EINTR) break;
    }
    return "no answer";
}

// "Max open files" soft and hard limits of a process.
std::pair<std::string, std::string> OpenFilesLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        char soft[32] = {};
        char hard[32] = {};
        std::sscanf(line.c_str() + 14, "%31s %31s", soft, hard);
        return {soft, hard};
    }
    return {};
}

TEST_F(LifetimeTest, OutOfDescriptorsNewConnectionsAreRefusedAtOnceAndOthersKeepWorking) {
    std::optional<BusDaemon> daemon;
    {
        const SoftDescriptorLimit low(64);
        daemon.emplace();
    }
    ASSERT_TRUE(daemon->Ready());
    const auto [soft, hard] = OpenFilesLimits(daemon->Pid());
    EXPECT_EQ(soft, hard) << "the daemon raises its soft limit to the hard one";

    BusClient client;
    ASSERT_EQ(client.Connect(kConnection), ResultCode::Ok);
    long publisher = -1;
    long subscriber = -1;
    ASSERT_EQ(client.control->RegisterPublisher("limited", publisher), ResultCode::Ok);
    ASSERT_EQ(client.control->RegisterSubscriber("limited", {"limited"}, subscriber),
              ResultCode::Ok);

    // Now leave the daemon few descriptors and take them all.
    constexpr rlim_t kDaemonDescriptors = 48;
    const rlimit tight{kDaemonDescriptors, kDaemonDescriptors};
    ASSERT_EQ(::prlimit(daemon->Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<int> hogs;
    std::string refusal;
    for (rlim_t i = 0; i < kDaemonDescriptors && refusal.empty(); ++i) {
        const int fd = testing_support::ConnectRaw(SocketPath());
        ASSERT_GE(fd, 0);
        hogs.push_back(fd);
        const std::string outcome = FirstAnswer(fd);
        if (outcome != "served") refusal = outcome;
    }
    // Refused at once, saying why: out of descriptors (1), and the limit.
    EXPECT_EQ(refusal, "refused 1 " + std::to_string(kDaemonDescriptors));

    // A new process fails promptly and can say so.
    auto late = ChildProcess::Role("connect", RoleArgs({{"connection", kConnection}}));
    const std::string lateLine = LineStartingWith(late, "connect ", 20s);
    EXPECT_FALSE(lateLine.empty());
    EXPECT_NE(lateLine, "connect 0 register 0");
    EXPECT_EQ(late.Wait(), 0);

    // This process's call that needs one more connection fails the same way
    // (the Wait holds the one it has) and the server is not taken for gone.
    auto delivered = std::make_shared<Delivered>();
    auto waited =
        std::async(std::launch::async, [&] { return client.waiter->Wait(subscriber, delivered); });
    std::this_thread::sleep_for(200ms);
    const ResultCode refused = client.bus->Push(publisher, 1);
    EXPECT_EQ(refused, ResultCode::IpcError);
    EXPECT_NE(BusClient::LastError().find("Try again"), std::string::npos)
        << BusClient::LastError();

    for (const int fd : hogs) ::close(fd);
    daemon->WaitForFigures([&](const ProcessFigures& figures) {
        return figures.openFiles < static_cast<int>(kDaemonDescriptors) - 8;
    });
    EXPECT_EQ(client.bus->Push(publisher, 2), ResultCode::Ok);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), ResultCode::Ok);
    EXPECT_EQ(delivered->last, refused == ResultCode::Ok ? 1 : 2);
    EXPECT_EQ(daemon->Stop(), 0);
}

}  // namespace
}  // namespace reliability

int main(int argc, char** argv) {
    auto roles = reliability::BusRoles();
    roles.emplace("forker", reliability::ForkerRole);
    roles.emplace("waiter-on", reliability::WaiterOnRole);
    roles.emplace("connect", reliability::ConnectRole);
    roles.emplace("hangup", reliability::HangupRole);
    return testing_support::RunTestsOrRole(argc, argv, roles);
}

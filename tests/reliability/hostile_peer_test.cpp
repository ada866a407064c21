// Hostile peers: connections that never send, garbage, half frames, frames
// larger than any method's or than the transport carries, a client that
// sends and never reads, and names that try to leave the runtime directory.
// Each costs the daemon its own connection and nothing else: clients that
// behave are served meanwhile, and once the hostile connections close, the
// daemon's threads and descriptors are back where they started. (A process
// of another user is refused by the daemon itself: see daemon_test.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rux/ipc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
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
using testing_support::ConnectRaw;
using testing_support::RawExchange;
using testing_support::RequestFrame;
using testing_support::WellFormedRequest;

constexpr std::size_t kLargestMessage = 4096;  // what the transport carries at most
constexpr std::size_t kLargestMethodMessage = 1056;
constexpr long kMemoryAllowanceKb = 8 * 1024;

class HostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.Ready()); }

    std::string SocketPath() const { return dir.Path() + "/conn." + kConnection; }

    // A well-behaved client process gets its bundles.
    void ExpectServed() {
        auto exchange = ChildProcess::Role(
            "exchange",
            RoleArgs({{"connection", kConnection}, {"topic", "fair"}, {"count", "100"}}));
        EXPECT_TRUE(exchange.WaitForLine("served 100"));
        EXPECT_EQ(exchange.Wait(), 0);
    }

    // Waits until the daemon holds as many threads and descriptors as in `baseline`.
    void ExpectBackTo(const ProcessFigures& baseline) {
        const ProcessFigures now = daemon.WaitForFigures([&](const ProcessFigures& figures) {
            return figures.threads == baseline.threads && figures.openFiles == baseline.openFiles;
        });
        EXPECT_EQ(now.threads, baseline.threads);
        EXPECT_EQ(now.openFiles, baseline.openFiles);
        if (!kAddressSanitizer && !kThreadSanitizer) {
            EXPECT_LE(now.rssKb - baseline.rssKb, kMemoryAllowanceKb);
        }
    }

    // Created first: the environment is set before any thread runs.
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{ScaledDeadline(180s)};
    // The daemon warns of every connection it closes; thousands of them
    // would bury the test's own output.
    BusDaemon daemon{{}, {"RUX_LOG_LEVEL=error"}};
};

TEST_F(HostilePeerTest, ConnectionsThatNeverSendCostOneThreadEachAndNothingOnceClosed) {
    const ProcessFigures baseline = daemon.Figures();
    const int idle = 64;
    std::vector<int> connections;
    for (int i = 0; i < idle; ++i) {
        connections.push_back(ConnectRaw(SocketPath()));
        ASSERT_GE(connections.back(), 0);
    }
    const ProcessFigures held = daemon.WaitForFigures(
        [&](const ProcessFigures& figures) { return figures.threads == baseline.threads + idle; });
    EXPECT_EQ(held.threads, baseline.threads + idle);
    EXPECT_EQ(held.openFiles, baseline.openFiles + idle);
    ExpectServed();
    for (const int fd : connections) ::close(fd);
    ExpectBackTo(baseline);
    std::printf(
        "[hostile] %d connections that never sent: one thread each while open "
        "(daemon threads %d -> %d -> %d)\n",
        idle, baseline.threads, held.threads, daemon.Figures().threads);
    EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(HostilePeerTest, GarbageCostsTheSenderItsConnectionAndTheDaemonNothing) {
    // Interface ids as the daemon hands them out, asked before the baseline:
    // this process keeps the one connection of the look-up.
    const Handle handle = ServiceLocatorConnect(kConnection);
    ASSERT_NE(handle, RUX_INVALID_HANDLE);
    const std::vector<std::uint16_t> riids{
        ServiceLocatorGetRiid(handle, "vx.MessageBusComponent.ctl"),
        ServiceLocatorGetRiid(handle, "vx.MessageBusComponent.provider"),
        ServiceLocatorGetRiid(handle, "vx.MessageBusComponent.subs"), RUX_INVALID_RIID};
    const ProcessFigures baseline = daemon.Figures();

    std::mt19937 random(20261213);  // fixed: a failure can be replayed
    const auto below = [&](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    const auto bytes = [&](std::size_t count) {
        std::string text(count, '\0');
        for (char& c : text) c = static_cast<char>(below(256));
        return text;
    };
    std::map<std::string, long> outcomes;
    int fd = -1;
    const auto send = [&](const std::vector<unsigned char>& frame) {
        if (fd < 0) fd = ConnectRaw(SocketPath());
        ASSERT_GE(fd, 0);
        const std::string outcome = RawExchange(fd, frame);
        ASSERT_NE(outcome, "no answer") << "the daemon answers or closes, and never stalls";
        ++outcomes[outcome.substr(0, outcome.find(' '))];
        if (outcome == "closed") {
            ::close(fd);
            fd = -1;
        }
    };

    const long frames = Scaled(4000);
    for (long i = 0; i < frames; ++i) {
        const std::uint16_t riid = riids[below(riids.size())];
        const auto method = static_cast<std::uint16_t>(below(8));
        const auto capacity =
            static_cast<std::uint32_t>(below(2) == 0 ? 32 + below(1100) : below(6000));
        switch (i % 4) {
            case 0: {  // anything at all
                const std::string junk = bytes(below(6000));
                send(std::vector<unsigned char>(junk.begin(), junk.end()));
                break;
            }
            case 1:  // framed, of any size a method might have
                send(
                    WellFormedRequest(capacity, riid, method, bytes(below(kLargestMethodMessage))));
                break;
            case 2: {  // half a frame: cut inside the framing or the header
                auto frame = WellFormedRequest(32, riids[1], 0, bytes(16));
                frame.resize(1 + below(8 + NK_HEADER_SIZE - 1));
                send(frame);
                break;
            }
            default:  // larger than any method's message, or than the transport carries
                send(WellFormedRequest(capacity, riid, method,
                                       bytes(kLargestMethodMessage + below(2 * kLargestMessage))));
                break;
        }
    }
    if (fd >= 0) ::close(fd);

    // A client that sends and never reads: once its socket is full, its
    // connection's thread waits to hand over a reply, and only that thread.
    const int stuffed = ConnectRaw(SocketPath());
    ASSERT_GE(stuffed, 0);
    ASSERT_EQ(::fcntl(stuffed, F_SETFL, O_NONBLOCK), 0);
    const long neverIssued = 987654321;
    const auto push = WellFormedRequest(
        32, riids[1], 0,
        std::string(reinterpret_cast<const char*>(&neverIssued), sizeof neverIssued) +
            std::string(8, '\0'));
    long unread = 0;
    while (unread < 1000000 && ::send(stuffed, push.data(), push.size(), MSG_NOSIGNAL) > 0)
        ++unread;
    EXPECT_EQ(errno, EAGAIN) << "the sender is held up, not cut off";
    ExpectServed();
    ::close(stuffed);

    ExpectServed();
    ExpectBackTo(baseline);
    std::printf(
        "[hostile] %ld hostile frames: %ld closed the connection, %ld error replies, %ld "
        "transport failures, %ld replies; %ld requests sent without reading a reply\n",
        frames, outcomes["closed"], outcomes["error"], outcomes["result"], outcomes["reply"],
        unread);
    EXPECT_EQ(daemon.Stop(), 0);
}

std::set<std::string> Entries(const std::string& path) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(HostilePeerTest, NamesWithPathCharactersNeverReachTheFileSystem) {
    const std::set<std::string> entries = Entries(dir.Path());
    for (const std::string bad : {"../escape", "a/b", "..", "x/../../escape"}) {
        for (const char* option : {"--connection", "--server-name"}) {
            ChildProcess refused(MessagebusdPath(), {option, bad});
            const int status = refused.Wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << option << " " << bad;
        }
        std::shared_ptr<message_bus::IProviderFactory> factory;
        EXPECT_NE(message_bus::InitConnection(bad, factory, message_bus::ConnectionType::Static),
                  ResultCode::Ok)
            << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/../escape"));

    // Topics and subscriber names are texts, never paths.
    BusClient client;
    ASSERT_EQ(client.Connect(kConnection), ResultCode::Ok);
    const std::string topic = "../../escape/topic";
    long publisher = -1;
    long subscriber = -1;
    ASSERT_EQ(client.control->RegisterPublisher(topic, publisher), ResultCode::Ok);
    ASSERT_EQ(client.control->RegisterSubscriber("a/../b", {topic, "/"}, subscriber),
              ResultCode::Ok);
    ASSERT_EQ(client.bus->Push(publisher, 7), ResultCode::Ok);
    class Check final : public message_bus::ISubscriber {
    public:
        explicit Check(std::string& got) : got_(got) {}
        ResultCode OnMessage(const std::string& delivered, long) override {
            got_ = delivered;
            return ResultCode::Ok;
        }

    private:
        std::string& got_;
    };
    std::string delivered;
    ASSERT_EQ(client.waiter->Wait(subscriber, std::make_shared<Check>(delivered)), ResultCode::Ok);
    EXPECT_EQ(delivered, topic);
    EXPECT_EQ(Entries(dir.Path()), entries)
        << "the runtime directory holds only the daemon's own entries";
    EXPECT_EQ(client.control->UnregisterSubscriber(subscriber), ResultCode::Ok);
    EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace reliability

int main(int argc, char** argv) {
    return testing_support::RunTestsOrRole(argc, argv, reliability::BusRoles());
}

// Churn: subscriber processes register, run, unregister and exit, cleanly or
// by SIGKILL, round after round, while a publisher pushes on. Nothing may
// hang (a watchdog bounds the test), nothing may leak (the daemon stops
// cleanly under the leak checker, and its threads and descriptors return to
// where they started), and the registrations of killed processes must be
// reaped: a subscriber that nobody drains any more would keep its queue full
// and refuse every later push to its topic.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "bundle_stream.h"
#include "bus_daemon.h"
#include "bus_roles.h"
#include "child_process.h"
#include "volume.h"
#include "watchdog.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

constexpr char kTopic[] = "churn";
constexpr long kQueueLimit = 64;

// How a subscriber process of one round ends.
enum class Exit { Unregisters, ReturnsFromMain, KilledWhileRunning, KilledAtOnce };
constexpr Exit kExits[] = {Exit::Unregisters, Exit::ReturnsFromMain, Exit::KilledWhileRunning,
                           Exit::KilledAtOnce};

ChildProcess StartSubscriber(int round, Exit exit) {
    const char* end = exit == Exit::Unregisters       ? "unregister"
                      : exit == Exit::ReturnsFromMain ? "exit"
                                                      : "stdin";
    return ChildProcess::Role("subscriber", RoleArgs({{"connection", kConnection},
                                                      {"name", "churn " + std::to_string(round)},
                                                      {"topics", kTopic},
                                                      {"publishers", kTopic},
                                                      {"end", end}}));
}

TEST(ChurnTest, SubscribersComeAndGoWhilePushesGoOn) {
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{ScaledDeadline(240s)};
    BusDaemon daemon({"--queue-limit", std::to_string(kQueueLimit)});
    ASSERT_TRUE(daemon.Ready());
    const ProcessFigures baseline = daemon.Figures();

    auto publisher = ChildProcess::Role(
        "publisher",
        RoleArgs(
            {{"connection", kConnection}, {"index", "0"}, {"topic", kTopic}, {"mode", "endless"}}));
    ASSERT_TRUE(publisher.WaitForLine("pushing"));

    const long rounds = Scaled(40);
    long killed = 0;
    long clean = 0;
    for (long round = 0; round < rounds; ++round) {
        std::vector<ChildProcess> subscribers;
        for (const Exit exit : kExits)
            subscribers.push_back(StartSubscriber(static_cast<int>(round), exit));
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            ChildProcess& subscriber = subscribers[i];
            SCOPED_TRACE("round " + std::to_string(round) + ", subscriber " + std::to_string(i));
            switch (kExits[i]) {
                case Exit::KilledAtOnce:
                    ASSERT_TRUE(subscriber.WaitForLine("subscribed"));
                    break;
                case Exit::Unregisters:
                    ASSERT_TRUE(subscriber.WaitForLine("first"));
                    EXPECT_TRUE(subscriber.WaitForLine("runner ended"))
                        << "joined by the unregistration";
                    EXPECT_NE(LineStartingWith(subscriber, "unregistered 0 "), "");
                    break;
                default:
                    ASSERT_TRUE(subscriber.WaitForLine("first"));
                    break;
            }
        }
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            ChildProcess& subscriber = subscribers[i];
            const bool kill =
                kExits[i] == Exit::KilledWhileRunning || kExits[i] == Exit::KilledAtOnce;
            if (kill) subscriber.Signal(SIGKILL);
            const int status = subscriber.Wait();
            if (kill) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                    << "status " << status;
                ++killed;
            } else {
                EXPECT_EQ(status, 0)
                    << "subscriber " << i << " of round " << round << " exits cleanly";
                ++clean;
            }
        }
    }

    publisher.CloseInput();
    const Digests accepted = ParseDigests(LineStartingWith(publisher, "accepted"));
    EXPECT_EQ(publisher.Wait(), 0);

    // Every process has gone: the daemon holds no thread or descriptor for
    // any of them any more.
    const auto atBaseline = [&](const ProcessFigures& figures) {
        return figures.threads == baseline.threads && figures.openFiles == baseline.openFiles;
    };
    ProcessFigures after = daemon.WaitForFigures(atBaseline);
    EXPECT_EQ(after.threads, baseline.threads);
    EXPECT_EQ(after.openFiles, baseline.openFiles);

    // A subscriber left behind would hold a full queue: more pushes than the
    // queue limit reach a new subscriber of the topic only if none is left.
    auto exchange =
        ChildProcess::Role("exchange", RoleArgs({{"connection", kConnection},
                                                 {"topic", kTopic},
                                                 {"count", std::to_string(kQueueLimit + 1)}}));
    EXPECT_TRUE(exchange.WaitForLine("served " + std::to_string(kQueueLimit + 1)))
        << "the registrations of killed processes were reaped";
    EXPECT_EQ(exchange.Wait(), 0);
    after = daemon.WaitForFigures(atBaseline);

    std::printf(
        "[churn] %ld subscriber processes: %ld ended cleanly, %ld killed; %llu bundles pushed "
        "meanwhile; daemon threads %d -> %d, descriptors %d -> %d, VmRSS %ld -> %ld kB\n",
        killed + clean, clean, killed,
        static_cast<unsigned long long>(accepted.empty() ? 0 : accepted.begin()->second.count),
        baseline.threads, after.threads, baseline.openFiles, after.openFiles, baseline.rssKb,
        after.rssKb);
    EXPECT_EQ(daemon.Stop(), 0) << "the daemon stops cleanly (and without a leak)";
}

}  // namespace
}  // namespace reliability

int main(int argc, char** argv) {
    return testing_support::RunTestsOrRole(argc, argv, reliability::BusRoles());
}

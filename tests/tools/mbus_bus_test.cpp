// The mbus tool at work: the demo on its embedded bus service, and pub and
// sub through a messagebusd that each test starts in a runtime directory of
// its own.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "mbus_runner.h"
#include "transport_choice.h"
#include "watchdog.h"

namespace {

using mbus_testing::ExitStatus;
using mbus_testing::RunMbus;
using mbus_testing::StartMbus;
using testing_support::ChildProcess;

// One row of the demo's summary table.
struct DemoRow {
    std::string name, deliveredBy, topics;
    long pushed = -1, delivered = -1, lost = -1, outOfOrder = -1;
};

std::vector<DemoRow> SummaryRows(const std::vector<std::string>& out) {
    std::vector<DemoRow> rows;
    for (const auto& line : out) {
        if (line.rfind("sub-", 0) != 0) continue;
        DemoRow row;
        std::istringstream(line) >> row.name >> row.deliveredBy >> row.topics >> row.pushed >>
            row.delivered >> row.lost >> row.outOfOrder;
        rows.push_back(row);
    }
    return rows;
}

TEST(MbusDemoTest, EveryBundleReachesEverySubscriberOfItsTopic) {
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{std::chrono::seconds(90)};
    const auto run = RunMbus({"demo", "--bundles", "2000", "--subscribers", "3", "--topics", "2"},
                             std::chrono::seconds(80));
    ASSERT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.err);

    // Subscriber 0 takes both topics, the others one each; the last one Waits.
    const auto rows = SummaryRows(run.out);
    ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(run.out);
    const long pushed[] = {2000, 1000, 1000};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].pushed, pushed[i]) << rows[i].name;
        EXPECT_EQ(rows[i].delivered, pushed[i]) << rows[i].name;
        EXPECT_EQ(rows[i].lost, 0) << rows[i].name;
        EXPECT_EQ(rows[i].outOfOrder, 0) << rows[i].name;
    }
    EXPECT_EQ(rows[0].deliveredBy, "runner");
    EXPECT_EQ(rows[2].deliveredBy, "Wait");
    // Not on a terminal: plain progress lines instead of a bar.
    EXPECT_EQ(run.err.back(), "pushing: 2000/2000 (100%)");
}

// However many bundles it is asked for, the demo runs in fixed memory: under
// a 2 GiB address-space limit a billion bundles start pushing and go on
// (a time or a latency per bundle would need gigabytes before the first push).
TEST(MbusDemoTest, RunsInBoundedMemoryWhateverTheCount) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
    ChildProcess demo("/bin/sh", {"-c", "ulimit -v 2097152 && exec \"$0\" \"$@\" 2>&1", MBUS_PATH,
                                  "demo", "--bundles", "1000000000"});
    std::string line;
    ASSERT_TRUE(demo.ReadLine(line, std::chrono::seconds(30)));
    EXPECT_EQ(line, "pushing: 1/1000000000 (0%)");
    // Latency samples pile up while it pushes; it must still be running.
    EXPECT_EQ(demo.Wait(std::chrono::seconds(3)), -1)
        << "mbus demo ended early: " << (demo.ReadLine(line, std::chrono::seconds(1)) ? line : "");
    demo.Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(demo.Wait()), 128 + SIGTERM);
}

// Each test runs its own messagebusd under the default names, which is what
// mbus looks for unless told otherwise.
class MbusDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.emplace(MESSAGEBUSD_PATH,
                       testing_support::WithDaemonTransport({"--runtime-dir", dir.Path()}));
        ASSERT_TRUE(daemon->WaitForLine("ready")) << "messagebusd did not start";
    }
    void TearDown() override {
        if (!daemon) return;
        daemon->Signal(SIGTERM);
        EXPECT_EQ(daemon->Wait(), 0) << "messagebusd stops cleanly on SIGTERM";
    }

    // Starts `mbus sub --name <name> <args...>` and waits until the
    // subscription exists: bundles pushed before that reach nobody.
    static ChildProcess Subscribe(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> all{"sub", "--name", name};
        all.insert(all.end(), args.begin(), args.end());
        auto sub = StartMbus(all);
        EXPECT_TRUE(sub.WaitForLine("mbus sub: subscribed as " + name))
            << "mbus sub did not subscribe";
        return sub;
    }

    static std::vector<std::string> ReadLines(ChildProcess& child, std::size_t count) {
        std::vector<std::string> lines;
        std::string line;
        while (lines.size() < count && child.ReadLine(line)) lines.push_back(line);
        return lines;
    }

    testing_support::ScratchRuntimeDir dir;  // first: RUX_IPC_DIR is set before any thread runs
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
    std::optional<ChildProcess> daemon;
};

// Static connection (the default name) and dynamic connection.
class MbusRoundTripTest : public MbusDaemonTest,
                          public ::testing::WithParamInterface<std::vector<std::string>> {
protected:
    // `args` with the connection options of the parameter.
    std::vector<std::string> With(std::vector<std::string> args) const {
        args.insert(args.end(), GetParam().begin(), GetParam().end());
        return args;
    }
};

TEST_P(MbusRoundTripTest, SubPrintsWhatPubPushesAndStopsAfterCount) {
    auto sub = Subscribe("round-trip", With({"news", "sport", "--count", "3"}));

    const auto news = RunMbus(With({"pub", "news", "5", "-6"}));
    EXPECT_EQ(news.exitStatus, 0) << ::testing::PrintToString(news.err);
    EXPECT_EQ(news.out, std::vector<std::string>{"pushed 2 bundles on news"});
    const auto sport = RunMbus(With({"pub", "sport", "--count", "1"}));
    EXPECT_EQ(sport.exitStatus, 0) << ::testing::PrintToString(sport.err);

    EXPECT_EQ(ReadLines(sub, 4), (std::vector<std::string>{"news 5", "news -6", "sport 1"}));
    EXPECT_EQ(ExitStatus(sub.Wait()), 0);
}

INSTANTIATE_TEST_SUITE_P(Connections, MbusRoundTripTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--dynamic"}),
                         [](const auto& instance) {
                             return instance.param.empty() ? "Static" : "Dynamic";
                         });

TEST_F(MbusDaemonTest, PubPacesItsPushesAtTheGivenRate) {
    auto sub = Subscribe("paced", {"news", "--count", "5"});
    const auto start = std::chrono::steady_clock::now();
    const auto pub = RunMbus({"pub", "news", "--count", "5", "--rate", "20"});
    EXPECT_EQ(pub.exitStatus, 0) << ::testing::PrintToString(pub.err);
    // Five pushes 50 ms apart take 200 ms at the least; a lower bound only.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(ReadLines(sub, 6),
              (std::vector<std::string>{"news 1", "news 2", "news 3", "news 4", "news 5"}));
    EXPECT_EQ(ExitStatus(sub.Wait()), 0);
}

TEST_F(MbusDaemonTest, SubEndsCleanlyOnSigterm) {
    auto sub = Subscribe("stopped", {"news"});
    sub.Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(sub.Wait()), 0);
}

TEST_F(MbusDaemonTest, SubFailsWithOneLineWhenTheDaemonDies) {
    auto sub = Subscribe("orphan", {"news"});
    daemon->Signal(SIGKILL);
    daemon->Wait();
    daemon.reset();
    std::string line;
    ASSERT_TRUE(sub.ReadLine(line));
    EXPECT_EQ(line.rfind("mbus sub: Wait failed with result ", 0), 0u) << line;
    EXPECT_FALSE(sub.ReadLine(line)) << "one line only, got also: " << line;
    EXPECT_EQ(ExitStatus(sub.Wait()), 1);
}

}  // namespace

// Seeing inside a running messagebusd: `mbus topics`, `subscribers`, `stat`
// and `top`, and the daemon's metrics endpoint, end to end. Each test starts
// its own daemon (queue limit 2, metrics on a free loopback port) and sets up
// the situation a user would want to understand: a subscriber that stopped
// waiting and whose queue filled up, a push refused because of it, and a
// live subscriber that took its deliveries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "mbus_runner.h"
#include "messagebus/message_bus.h"
#include "transport_choice.h"
#include "watchdog.h"

namespace {

using mbus_testing::RunMbus;
using message_bus::ResultCode;
using nlohmann::json;
using testing_support::ChildProcess;

// Connection name shared by the fixture's daemon, this process and every mbus run; the test
// without a daemon uses a different name so that nothing answers.
constexpr char kConnection[] = "insight.test";
// Quote, newline and a byte that is not UTF-8: JSON must escape them all.
const std::string kOddName = "odd\"name\n\xff";

// Puts a newline after every line, so {"a", "b"} gives "a\nb\n" and an empty vector gives ""; it
// builds failure messages and the text handed to the JSON parser.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// GET /metrics over plain HTTP/1.0; the body, or empty on failure.
std::string ScrapeMetrics(int port) {
    // SOCK_CLOEXEC keeps the socket out of child processes started later in the test.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    // When connect fails, the response stays empty, the descriptor is still closed below, and the
    // function returns "".
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test; a short send counts as failure.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            pollfd ready{fd, POLLIN, 0};
            // Reads until the peer closes (recv gives 0), recv fails, or 10 seconds pass with
            // nothing to read, so the loop ends early only if the server closes after its answer.
            while (::poll(&ready, 1, 10000) > 0) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                response.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    ::close(fd);
    // The status line is not checked: any response with a blank line after its headers gives what
    // follows, so "HTTP/1.0 200 OK\r\nX: y\r\n\r\nfoo" yields "foo".
    const std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// The value of the sample line `series` (name with labels) in a scrape.
std::optional<double> Sample(const std::string& scrape, const std::string& series) {
    // The trailing space stops "messagebus_pushes_total" from matching a longer series name. The
    // line-start check skips "# TYPE messagebus_pushes_total counter", where the name follows a
    // space.
    std::size_t at = 0;
    while ((at = scrape.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || scrape[at - 1] == '\n')
            return std::stod(scrape.substr(at + series.size() + 1));
        at += series.size();
    }
    // Absence is reported as nullopt, which the metrics test relies on to see a removed
    // subscriber's series gone.
    return std::nullopt;
}

// Accepts and drops each delivery; SetUp uses it only to drain the live subscriber's queue.
class Discard final : public message_bus::ISubscriber {
public:
    ResultCode OnMessage(const std::string&, long) override { return ResultCode::Ok; }
};

// Each test gets its own daemon with a queue limit of 2 and metrics on a port the OS picks. SetUp
// then connects this process as a client and drives the bus into one fixed state that the tests
// only read back through mbus and the metrics endpoint: two pushes on news accepted and a third
// refused, live having taken both of its deliveries, and stalled still holding two.
class MbusInsightTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the OS choose; the daemon reports the chosen port in its first line, which
        // must be read before waiting for "ready".
        daemon.emplace(MESSAGEBUSD_PATH, testing_support::WithDaemonTransport(
                                             {"--connection", kConnection, "--queue-limit", "2",
                                              "--metrics", "127.0.0.1:0"}));
        std::string line;
        ASSERT_TRUE(daemon->ReadLine(line)) << "messagebusd did not start";
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match,
                                     std::regex(R"(metrics http://127\.0\.0\.1:(\d+)/metrics)")))
            << line;
        metricsPort = std::stoi(match[1]);
        ASSERT_TRUE(daemon->WaitForLine("ready")) << "messagebusd did not start";

        // This process joins the same connection statically; the factory hands out control for
        // registering, bus for pushing and waiter for taking deliveries.
        std::shared_ptr<message_bus::IProviderFactory> factory;
        ASSERT_EQ(
            message_bus::InitConnection(kConnection, factory, message_bus::ConnectionType::Static),
            ResultCode::Ok);
        factory->CreateBusControl(control);
        factory->CreateBus(bus);
        factory->CreateCallbackWaiter(waiter);

        ASSERT_EQ(control->RegisterPublisher("news", publisher), ResultCode::Ok);
        // stalled takes news and sport, live only news and the odd name only sport, so each topic
        // ends up with two subscribers, as the topics test expects.
        ASSERT_EQ(control->RegisterSubscriber("stalled", {"news", "sport"}, stalled),
                  ResultCode::Ok);
        ASSERT_EQ(control->RegisterSubscriber("live", {"news"}, live), ResultCode::Ok);
        ASSERT_EQ(control->RegisterSubscriber(kOddName, {"sport"}, odd), ResultCode::Ok);
        // The stalled subscriber never waits: its queue of two fills, and the
        // third push is refused for everyone.
        ASSERT_EQ(bus->Push(publisher, 1), ResultCode::Ok);
        // Both news pushes are queued for stalled and for live, which leaves stalled at its limit
        // of two.
        ASSERT_EQ(bus->Push(publisher, 2), ResultCode::Ok);
        // The third push must not return Ok; topics and stats then count it as refused, not as
        // pushed.
        ASSERT_EQ(static_cast<int>(bus->Push(publisher, 3)), 4);
        const auto discard = std::make_shared<Discard>();
        // Two waits take live's two queued news bundles: live ends with delivered 2 and queued 0,
        // while stalled keeps its 2 queued.
        ASSERT_EQ(waiter->Wait(live, discard), ResultCode::Ok);
        ASSERT_EQ(waiter->Wait(live, discard), ResultCode::Ok);
    }

    // A nonzero exit on SIGTERM fails whichever test just ran, so a clean shutdown is checked
    // every time.
    void TearDown() override {
        if (!daemon) return;
        daemon->Signal(SIGTERM);
        EXPECT_EQ(daemon->Wait(), 0) << "messagebusd stops cleanly on SIGTERM";
    }

    // Runs `mbus <command> --json` against this fixture's daemon and expects exit 0, an empty
    // stderr and stdout that parses as one JSON document.
    json RunJson(const std::string& command) {
        const auto run = RunMbus({command, "--json", "--connection", kConnection});
        EXPECT_EQ(run.exitStatus, 0) << Joined(run.err);
        EXPECT_TRUE(run.err.empty()) << Joined(run.err);
        return json::parse(Joined(run.out));  // throws, failing the test, on invalid JSON
    }

    testing_support::ScratchRuntimeDir dir;  // first: RUX_IPC_DIR is set before any thread runs
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
    std::optional<ChildProcess> daemon;
    // Stays 0 until SetUp reads the daemon's first line.
    int metricsPort = 0;
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    std::shared_ptr<message_bus::IWaiter> waiter;
    long publisher = 0, stalled = 0, live = 0, odd = 0;
};

// Topics are listed as news, then sport. news has one publisher, stalled and live as subscribers,
// 2 pushed and 1 refused; sport has stalled and the odd name but no publisher and no pushes.
TEST_F(MbusInsightTest, JsonShowsTheStalledQueueAndTheRefusedPush) {
    const json topics = RunJson("topics");
    ASSERT_EQ(topics.size(), 2u) << topics.dump();
    EXPECT_EQ(topics[0], (json{{"topic", "news"},
                               {"publishers", 1},
                               {"subscribers", 2},
                               {"pushed", 2},
                               {"refused", 1}}));
    EXPECT_EQ(topics[1], (json{{"topic", "sport"},
                               {"publishers", 0},
                               {"subscribers", 2},
                               {"pushed", 0},
                               {"refused", 0}}));

    const json subscribers = RunJson("subscribers");
    ASSERT_EQ(subscribers.size(), 3u) << subscribers.dump();
    // Every subscriber was registered from this test process, so each one reports this pid.
    const long pid = ::getpid();
    // Subscribers come in registration order: stalled, live, odd. Only stalled, whose queue was
    // full, is charged with the refusal; live shows 0.
    EXPECT_EQ(subscribers[0], (json{{"id", stalled},
                                    {"name", "stalled"},
                                    {"pid", pid},
                                    {"topics", {"news", "sport"}},
                                    {"queued", 2},
                                    {"delivered", 0},
                                    {"refused", 1}}));
    EXPECT_EQ(subscribers[1], (json{{"id", live},
                                    {"name", "live"},
                                    {"pid", pid},
                                    {"topics", {"news"}},
                                    {"queued", 0},
                                    {"delivered", 2},
                                    {"refused", 0}}));
    EXPECT_EQ(subscribers[2]["name"], "odd\"name\n\xef\xbf\xbd");  // the stray byte as U+FFFD

    // The totals add up the per-subscriber counts: delivered 2 from live and queued 2 from
    // stalled.
    const json stat = RunJson("stat");
    EXPECT_EQ(stat["publishers"], 1);
    EXPECT_EQ(stat["subscribers"], 3);
    EXPECT_EQ(stat["pushed"], 2);
    EXPECT_EQ(stat["delivered"], 2);
    EXPECT_EQ(stat["refused"], 1);
    EXPECT_EQ(stat["queued"], 2);
    // This daemon was started without --federation, so the field is null.
    EXPECT_TRUE(stat["federation"].is_null());
    EXPECT_GT(stat["uptime_s"].get<double>(), 0.0);
    // This process, and the mbus asking.
    EXPECT_GE(stat["connections"].get<long>(), 2);
}

// A header line plus one row per topic gives 3 lines; a header plus three subscribers gives 4.
TEST_F(MbusInsightTest, TablesShowTheSameForPeopleWithoutControlCharacters) {
    const auto topics = RunMbus({"topics", "--connection", kConnection});
    ASSERT_EQ(topics.exitStatus, 0) << Joined(topics.err);
    ASSERT_EQ(topics.out.size(), 3u) << Joined(topics.out);
    EXPECT_EQ(topics.out[1], "news            1            2             2           1");

    const auto subscribers = RunMbus({"subscribers", "--connection", kConnection});
    ASSERT_EQ(subscribers.exitStatus, 0) << Joined(subscribers.err);
    // One line per subscriber: the newline in the odd name does not break it.
    ASSERT_EQ(subscribers.out.size(), 4u) << Joined(subscribers.out);
    EXPECT_NE(subscribers.out[1].find("stalled"), std::string::npos);
    // The newline in the odd name is printed as '?', so its row stays on one line.
    EXPECT_NE(subscribers.out[3].find("odd\"name?"), std::string::npos) << subscribers.out[3];

    const auto stat = RunMbus({"stat", "--connection", kConnection});
    ASSERT_EQ(stat.exitStatus, 0) << Joined(stat.err);
    EXPECT_NE(Joined(stat.out).find("refused       1\n"), std::string::npos) << Joined(stat.out);
}

// With --count 2 and output that is not a terminal, each refresh prints 1 totals line, 2 topic
// lines and 3 subscriber lines, 12 in all. Rates are 0.0 because nothing is pushed while top runs.
TEST_F(MbusInsightTest, TopPrintsPlainLinesWhenNotOnATerminal) {
    const auto run =
        RunMbus({"top", "--connection", kConnection, "--count", "2", "--interval", "0.2"});
    ASSERT_EQ(run.exitStatus, 0) << Joined(run.err);
    const std::string out = Joined(run.out);
    EXPECT_EQ(out.find("\x1b"), std::string::npos) << "no terminal control sequences";
    // Two refreshes, each with the totals, two topics and three subscribers.
    ASSERT_EQ(run.out.size(), 12u) << out;
    EXPECT_EQ(run.out[0].rfind("total pushed/s=0.0 delivered/s=0.0 refused=1 queued=2 ", 0), 0u)
        << run.out[0];
    EXPECT_EQ(run.out[1], "topic pushed/s=0.0 refused=1 publishers=1 subscribers=2 topic=news");
    EXPECT_EQ(run.out[3], "subscriber id=" + std::to_string(stalled) +
                              " delivered/s=0.0 queued=2 refused=1 name=stalled");
}

TEST_F(MbusInsightTest, MetricsEndpointServesTheCounters) {
    const std::string scrape = ScrapeMetrics(metricsPort);
    ASSERT_FALSE(scrape.empty()) << "no answer from port " << metricsPort;
    EXPECT_NE(scrape.find("# TYPE messagebus_pushes_total counter"), std::string::npos) << scrape;
    EXPECT_EQ(Sample(scrape, "messagebus_pushes_total"), 2.0);
    EXPECT_EQ(Sample(scrape, "messagebus_deliveries_total"), 2.0);
    EXPECT_EQ(Sample(scrape, "messagebus_refused_total"), 1.0);
    EXPECT_EQ(Sample(scrape, "messagebus_publishers"), 1.0);
    EXPECT_EQ(Sample(scrape, "messagebus_subscribers"), 3.0);
    // This test process holds a connection, so the count is at least 1; value_or(0) makes a
    // missing series fail the check.
    EXPECT_GE(Sample(scrape, "messagebus_connections").value_or(0), 1.0);
    const std::string stalledDepth =
        "messagebus_queue_depth{subscriber=\"" + std::to_string(stalled) + "\",name=\"stalled\"}";
    EXPECT_EQ(Sample(scrape, stalledDepth), 2.0) << scrape;
    // A label value escapes the quote and the newline of the odd name.
    EXPECT_NE(scrape.find("name=\"odd\\\"name\\n"), std::string::npos) << scrape;

    // A subscriber that goes takes its series along; the totals stay.
    ASSERT_EQ(control->UnregisterSubscriber(stalled), ResultCode::Ok);
    // Scraping again after the unregister shows whether the subscriber's series went with it.
    const std::string after = ScrapeMetrics(metricsPort);
    EXPECT_EQ(Sample(after, stalledDepth), std::nullopt);
    EXPECT_EQ(Sample(after, "messagebus_refused_total"), 1.0);
}

// A federated daemon whose NATS server is not there: `mbus stat` and the
// metrics name the host, its run, the link's state and every loss counter.
TEST(MbusFederatedStatTest, StatAndMetricsShowTheHostItsRunAndTheLossCounters) {
    // Own scratch directory and watchdog, because this test does not use the fixture and starts
    // its own federated daemon.
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
    // A fixed host name lets the same value be matched in the JSON, the text and the metric
    // labels.
    ChildProcess daemon(MESSAGEBUSD_PATH,
                        testing_support::WithDaemonTransport(
                            {"--connection", kConnection, "--metrics", "127.0.0.1:0",
                             "--federation", "nats://127.0.0.1:1", "--host-name", "rig-7"}));
    std::string line;
    ASSERT_TRUE(daemon.ReadLine(line));
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(line, match, std::regex(R"(metrics http://127\.0\.0\.1:(\d+)/metrics)")))
        << line;
    const int port = std::stoi(match[1]);
    ASSERT_TRUE(daemon.WaitForLine("ready"));

    const auto json_run = RunMbus({"stat", "--json", "--connection", kConnection});
    ASSERT_EQ(json_run.exitStatus, 0) << Joined(json_run.err);
    const json federation = json::parse(Joined(json_run.out))["federation"];
    EXPECT_EQ(federation["state"], "connecting");
    EXPECT_EQ(federation["host"], "rig-7");
    // The run id is captured here and reused to check the text output and the metric label.
    const std::string run = federation["run"];
    // The run id is expected to be 16 lowercase hexadecimal digits.
    EXPECT_TRUE(std::regex_match(run, std::regex("[0-9a-f]{16}"))) << run;
    for (const char* counter : {"lost_inbound", "lost_outbound", "streams_lost"})
        EXPECT_EQ(federation[counter], 0) << counter;

    const auto text = RunMbus({"stat", "--connection", kConnection});
    ASSERT_EQ(text.exitStatus, 0);
    const std::string out = Joined(text.out);
    EXPECT_NE(out.find("connecting as host rig-7 (run " + run + ")"), std::string::npos) << out;
    EXPECT_NE(out.find("0 from other hosts never came, 0 accepted here never sent, stream lost 0 "
                       "times"),
              std::string::npos)
        << out;

    const std::string scrape = ScrapeMetrics(port);
    // An info-style series: state, host and run sit in the labels, and the value is 1.
    EXPECT_EQ(Sample(scrape, "messagebus_federation_info{host=\"rig-7\",run=\"" + run +
                                 "\",state=\"connecting\"}"),
              1.0)
        << scrape;
    // The link is still connecting, so the up gauge reads 0.
    EXPECT_EQ(Sample(scrape, "messagebus_federation_up"), 0.0);
    EXPECT_EQ(Sample(scrape, "messagebus_federation_lost_inbound_total"), 0.0);
    EXPECT_EQ(Sample(scrape, "messagebus_federation_streams_lost_total"), 0.0);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
}

TEST(MbusInsightWithoutDaemonTest, EveryCommandFailsWithOneLine) {
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
    // No daemon serves "nobody.home": each of the four commands must exit 1, print nothing on
    // stdout and exactly one line on stderr.
    for (const std::string command : {"topics", "subscribers", "stat", "top"}) {
        SCOPED_TRACE(command);
        const auto run = RunMbus({command, "--connection", "nobody.home"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(run.out.empty());
        ASSERT_EQ(run.err.size(), 1u) << Joined(run.err);
        // It names the connection, where it looked and how to start the service.
        EXPECT_EQ(run.err[0].rfind("mbus " + command +
                                       ": no bus service answers under the connection name "
                                       "'nobody.home': no server under connection name "
                                       "'nobody.home' in runtime directory " +
                                       dir.Path() + "; is messagebusd running?",
                                   0),
                  0u)
            << run.err[0];
    }
}

}  // namespace

// The federation link inside this process, on a real nats-server: what its
// status reports (the figures `mbus stat` shows), from connecting to up,
// bundles sent and received, foreign messages dropped, and a stop that
// neither waits for an absent server nor loses what it could still send.
// Then what operators and NATS do to a link: a second daemon under a host
// name already held, a subscriber that comes back, a receiving clock ahead,
// a stream with other limits, a short retention, a stall longer than it,
// the servers' store wiped, and logins refused or written with CRLF.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/bus_core.h"
#include "federation/federation_link.h"
#include "link_cutter.h"
#include "log_capture.h"
#include "nats_cluster.h"
#include "nats_probe.h"
#include "watchdog.h"

namespace message_bus::federation {
namespace {

using namespace std::chrono_literals;
using federation_testing::NatsCluster;
using service::BusCore;
using service::BusStatus;

// A bus core joined to the federation as `host`; `adjust` changes its
// settings before it starts.
struct Host {
    // The core is built with `queueLimit` as its queue limit; the tests pass 5 so that beta's
    // subscriber queue fills after five bundles and the rest wait on the stream.
    Host(const std::string& host, const std::string& url,
         const std::function<void(FederationSettings&)>& adjust = {},
         std::size_t queueLimit = service::kDefaultQueueLimit)
        : core(service::BusSettings{queueLimit}) {
        FederationSettings settings;
        settings.urls = {url};
        settings.hostName = host;
        // A short retry wait keeps reconnects quick in these tests; it is set before `adjust`
        // runs, so a test can still override it.
        settings.retryWait = 200ms;
        if (adjust) adjust(settings);
        link = std::make_shared<FederationLink>(settings, core);
        core.SetFederationHooks(link);
        link->Start();
    }
    ~Host() { Stop(); }
    // The link stops before the core drops its hooks, the same order the stop test uses before it
    // reads `lostOutbound`; the destructor calls this again after a test has already stopped the
    // host.
    void Stop() {
        link->Stop();
        core.SetFederationHooks(nullptr);
    }

    // A subscriber of `topics`, active when this returns.
    std::int64_t Subscribe(const std::vector<std::string>& topics) {
        std::int64_t registration = 0, subscriber = 0;
        EXPECT_EQ(core.RegisterSubscriber(1, "s", registration), BusStatus::Ok);
        for (const std::string& topic : topics)
            EXPECT_EQ(core.Subscribe(registration, topic), BusStatus::Ok);
        // Topics are added to the pending registration, and only `FinishSubscriber` turns it into
        // the subscriber id that `Wait` and `QueueLength` take.
        EXPECT_EQ(core.FinishSubscriber(registration, true, subscriber), BusStatus::Ok);
        return subscriber;
    }
    std::int64_t Publisher(const std::string& topic) {
        std::int64_t publisher = 0;
        EXPECT_EQ(core.RegisterPublisher(1, topic, publisher), BusStatus::Ok);
        return publisher;
    }
    // Pushes `first` through `last` inclusive; an `ASSERT_EQ` failure here returns from this
    // helper only, and the test goes on.
    void Push(std::int64_t publisher, std::int64_t first, std::int64_t last) {
        for (std::int64_t bundle = first; bundle <= last; ++bundle)
            ASSERT_EQ(core.Push(publisher, bundle), BusStatus::Ok);
    }
    // The bundles queued for `subscriber` once `count` came or `timeout`
    // passed, in the order queued.
    std::vector<std::int64_t> Take(std::int64_t subscriber, std::size_t count,
                                   std::chrono::milliseconds timeout = 15s) {
        // Can return fewer than `count` bundles if the timeout passes first, which shows up as a
        // mismatch against `Range`; bundles queued beyond `count` stay in the queue.
        return Take(
            subscriber, [&](const auto& bundles) { return bundles.size() >= count; }, timeout);
    }
    // ... once bundle `last` came.
    std::vector<std::int64_t> TakeThrough(std::int64_t subscriber, std::int64_t last) {
        return Take(
            subscriber, [&](const auto& b) { return !b.empty() && b.back() == last; }, 15s);
    }
    // Polls instead of blocking: `Wait` is entered only when the queue is not empty, so the
    // deadline is checked at least every 10 ms.
    std::vector<std::int64_t> Take(
        std::int64_t subscriber, const std::function<bool(const std::vector<std::int64_t>&)>& done,
        std::chrono::milliseconds timeout) {
        std::vector<std::int64_t> bundles;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // `done` is checked before anything is taken, so a predicate that already holds, such as a
        // count of 0, returns an empty vector at once.
        while (!done(bundles) && std::chrono::steady_clock::now() < deadline) {
            if (core.QueueLength(subscriber) == 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            std::array<char, 64> topic{};
            std::int64_t bundle = 0;
            // A status other than Ok records nothing, and the loop keeps going until the deadline;
            // the topic is read but not kept.
            if (core.Wait(subscriber, topic, bundle) == BusStatus::Ok) bundles.push_back(bundle);
        }
        return bundles;
    }
    bool Up() const { return link->Status().state == LinkState::Up; }

    // `core` is declared before `link`, so it is built before the link that is constructed with it
    // and destroyed after it.
    BusCore core;
    std::shared_ptr<FederationLink> link;
};

// Inclusive range, for example Range(11, 20) is ten bundles; it is empty when `first` is greater
// than `last`.
std::vector<std::int64_t> Range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> range;
    for (std::int64_t bundle = first; bundle <= last; ++bundle) range.push_back(bundle);
    return range;
}

// Counts messages rather than occurrences: a message that contains `text` twice still adds one.
int LinesWith(const testing_support::LogCapture& log, const std::string& text) {
    int count = 0;
    for (const std::string& message : log.Messages())
        count += message.find(text) != std::string::npos;
    return count;
}

// `done` is evaluated at least once, even with a zero timeout, and false is returned only after
// the deadline has passed with `done` still false.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class FederationLinkTest : public ::testing::Test {
protected:
    // Every test of this fixture holds a watchdog made with 120 s.
    testing_support::Watchdog watchdog{std::chrono::seconds(120)};
};

TEST_F(FederationLinkTest, StatusFollowsTheLinkAndCountsWhatCrossesIt) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    Host alpha("alpha", nats.Url(0));
    Host beta("beta", nats.Url(0));
    ASSERT_TRUE(Eventually([&] { return alpha.link->Status().state == LinkState::Up; }));
    ASSERT_TRUE(Eventually([&] { return beta.link->Status().state == LinkState::Up; }));
    EXPECT_EQ(alpha.link->Status().hostName, "alpha");

    // These are the same register, subscribe and finish steps as `Host::Subscribe`, written out
    // here with ASSERT so that a failure ends the test.
    std::int64_t registration = 0, subscriber = 0, publisher = 0;
    ASSERT_EQ(beta.core.RegisterSubscriber(1, "s", registration), BusStatus::Ok);
    ASSERT_EQ(beta.core.Subscribe(registration, "news"), BusStatus::Ok);
    ASSERT_EQ(beta.core.FinishSubscriber(registration, true, subscriber), BusStatus::Ok);
    ASSERT_EQ(alpha.core.RegisterPublisher(1, "news", publisher), BusStatus::Ok);
    for (std::int64_t bundle = 1; bundle <= 20; ++bundle)
        ASSERT_EQ(alpha.core.Push(publisher, bundle), BusStatus::Ok);

    // `Wait` blocks for each bundle; they must come in push order 1 to 20, each under the topic it
    // was pushed on.
    for (std::int64_t expected = 1; expected <= 20; ++expected) {
        std::array<char, 64> topic{};
        std::int64_t bundle = 0;
        ASSERT_EQ(beta.core.Wait(subscriber, topic, bundle), BusStatus::Ok);
        EXPECT_EQ(bundle, expected);
        EXPECT_STREQ(topic.data(), "news");
    }
    // Polled because alpha counts a bundle as sent on its own schedule, not when beta receives it.
    ASSERT_TRUE(Eventually([&] { return alpha.link->Status().sent == 20; }));
    // By the time all 20 are counted as sent, none is left waiting in alpha's outbound buffer.
    EXPECT_EQ(alpha.link->Status().outboundBuffered, 0u);
    // Counted just after the bundle is queued, so maybe after the Wait took it.
    EXPECT_TRUE(Eventually([&] { return beta.link->Status().received == 20; }));
    EXPECT_EQ(beta.link->Status().sent, 0u);

    // The probe publishes a raw payload straight onto the federation subject for "news", bypassing
    // any link; beta must count it as undecodable, not as a duplicate, and queue nothing.
    federation_testing::NatsProbe probe(nats.Url(0));
    ASSERT_TRUE(probe.Publish("messagebus.news", "garbage"));
    EXPECT_TRUE(Eventually([&] { return beta.link->Status().undecodableDropped == 1; }));
    EXPECT_EQ(beta.link->Status().duplicatesDropped, 0u);
    EXPECT_EQ(beta.core.QueueLength(subscriber), 0u);
}

TEST_F(FederationLinkTest, WithoutAServerTheLinkIsConnectingPushesWaitInTheBufferAndStopIsPrompt) {
    // A free port means no server listens at the URL, so the link never comes up.
    const int port = federation_testing::FreePort();
    FederationSettings settings;
    settings.urls = {"nats://127.0.0.1:" + std::to_string(port)};
    settings.hostName = "alone";
    // With room for three outbound bundles, the fourth push is answered by the core as QueueFull.
    settings.outboundBuffer = 3;
    BusCore core;
    auto link = std::make_shared<FederationLink>(settings, core);
    core.SetFederationHooks(link);
    link->Start();
    std::int64_t publisher = 0;
    ASSERT_EQ(core.RegisterPublisher(1, "news", publisher), BusStatus::Ok);
    for (std::int64_t bundle = 1; bundle <= 3; ++bundle)
        EXPECT_EQ(core.Push(publisher, bundle), BusStatus::Ok);
    EXPECT_EQ(core.Push(publisher, 4), BusStatus::QueueFull);
    const FederationStatus status = link->Status();
    EXPECT_NE(status.state, LinkState::Up);
    EXPECT_EQ(status.outboundBuffered, 3u);

    // The capture starts before `Stop` so that the stop's summary line is recorded.
    testing_support::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    link->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s)
        << "nothing to flush into without a link";
    core.SetFederationHooks(nullptr);
    // All three bundles still buffered at the stop are counted as lost, and the log line says so
    // exactly once.
    EXPECT_EQ(link->Status().lostOutbound, 3u) << "what a stop could not send is counted";
    EXPECT_EQ(LinesWith(log, "left with 3 bundles accepted here that never reached the stream"), 1);
}

TEST_F(FederationLinkTest, ASecondDaemonUnderAHeldHostNameStaysOutAndTheHolderKeepsReceiving) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    // Captures from the start, so that the newcomer's refusal is logged into it.
    testing_support::LogCapture log(rux::logger::LogLevel::Info);
    Host beta("beta", nats.Url(0));
    // Held by a `unique_ptr` so the holder can be destroyed part way through, which frees the host
    // name.
    auto holder = std::make_unique<Host>("alpha", nats.Url(0));
    ASSERT_TRUE(Eventually([&] { return beta.Up() && holder->Up(); }));
    const std::int64_t held = holder->Subscribe({"news"});
    const std::int64_t publisher = beta.Publisher("news");
    beta.Push(publisher, 1, 10);
    EXPECT_EQ(holder->Take(held, 10), Range(1, 10));

    Host newcomer("alpha", nats.Url(0));
    // The newcomer's subscriber registers before bundles 11 to 200 are pushed, which is why it can
    // later receive from 11 on.
    const std::int64_t late = newcomer.Subscribe({"news"});
    ASSERT_TRUE(Eventually([&] { return newcomer.link->Status().state == LinkState::Refused; }));
    EXPECT_EQ(LinesWith(log, "host name alpha is held by another live daemon"), 1);
    beta.Push(publisher, 11, 200);
    EXPECT_EQ(holder->Take(held, 190), Range(11, 200)) << "the holder keeps its consumers";
    EXPECT_EQ(holder->link->Status().state, LinkState::Up);
    // Gives the refused newcomer time to receive anything it should not before its queue is
    // checked as empty.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(newcomer.core.QueueLength(late), 0u) << "nor does the newcomer take its bundles";
    EXPECT_EQ(holder->link->Status().undecodableDropped, 0u);

    // Once the holder has left, the name is free, and the newcomer's
    // subscriber gets what was pushed since it registered.
    holder.reset();
    ASSERT_TRUE(Eventually([&] { return newcomer.Up(); }));
    beta.Push(publisher, 201, 210);
    // The newcomer may get bundles from at most 11 on, because it registered before 11 was pushed;
    // they must run without a gap through 210. For example, 11 through 210 is 200 bundles.
    const std::vector<std::int64_t> got = newcomer.TakeThrough(late, 210);
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.front(), 11);
    EXPECT_EQ(got, Range(got.front(), 210));
}

TEST_F(FederationLinkTest, ADaemonBackFromACutStepsAsideForTheOneThatTookItsHostName) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    // The cutter sits in front of server 0; a host connected through its port can be cut off and
    // restored without the server stopping.
    federation_testing::LinkCutter cutter(nats.Port(0));
    Host beta("beta", nats.Url(0));
    Host away("alpha", "nats://127.0.0.1:" + std::to_string(cutter.Port()));
    ASSERT_TRUE(Eventually([&] { return beta.Up() && away.Up(); }));
    const std::int64_t first = away.Subscribe({"news"});
    const std::int64_t publisher = beta.Publisher("news");
    beta.Push(publisher, 1, 10);
    EXPECT_EQ(away.Take(first, 10), Range(1, 10));

    // While the first is cut off, nothing answers for the name: a second
    // daemon takes it, and its consumer.
    cutter.Cut();
    Host taker("alpha", nats.Url(0));
    const std::int64_t second = taker.Subscribe({"news"});
    ASSERT_TRUE(Eventually([&] { return taker.Up(); }));
    // The capture starts only after the taker is up, so the one matching line must come from the
    // returning daemon stepping aside.
    testing_support::LogCapture log(rux::logger::LogLevel::Info);
    cutter.Restore();
    ASSERT_TRUE(Eventually([&] { return away.link->Status().state == LinkState::Refused; }));
    EXPECT_EQ(LinesWith(log, "host name alpha is held by another live daemon"), 1);
    // Stepping aside leaves the taker's consumer alone.
    beta.Push(publisher, 11, 20);
    const std::vector<std::int64_t> got = taker.TakeThrough(second, 20);
    ASSERT_FALSE(got.empty());
    // Whatever the taker receives starts at some bundle and runs unbroken through 20.
    EXPECT_EQ(got, Range(got.front(), 20));
    EXPECT_EQ(taker.link->Status().state, LinkState::Up);
    // The daemon that stepped aside queues nothing of 11 to 20 for its old subscriber.
    EXPECT_EQ(away.core.QueueLength(first), 0u);
}

TEST_F(FederationLinkTest, ASubscriberThatComesBackGetsWhatIsPushedAfterItsRegistrationAtOnce) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    Host alpha("alpha", nats.Url(0));
    Host beta("beta", nats.Url(0));
    ASSERT_TRUE(Eventually([&] { return alpha.Up() && beta.Up(); }));
    const std::int64_t publisher = alpha.Publisher("news");
    const std::int64_t first = beta.Subscribe({"news"});
    alpha.Push(publisher, 1, 10);
    EXPECT_EQ(beta.Take(first, 10), Range(1, 10));
    // Bundles 11 to 20 below are pushed while beta has no subscriber on the topic.
    ASSERT_EQ(beta.core.UnregisterSubscriber(first), BusStatus::Ok);
    // Pushed while the topic has no subscriber there: for no one on beta.
    alpha.Push(publisher, 11, 20);
    std::this_thread::sleep_for(2500ms);

    const std::int64_t second = beta.Subscribe({"news"});
    alpha.Push(publisher, 21, 30);
    // Well within the 30 s a gap is waited for: nothing is taken for one.
    EXPECT_EQ(beta.Take(second, 10, 8s), Range(21, 30));
    // Bundles 11 to 20, pushed with no subscriber present, must not be counted as lost.
    EXPECT_EQ(beta.link->Status().lostInbound, 0u);
}

TEST_F(FederationLinkTest, AReceivingClockAheadLosesNothingPushedAfterRegistration) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    Host alpha("alpha", nats.Url(0));
    // A start margin below zero starts a time-based consumer as a clock 5 s
    // ahead of the servers' would.
    Host beta("beta", nats.Url(0), [](FederationSettings& s) { s.startMargin = -5s; });
    ASSERT_TRUE(Eventually([&] { return alpha.Up() && beta.Up(); }));
    const std::int64_t publisher = alpha.Publisher("news");
    // The consumer of "news" is made after those of 300 other topics: a
    // slow set-up, during which the bundles below are stored.
    std::vector<std::string> topics;
    // Makes the names a000 to a299 with zero-padded numbers, then "news" last, 301 topics in all.
    for (int i = 0; i < 300; ++i) topics.push_back(fmt::format("a{:03}", i));
    topics.push_back("news");
    const std::int64_t subscriber = beta.Subscribe(topics);
    alpha.Push(publisher, 1, 50);
    EXPECT_EQ(beta.Take(subscriber, 50), Range(1, 50));
}

TEST_F(FederationLinkTest, AStreamWithOtherLimitsIsNotUsedAndSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(jsStreamConfig&)> change;
    };
    const Case cases[] = {
        {"max messages", [](jsStreamConfig& c) { c.MaxMsgs = 1000; }},
        {"max bytes", [](jsStreamConfig& c) { c.MaxBytes = 1 << 20; }},
        {"max per subject", [](jsStreamConfig& c) { c.MaxMsgsPerSubject = 10; }},
        {"discard new", [](jsStreamConfig& c) { c.Discard = js_DiscardNew; }},
        {"duplicate window", [](jsStreamConfig& c) { c.Duplicates = 10 * 1000000000LL; }},
    };
    // Each case gets its own servers, so the stream it makes is new and has only that case's
    // change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NatsCluster nats;
        ASSERT_TRUE(nats.Ready());
        federation_testing::NatsProbe probe(nats.Url(0));
        const char* subjects[] = {"messagebus.>"};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = "MESSAGEBUS";
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        // Durations are in nanoseconds: MaxAge is 3600 s and the duplicate window 120 s; each case
        // changes one field of this base.
        config.MaxAge = 3600 * 1000000000LL;
        config.Duplicates = 120 * 1000000000LL;
        c.change(config);
        // The stream is made before the host starts, so the link finds it already there.
        ASSERT_TRUE(probe.AddStream(config));
        testing_support::LogCapture log(rux::logger::LogLevel::Info);
        Host alpha("alpha", nats.Url(0));
        // The link must log once that the stream exists with other settings, and refuse instead of
        // using it.
        ASSERT_TRUE(Eventually([&] { return LinesWith(log, "exists with other settings") == 1; }));
        EXPECT_EQ(alpha.link->Status().state, LinkState::Refused);
    }
}

TEST_F(FederationLinkTest, AStallLongerThanTheRetentionCountsAndLogsWhatItLost) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    // A retention shorter than the usual duplicate window: the window
    // shrinks to it.
    const auto shortRetention = [](FederationSettings& s) {
        s.retentionSeconds = 2;
        s.gapTimeout = 1s;
    };
    Host alpha("alpha", nats.Url(0), shortRetention);
    testing_support::LogCapture log(rux::logger::LogLevel::Info);
    // The queue limit of 5 makes beta hold bundles 1 to 5 while 6 to 50 wait on a stream that
    // keeps them for only 2 s.
    Host beta("beta", nats.Url(0), shortRetention, 5);
    ASSERT_TRUE(Eventually([&] { return alpha.Up() && beta.Up(); }));
    const std::int64_t publisher = alpha.Publisher("news");
    const std::int64_t subscriber = beta.Subscribe({"news"});
    alpha.Push(publisher, 1, 50);
    ASSERT_TRUE(Eventually([&] { return beta.core.QueueLength(subscriber) == 5; }));
    // The subscriber takes nothing for longer than the stream keeps bundles.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(beta.Take(subscriber, 5), Range(1, 5));
    alpha.Push(publisher, 51, 51);
    // Bundle 51 arrives after the 1 s gap timeout, and the link gives up the gap before it.
    EXPECT_EQ(beta.Take(subscriber, 1), Range(51, 51));
    // 45 is bundles 6 to 50: the 50 pushed minus the 5 that fit in the queue.
    EXPECT_EQ(beta.link->Status().lostInbound, 45u);
    EXPECT_EQ(LinesWith(log, "45 bundles of publisher"), 1);
}

TEST_F(FederationLinkTest, AFullQueueSlowsRedeliveriesDownAndLosesNothingOrOrder) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    Host alpha("alpha", nats.Url(0));
    Host beta("beta", nats.Url(0), {}, 5);
    ASSERT_TRUE(Eventually([&] { return alpha.Up() && beta.Up(); }));
    const std::int64_t publisher = alpha.Publisher("news");
    const std::int64_t subscriber = beta.Subscribe({"news"});
    alpha.Push(publisher, 1, 300);
    ASSERT_TRUE(Eventually([&] { return beta.core.QueueLength(subscriber) == 5; }));
    // 295 bundles wait 4 s: every 100 ms, they would come back about 11,000
    // times; with pauses growing to 1 s, about 2,300.
    std::this_thread::sleep_for(4s);
    federation_testing::NatsProbe probe(nats.Url(0));
    std::uint64_t deliveries = 0;
    // `rfind` with position 0 tests for the "beta-" prefix; if several names match, the last one's
    // count is kept.
    for (const std::string& name : probe.ConsumerNames("MESSAGEBUS")) {
        if (name.rfind("beta-", 0) == 0) deliveries = probe.Deliveries("MESSAGEBUS", name);
    }

    // More than 300 deliveries shows that redelivery happened; fewer than 4000 is well under the
    // roughly 11,000 a fixed 100 ms pace would give.
    EXPECT_GT(deliveries, 300u);
    EXPECT_LT(deliveries, 4000u);
    // Despite the redeliveries, all 300 bundles reach the subscriber once and in order.
    EXPECT_EQ(beta.Take(subscriber, 300), Range(1, 300));
}

TEST_F(FederationLinkTest, AHostAwayLongerThanTheIdleThresholdLosesItsConsumersAndMakesThemAgain) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    federation_testing::LinkCutter cutter(nats.Port(0));
    const auto shortLived = [](FederationSettings& s) {
        s.retentionSeconds = 2;
        s.consumerIdleSeconds = 2;
    };
    Host alpha("alpha", nats.Url(0), shortLived);
    // Only beta goes through the cutter, so only beta's consumers go idle when it is cut.
    Host beta("beta", "nats://127.0.0.1:" + std::to_string(cutter.Port()), shortLived);
    ASSERT_TRUE(Eventually([&] { return alpha.Up() && beta.Up(); }));
    const std::int64_t publisher = alpha.Publisher("news");
    const std::int64_t subscriber = beta.Subscribe({"news"});
    alpha.Push(publisher, 1, 10);
    EXPECT_EQ(beta.Take(subscriber, 10), Range(1, 10));

    federation_testing::NatsProbe probe(nats.Url(0));
    // Counts the stream's consumers whose names start with "beta-".
    const auto betaConsumers = [&] {
        int count = 0;
        for (const std::string& name : probe.ConsumerNames("MESSAGEBUS"))
            count += name.rfind("beta-", 0) == 0;
        return count;
    };
    ASSERT_EQ(betaConsumers(), 1);
    cutter.Cut();
    EXPECT_TRUE(Eventually([&] { return betaConsumers() == 0; }, 10s))
        << "the servers drop the consumer of a host gone for longer than the threshold";
    cutter.Restore();
    // After the restore, beta must make its consumer again and be up before the next pushes.
    ASSERT_TRUE(Eventually([&] { return betaConsumers() == 1 && beta.Up(); }));
    alpha.Push(publisher, 11, 20);
    // Bundles pushed after the consumer was made again reach the subscriber that had been
    // registered all along.
    EXPECT_EQ(beta.Take(subscriber, 10), Range(11, 20));
}

TEST_F(FederationLinkTest, AfterTheServersLostTheirStoreTheLinkMakesTheStreamAgainAndCountsIt) {
    int port = 0;
    auto nats = std::make_unique<NatsCluster>();
    ASSERT_TRUE(nats->Ready());
    // The port is kept so that the new servers listen where both hosts' URLs already point.
    port = nats->Port(0);
    Host alpha("alpha", nats->Url(0));
    Host beta("beta", nats->Url(0));
    ASSERT_TRUE(Eventually([&] { return alpha.Up() && beta.Up(); }));
    const std::int64_t publisher = alpha.Publisher("news");
    const std::int64_t subscriber = beta.Subscribe({"news"});
    alpha.Push(publisher, 1, 10);
    EXPECT_EQ(beta.Take(subscriber, 10), Range(1, 10));

    testing_support::LogCapture log(rux::logger::LogLevel::Info);
    // Destroying the cluster also removes its store, so the stream is gone when servers come back.
    nats.reset();  // and its store with it
    // Pushed while no server runs, these wait in alpha's outbound buffer.
    alpha.Push(publisher, 11, 20);
    federation_testing::NatsOptions again;
    again.firstPort = port;
    nats = std::make_unique<NatsCluster>(again);
    ASSERT_TRUE(nats->Ready());
    // A longer timeout leaves room for the reconnect and for the stream to be made again.
    EXPECT_EQ(beta.Take(subscriber, 10, 20s), Range(11, 20));
    ASSERT_TRUE(Eventually([&] { return alpha.link->Status().outboundBuffered == 0; }));
    EXPECT_TRUE(Eventually([&] { return alpha.Up() && beta.Up(); }));
    // At least one of the two links must have counted the lost stream.
    EXPECT_GE(alpha.link->Status().streamsLost + beta.link->Status().streamsLost, 1u);
    EXPECT_GE(LinesWith(log, "making it again"), 1);
}

TEST_F(FederationLinkTest, ARefusedLoginSaysSoAndALoginFileWithCrLfWorks) {
    federation_testing::NatsOptions secured;
    secured.user = "mb";
    secured.password = "right-secret";
    NatsCluster nats(secured);
    ASSERT_TRUE(nats.Ready());
    const std::string wrong = ::testing::TempDir() + "federation-login-wrong";
    const std::string right = ::testing::TempDir() + "federation-login-crlf";
    // Each file is written through a temporary stream that is flushed and closed at the end of its
    // statement; both use CRLF line endings and differ only in the secret.
    std::ofstream(wrong) << "mb:wrong-secret\r\n";
    std::ofstream(right) << "mb:right-secret\r\n";
    Host refused("alpha", nats.Url(0), [&](FederationSettings& s) { s.loginFile = wrong; });
    Host admitted("beta", nats.Url(0), [&](FederationSettings& s) { s.loginFile = right; });
    // The wrong secret leaves the link Refused, while the CRLF file with the right secret must
    // still log in.
    EXPECT_TRUE(Eventually([&] { return refused.link->Status().state == LinkState::Refused; }));
    EXPECT_TRUE(Eventually([&] { return admitted.Up(); }));
}

}  // namespace
}  // namespace message_bus::federation

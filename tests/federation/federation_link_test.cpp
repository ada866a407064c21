// The federation link inside this process, on a real nats-server: what its
// status reports (the figures `mbus stat` shows), from connecting to up,
// bundles sent and received, foreign messages dropped, and a stop that
// neither waits for an absent server nor loses what it could still send.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/bus_core.h"
#include "federation/federation_link.h"
#include "nats_cluster.h"
#include "nats_probe.h"
#include "watchdog.h"

namespace message_bus::federation {
namespace {

using namespace std::chrono_literals;
using federation_testing::NatsCluster;
using service::BusCore;
using service::BusStatus;

// A bus core joined to the federation as `host`.
struct Host {
    Host(const std::string& host, const std::string& url) {
        FederationSettings settings;
        settings.urls = {url};
        settings.hostName = host;
        settings.retryWait = 200ms;
        link = std::make_shared<FederationLink>(settings, core);
        core.SetFederationHooks(link);
        link->Start();
    }
    ~Host() {
        link->Stop();
        core.SetFederationHooks(nullptr);
    }

    BusCore core;
    std::shared_ptr<FederationLink> link;
};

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

    std::int64_t registration = 0, subscriber = 0, publisher = 0;
    ASSERT_EQ(beta.core.RegisterSubscriber(1, "s", registration), BusStatus::Ok);
    ASSERT_EQ(beta.core.Subscribe(registration, "news"), BusStatus::Ok);
    ASSERT_EQ(beta.core.FinishSubscriber(registration, true, subscriber), BusStatus::Ok);
    ASSERT_EQ(alpha.core.RegisterPublisher(1, "news", publisher), BusStatus::Ok);
    for (std::int64_t bundle = 1; bundle <= 20; ++bundle)
        ASSERT_EQ(alpha.core.Push(publisher, bundle), BusStatus::Ok);

    for (std::int64_t expected = 1; expected <= 20; ++expected) {
        std::array<char, 64> topic{};
        std::int64_t bundle = 0;
        ASSERT_EQ(beta.core.Wait(subscriber, topic, bundle), BusStatus::Ok);
        EXPECT_EQ(bundle, expected);
        EXPECT_STREQ(topic.data(), "news");
    }
    ASSERT_TRUE(Eventually([&] { return alpha.link->Status().sent == 20; }));
    EXPECT_EQ(alpha.link->Status().outboundBuffered, 0u);
    // Counted just after the bundle is queued, so maybe after the Wait took it.
    EXPECT_TRUE(Eventually([&] { return beta.link->Status().received == 20; }));
    EXPECT_EQ(beta.link->Status().sent, 0u);

    federation_testing::NatsProbe probe(nats.Url(0));
    ASSERT_TRUE(probe.Publish("messagebus.news", "garbage"));
    EXPECT_TRUE(Eventually([&] { return beta.link->Status().undecodableDropped == 1; }));
    EXPECT_EQ(beta.link->Status().duplicatesDropped, 0u);
    EXPECT_EQ(beta.core.QueueLength(subscriber), 0u);
}

TEST_F(FederationLinkTest, WithoutAServerTheLinkIsConnectingPushesWaitInTheBufferAndStopIsPrompt) {
    const int port = federation_testing::FreePort();
    FederationSettings settings;
    settings.urls = {"nats://127.0.0.1:" + std::to_string(port)};
    settings.hostName = "alone";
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

    const auto started = std::chrono::steady_clock::now();
    link->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s)
        << "nothing to flush into without a link";
    core.SetFederationHooks(nullptr);
}

}  // namespace
}  // namespace message_bus::federation

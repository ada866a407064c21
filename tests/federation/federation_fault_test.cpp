// The federation under faults: three hosts on a three-node JetStream cluster
// (stream kept on all three nodes), four publishers on two hosts and eight
// subscribers on three. Every accepted bundle reaches every subscriber of
// its topic once and in its publisher's order while a NATS node is killed
// and restarted, and while a daemon's link is cut and restored. A restarted
// receiving daemon serves new subscribers from their registration on; when
// an origin daemon is killed, what its subscribers elsewhere received of it
// is an in-order prefix, without duplicates. None of these runs may count a
// loss or make the stream again.
//
// MESSAGEBUS_FEDERATION_BUNDLES sets the bundles of a run (all publishers
// together, default 200000).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bundle_stream.h"
#include "bus_roles.h"
#include "child_process.h"
#include "federated_host.h"
#include "link_cutter.h"
#include "nats_cluster.h"
#include "watchdog.h"

namespace federation_testing {
namespace {

using namespace std::chrono_literals;
using reliability::Digests;
using reliability::LineStartingWith;
using reliability::ParseDigests;
using reliability::StreamDigest;
using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;

long BundlesPerPublisher() {
    const char* text = std::getenv("MESSAGEBUS_FEDERATION_BUNDLES");
    const long total = text != nullptr ? std::atol(text) : 200000;
    return std::max(1L, total / 4);
}

// Publisher i pushes on kTopicOf[i]; publishers 0 and 1 run on alpha, 2
// and 3 on beta.
const std::vector<std::string> kTopicOf = {"fleet/a", "fleet/b", "fleet/a", "fleet/b"};
const std::string kPublisherTopics = "fleet/a,fleet/b,fleet/a,fleet/b";

struct SubscriberPlan {
    int host;  // 0 alpha, 1 beta, 2 gamma
    std::string topics;
};
const std::vector<SubscriberPlan> kSubscribers = {
    {0, "fleet/a"}, {0, "fleet/a,fleet/b"}, {1, "fleet/b"},         {1, "fleet/a,fleet/b"},
    {2, "fleet/a"}, {2, "fleet/b"},         {2, "fleet/a,fleet/b"}, {2, "fleet/a,fleet/b"}};

bool Subscribes(const std::string& topics, int publisher) {
    return topics.find(kTopicOf[static_cast<std::size_t>(publisher)]) != std::string::npos;
}

// What a subscriber of `topics` must have received of `accepted`.
Digests Expected(const Digests& accepted, const std::string& topics) {
    Digests expected;
    for (const auto& [publisher, digest] : accepted) {
        if (Subscribes(topics, publisher)) expected[publisher] = digest;
    }
    return expected;
}

// Sequences 1 to count in order, as a digest: what an unbroken prefix of a
// publisher's stream looks like.
StreamDigest Prefix(std::uint64_t count) {
    StreamDigest digest;
    for (std::uint64_t sequence = 1; sequence <= count; ++sequence)
        digest.Add(static_cast<std::uint32_t>(sequence));
    return digest;
}

class Fleet {
public:
    // gamma reaches NATS only through a link the test can cut, to node 2.
    Fleet() : nats_(NatsOptions{3, true, "", "", 0}) {
        if (!nats_.Ready()) return;
        cutter_ = std::make_unique<LinkCutter>(nats_.Port(2));
        const std::vector<std::string> args = {"--federation-replicas", "3"};
        hosts_.push_back(std::make_unique<FederatedHost>("alpha", nats_.Urls(0), args));
        hosts_.push_back(std::make_unique<FederatedHost>("beta", nats_.Urls(1), args));
        hosts_.push_back(std::make_unique<FederatedHost>(
            "gamma", "nats://127.0.0.1:" + std::to_string(cutter_->Port()), args));
    }

    bool Ready() const {
        if (!nats_.Ready()) return false;
        for (const auto& host : hosts_) {
            if (!host->Ready()) return false;
        }
        return true;
    }
    NatsCluster& Nats() { return nats_; }
    LinkCutter& Cutter() { return *cutter_; }
    FederatedHost& Host(int index) { return *hosts_[static_cast<std::size_t>(index)]; }

    // Starts the eight subscribers; `ends` for each: the end markers of the
    // publishers that will finish (all but those in `vanishing`).
    std::vector<ChildProcess> Subscribers(const std::vector<int>& vanishing = {}) {
        std::vector<ChildProcess> subscribers;
        for (const SubscriberPlan& plan : kSubscribers) {
            long ends = 0;
            for (int publisher = 0; publisher < 4; ++publisher) {
                const bool finishes =
                    std::find(vanishing.begin(), vanishing.end(), publisher) == vanishing.end();
                if (finishes && Subscribes(plan.topics, publisher)) ++ends;
            }
            subscribers.push_back(RoleOn(Host(plan.host), "subscriber",
                                         {{"name", "subscriber of " + plan.topics},
                                          {"topics", plan.topics},
                                          {"publishers", kPublisherTopics},
                                          {"ends", std::to_string(ends)}}));
        }
        for (auto& subscriber : subscribers) EXPECT_TRUE(subscriber.WaitForLine("subscribed", 30s));
        return subscribers;
    }

    std::vector<ChildProcess> Publishers(long count) {
        std::vector<ChildProcess> publishers;
        for (int index = 0; index < 4; ++index) {
            publishers.push_back(RoleOn(Host(index / 2), "publisher",
                                        {{"index", std::to_string(index)},
                                         {"topic", kTopicOf[static_cast<std::size_t>(index)]},
                                         {"mode", "retry"},
                                         {"count", std::to_string(count)}}));
        }
        for (auto& publisher : publishers) EXPECT_TRUE(publisher.WaitForLine("registered", 30s));
        return publishers;
    }

private:
    NatsCluster nats_;
    std::unique_ptr<LinkCutter> cutter_;
    std::vector<std::unique_ptr<FederatedHost>> hosts_;
};

// One run: all publishers push `perPublisher` bundles at once; `meanwhile`
// runs once every subscriber has its first delivery. Checks that each
// subscriber received exactly what was accepted on its topics, and prints
// the run's figures under `label`.
void RunAndCheck(Fleet& fleet, const char* label, const std::function<void()>& meanwhile) {
    const long perPublisher = BundlesPerPublisher();
    auto subscribers = fleet.Subscribers();
    auto publishers = fleet.Publishers(perPublisher);
    const auto started = Clock::now();
    for (auto& publisher : publishers) publisher.CloseInput();
    for (auto& subscriber : subscribers) ASSERT_TRUE(subscriber.WaitForLine("first", 60s));
    meanwhile();

    Digests accepted;
    for (auto& publisher : publishers)
        accepted.merge(ParseDigests(LineStartingWith(publisher, "accepted", 600s)));
    ASSERT_EQ(accepted.size(), 4u);
    for (auto& subscriber : subscribers) ASSERT_TRUE(subscriber.WaitForLine("complete", 600s));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    long deliveries = 0;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        subscribers[i].CloseInput();
        const std::string report = LineStartingWith(subscribers[i], "report");
        EXPECT_NE(report.find(" wrong=0"), std::string::npos) << report;
        const Digests received = ParseDigests(report);
        EXPECT_EQ(received, Expected(accepted, kSubscribers[i].topics))
            << "subscriber " << i << " on host " << kSubscribers[i].host;
        for (const auto& [publisher, digest] : received)
            deliveries += static_cast<long>(digest.count);
    }
    // Nothing here may count as lost: no gap given up, no stream made again.
    for (int host = 0; host < 3; ++host) {
        EXPECT_EQ(fleet.Host(host).LogLines("never came"), 0) << fleet.Host(host).Name();
        EXPECT_EQ(fleet.Host(host).LogLines("making it again"), 0) << fleet.Host(host).Name();
    }
    if (::testing::Test::HasFailure()) {
        for (int host = 0; host < 3; ++host) {
            std::istringstream lines(fleet.Host(host).Log());
            for (std::string line; std::getline(lines, line);) {
                if (line.find("[info]") == std::string::npos)
                    std::printf("%s: %s\n", fleet.Host(host).Name().c_str(), line.c_str());
            }
        }
    }
    long pushed = 0;
    for (const auto& [publisher, digest] : accepted) pushed += static_cast<long>(digest.count);
    std::printf(
        "[federation] %s: %ld bundles from 4 publishers on 2 hosts, %ld deliveries to 8 "
        "subscribers on 3 hosts in %.1f s (%.0f deliveries/s); none lost, none doubled, "
        "order kept\n",
        label, pushed, deliveries, seconds, static_cast<double>(deliveries) / seconds);
    std::fflush(stdout);
}

class FederationFaultTest : public ::testing::Test {
protected:
    testing_support::Watchdog watchdog{std::chrono::seconds(900)};
};

TEST_F(FederationFaultTest, EveryBundleReachesEverySubscriberOnceInOrder) {
    Fleet fleet;
    ASSERT_TRUE(fleet.Ready());
    RunAndCheck(fleet, "three-node cluster", [] {});
}

TEST_F(FederationFaultTest, NothingIsLostOrDoubledWhileANatsNodeIsKilledAndRestarted) {
    Fleet fleet;
    ASSERT_TRUE(fleet.Ready());
    RunAndCheck(fleet, "node killed and restarted mid-run", [&] {
        fleet.Nats().Kill(0);  // the first server of alpha's list
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(fleet.Nats().Restart(0));
    });
}

TEST_F(FederationFaultTest, NothingIsLostOrDoubledWhileADaemonsLinkIsCutAndRestored) {
    Fleet fleet;
    ASSERT_TRUE(fleet.Ready());
    RunAndCheck(fleet, "gamma's link cut for 5 s mid-run", [&] {
        fleet.Cutter().Cut();
        EXPECT_TRUE(fleet.Host(2).WaitForLog("link to NATS lost", 10s));
        std::this_thread::sleep_for(5s);
        fleet.Cutter().Restore();
    });
    EXPECT_EQ(fleet.Host(2).LogLines("link to NATS restored"), 1) << fleet.Host(2).Log();
}

TEST_F(FederationFaultTest, ARestartedReceivingDaemonServesNewSubscribersFromTheirRegistrationOn) {
    Fleet fleet;
    ASSERT_TRUE(fleet.Ready());
    // A first run with gamma's subscribers, then gamma is killed and
    // started again: its new subscribers get the second run only, whole.
    {
        auto subscribers = fleet.Subscribers();
        auto publishers = fleet.Publishers(2000);
        for (auto& publisher : publishers) publisher.CloseInput();
        for (auto& publisher : publishers) LineStartingWith(publisher, "accepted", 120s);
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            if (kSubscribers[i].host != 2) {
                ASSERT_TRUE(subscribers[i].WaitForLine("complete", 120s));
            }
        }
        fleet.Host(2).Kill();
    }
    fleet.Host(2).Restart();
    ASSERT_TRUE(fleet.Host(2).Ready());
    // Later than the start margin: nothing of the first run is new to gamma.
    std::this_thread::sleep_for(3s);
    RunAndCheck(fleet, "after gamma was killed and restarted", [] {});
}

TEST_F(FederationFaultTest, WhatOtherHostsReceiveOfAKilledOriginIsAnInOrderPrefix) {
    Fleet fleet;
    ASSERT_TRUE(fleet.Ready());
    auto subscribers = fleet.Subscribers({0, 1});  // alpha's publishers never finish
    auto publishers = fleet.Publishers(BundlesPerPublisher());
    for (auto& publisher : publishers) publisher.CloseInput();
    for (auto& subscriber : subscribers) ASSERT_TRUE(subscriber.WaitForLine("first", 60s));
    fleet.Host(0).Kill();

    Digests accepted;
    for (int i = 2; i < 4; ++i)
        accepted.merge(ParseDigests(
            LineStartingWith(publishers[static_cast<std::size_t>(i)], "accepted", 600s)));
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        if (kSubscribers[i].host == 0) continue;  // gone with alpha
        ASSERT_TRUE(subscribers[i].WaitForLine("complete", 600s));
    }
    std::this_thread::sleep_for(2s);  // what alpha stored before it died arrives
    std::uint64_t fromAlpha = 0;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        if (kSubscribers[i].host == 0) continue;
        subscribers[i].CloseInput();
        const Digests received = ParseDigests(LineStartingWith(subscribers[i], "report"));
        for (int publisher = 0; publisher < 4; ++publisher) {
            if (!Subscribes(kSubscribers[i].topics, publisher)) continue;
            if (publisher >= 2) {
                EXPECT_EQ(received.at(publisher), accepted.at(publisher)) << "subscriber " << i;
                continue;
            }
            const auto found = received.find(publisher);
            const StreamDigest got = found == received.end() ? StreamDigest{} : found->second;
            EXPECT_EQ(got, Prefix(got.count)) << "subscriber " << i << ", publisher " << publisher;
            fromAlpha = std::max(fromAlpha, got.count);
        }
    }
    std::printf(
        "[federation] origin killed mid-run: its bundles reached the other hosts as unbroken "
        "prefixes of up to %llu bundles per publisher; the other host's were all delivered\n",
        static_cast<unsigned long long>(fromAlpha));
}

}  // namespace
}  // namespace federation_testing

int main(int argc, char** argv) {
    return testing_support::RunTestsOrRole(argc, argv, reliability::BusRoles());
}

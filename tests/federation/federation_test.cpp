// Daemons of several "hosts" on one machine, federated through a real
// nats-server: bundles cross hosts exactly once and in order, a full
// outbound buffer refuses pushes as a whole, set-up failures leave one clear
// log line and a working local bus, and foreign messages on the federation's
// subjects are dropped. Clients are processes of their own (the roles of the
// reliability suites); every test runs under a watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bundle_stream.h"
#include "bus_roles.h"
#include "child_process.h"
#include "federated_host.h"
#include "federation/federated_message.h"
#include "federation/message_trust.h"
#include "nats_cluster.h"
#include "nats_probe.h"
#include "test_keys.h"
#include "watchdog.h"

namespace federation_testing {
namespace {

using namespace std::chrono_literals;
using reliability::Digests;
using reliability::LineStartingWith;
using reliability::ParseDigests;
using testing_support::ChildProcess;

constexpr char kStream[] = "MESSAGEBUS";

class FederationTest : public ::testing::Test {
protected:
    testing_support::Watchdog watchdog{std::chrono::seconds(240)};
};

ChildProcess Publisher(const FederatedHost& host, int index, const std::string& topic,
                       const std::string& mode, long count) {
    return RoleOn(host, "publisher",
                  {{"index", std::to_string(index)},
                   {"topic", topic},
                   {"mode", mode},
                   {"count", std::to_string(count)}});
}

// A subscriber of `topics` ("t,u") that knows the topic of each publisher
// index (`publishers`) and completes after `ends` end markers.
ChildProcess Subscriber(const FederatedHost& host, const std::string& topics,
                        const std::string& publishers, long ends) {
    return RoleOn(host, "subscriber",
                  {{"name", "subscriber on " + host.Name()},
                   {"topics", topics},
                   {"publishers", publishers},
                   {"ends", std::to_string(ends)}});
}

// Ends the publisher's wait and collects what the service accepted.
Digests Accepted(ChildProcess& publisher, long* refused = nullptr) {
    const std::string line = LineStartingWith(publisher, "accepted", 120s);
    if (refused != nullptr) *refused = std::stol(line.substr(line.find("refused ") + 8));
    return ParseDigests(line);
}

// What a completed subscriber received; checks that every bundle came on
// the topic of its publisher.
Digests Received(ChildProcess& subscriber) {
    subscriber.CloseInput();
    const std::string line = LineStartingWith(subscriber, "report");
    EXPECT_NE(line.find(" wrong=0"), std::string::npos) << line;
    return ParseDigests(line);
}

int ConsumersOf(NatsProbe& probe, const std::string& host) {
    int count = 0;
    for (const std::string& name : probe.ConsumerNames(kStream))
        count += name.rfind(host + "-", 0) == 0;
    return count;
}

TEST_F(FederationTest, BundlesCrossHostsExactlyOnceInOrderAndOnlyToHostsThatSubscribe) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    FederatedHost alpha("alpha", nats.Url(0));
    FederatedHost beta("beta", nats.Url(0));
    FederatedHost gamma("gamma", nats.Url(0));
    ASSERT_TRUE(alpha.Ready() && beta.Ready() && gamma.Ready());

    // Subscribers on two hosts, publishers on both of them, pushing at once:
    // what is pushed after registration returned must arrive.
    auto onAlpha = Subscriber(alpha, "fleet/a", "fleet/a,fleet/a", 2);
    auto onBeta = Subscriber(beta, "fleet/a", "fleet/a,fleet/a", 2);
    ASSERT_TRUE(onAlpha.WaitForLine("subscribed"));
    ASSERT_TRUE(onBeta.WaitForLine("subscribed"));
    constexpr long kBundles = 3000;
    auto fromAlpha = Publisher(alpha, 0, "fleet/a", "retry", kBundles);
    auto fromBeta = Publisher(beta, 1, "fleet/a", "retry", kBundles);
    ASSERT_TRUE(fromAlpha.WaitForLine("registered"));
    ASSERT_TRUE(fromBeta.WaitForLine("registered"));
    fromAlpha.CloseInput();
    fromBeta.CloseInput();
    Digests accepted = Accepted(fromAlpha);
    accepted.merge(Accepted(fromBeta));
    ASSERT_EQ(accepted.size(), 2u);

    ASSERT_TRUE(onAlpha.WaitForLine("complete", 120s));
    ASSERT_TRUE(onBeta.WaitForLine("complete", 120s));
    // A host takes only the topics its subscribers have: gamma has none.
    NatsProbe probe(nats.Url(0));
    ASSERT_TRUE(probe.Connected());
    EXPECT_EQ(ConsumersOf(probe, "alpha"), 1);
    EXPECT_EQ(ConsumersOf(probe, "beta"), 1);
    EXPECT_EQ(ConsumersOf(probe, "gamma"), 0);

    EXPECT_EQ(Received(onAlpha), accepted);
    EXPECT_EQ(Received(onBeta), accepted);
    EXPECT_EQ(alpha.LogLines("dropped"), 0) << alpha.Log();
    EXPECT_EQ(alpha.Stop(), 0);
    EXPECT_EQ(beta.Stop(), 0);
    EXPECT_EQ(gamma.Stop(), 0);
}

TEST_F(FederationTest, EveryTopicTheBusAcceptsCrossesHosts) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    FederatedHost alpha("alpha", nats.Url(0));
    FederatedHost beta("beta", nats.Url(0));
    ASSERT_TRUE(alpha.Ready() && beta.Ready());
    // Every byte but zero (and the role's list separator ','), the longest
    // topic, and one made of the subject syntax's own characters.
    std::string everyByte;
    for (int c = 1; everyByte.size() < 1022; c = c % 255 + 1) {
        if (c != ',') everyByte.push_back(static_cast<char>(c));
    }
    const std::vector<std::string> topics = {everyByte, "a.b *>.%2E", std::string(1022, '.')};
    std::string list;
    for (const auto& topic : topics) list += (list.empty() ? "" : ",") + topic;
    auto subscriber = Subscriber(alpha, list, list, static_cast<long>(topics.size()));
    ASSERT_TRUE(subscriber.WaitForLine("subscribed"));
    std::vector<ChildProcess> publishers;
    for (std::size_t i = 0; i < topics.size(); ++i) {
        publishers.push_back(Publisher(beta, static_cast<int>(i), topics[i], "retry", 100));
    }
    Digests accepted;
    for (auto& publisher : publishers) {
        ASSERT_TRUE(publisher.WaitForLine("registered"));
        publisher.CloseInput();
        accepted.merge(Accepted(publisher));
    }
    ASSERT_TRUE(subscriber.WaitForLine("complete", 60s));
    EXPECT_EQ(Received(subscriber), accepted);
}

TEST_F(FederationTest, AFullOutboundBufferRefusesPushesAsAWholeUntilNatsTakesThem) {
    const int port = FreePort();
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    constexpr long kBuffer = 50;
    // No NATS server yet: both daemons serve their local clients at once.
    FederatedHost alpha("alpha", url, {"--federation-buffer", std::to_string(kBuffer)});
    FederatedHost beta("beta", url);
    ASSERT_TRUE(alpha.Ready() && beta.Ready());
    auto local = Subscriber(alpha, "news", "news", 1);
    auto remote = Subscriber(beta, "news", "news", 1);
    ASSERT_TRUE(local.WaitForLine("subscribed"));
    ASSERT_TRUE(remote.WaitForLine("subscribed"));

    // Each bundle pushed once: the buffer takes 50, refuses the rest with 4;
    // the end marker is pushed until taken, which needs NATS.
    auto publisher = Publisher(alpha, 0, "news", "once", 2 * kBuffer);
    ASSERT_TRUE(publisher.WaitForLine("registered"));
    publisher.CloseInput();
    std::this_thread::sleep_for(1s);
    NatsOptions late;
    late.firstPort = port;
    NatsCluster nats(late);
    ASSERT_TRUE(nats.Ready());

    long refused = 0;
    const Digests accepted = Accepted(publisher, &refused);
    EXPECT_EQ(accepted.at(0).count, static_cast<std::uint64_t>(kBuffer));
    EXPECT_EQ(refused, kBuffer);
    ASSERT_TRUE(local.WaitForLine("complete", 60s));
    ASSERT_TRUE(remote.WaitForLine("complete", 60s));
    EXPECT_EQ(Received(local), accepted) << "refused pushes reached no one here";
    EXPECT_EQ(Received(remote), accepted) << "nor there; what was taken went everywhere";
    EXPECT_TRUE(alpha.WaitForLog("Federation: up", 1s));
}

TEST_F(FederationTest, SetUpFailuresLogOneClearLineAndTheLocalBusServes) {
    struct Case {
        const char* what;
        NatsOptions nats;
        const char* user;   // in the daemon's URL
        const char* login;  // in a --federation-login file
        bool conflictingStream;
        const char* line;
    };
    const Case cases[] = {
        {"no JetStream", {1, false, "", "", 0}, "", "", false, "has no JetStream"},
        {"refused login in the URL",
         {1, true, "mb", "right-secret", 0},
         "mb:wrong-secret@",
         "",
         false,
         "refused the login"},
        {"refused login from a file",
         {1, true, "mb", "right-secret", 0},
         "",
         "mb:wrong-secret",
         false,
         "refused the login"},
        {"stream with other settings", {}, "", "", true, "exists with other settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NatsCluster nats(c.nats);
        ASSERT_TRUE(nats.Ready());
        if (c.conflictingStream) {
            NatsProbe probe(nats.Url(0));
            ASSERT_TRUE(probe.AddStream(kStream, "messagebus.>", 60));
        }
        const std::string loginFile = ::testing::TempDir() + "federation-login";
        std::vector<std::string> args;
        if (*c.login != '\0') {
            std::ofstream(loginFile) << c.login << "\n";
            args = {"--federation-login", loginFile};
        }
        FederatedHost alpha(
            "alpha", "nats://" + std::string(c.user) + "127.0.0.1:" + std::to_string(nats.Port(0)),
            args);
        ASSERT_TRUE(alpha.Ready());
        ASSERT_TRUE(alpha.WaitForLog(c.line)) << alpha.Log();

        auto exchange = RoleOn(alpha, "exchange", {{"topic", "local"}, {"count", "200"}});
        EXPECT_EQ(LineStartingWith(exchange, "served"), "served 200");
        EXPECT_EQ(exchange.Wait(), 0);
        // The daemon keeps trying, and says so once.
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(alpha.LogLines(c.line), 1) << alpha.Log();
        EXPECT_EQ(alpha.Log().find("secret"), std::string::npos) << "credentials are never logged";
        EXPECT_EQ(alpha.Stop(), 0);
    }
}

TEST_F(FederationTest, ForeignGarbledAndForgedMessagesAreDroppedNeverDelivered) {
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    FederatedHost alpha("alpha", nats.Url(0));
    FederatedHost beta("beta", nats.Url(0));
    ASSERT_TRUE(alpha.Ready() && beta.Ready());
    auto subscriber = Subscriber(alpha, "news", "news", 1);
    ASSERT_TRUE(subscriber.WaitForLine("subscribed"));
    NatsProbe probe(nats.Url(0));
    ASSERT_TRUE(probe.Connected());
    for (int i = 0; i < 100 && ConsumersOf(probe, "alpha") == 0; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ConsumersOf(probe, "alpha"), 1);

    // Bundle 777 of publisher 0, were any of these delivered, would break
    // the subscriber's digest of publisher 0.
    const auto encoded = [](const std::string& host, const std::string& topic) {
        std::string payload;
        message_bus::federation::EncodeFederatedMessage(
            {host, 42, 1, 1, 1, reliability::Bundle(0, 777), topic}, payload);
        return payload;
    };
    std::string otherVersion = encoded("mallory", "news");
    otherVersion[3] = '9';
    ASSERT_TRUE(probe.Publish("messagebus.news", "not a bundle at all"));
    ASSERT_TRUE(probe.Publish("messagebus.news", otherVersion));
    ASSERT_TRUE(probe.Publish("messagebus.news", encoded("alpha", "news")));     // forged origin
    ASSERT_TRUE(probe.Publish("messagebus.news", encoded("mallory", "sport")));  // wrong subject
    ASSERT_TRUE(probe.Publish("messagebus.news", ""));
    // This host's own bundle of its run before a restart, and a copy of
    // beta's sent a minute before this host asked for the topic.
    const auto sentAgo = [](std::chrono::seconds ago) {
        return (std::chrono::system_clock::now() - ago).time_since_epoch().count();
    };
    std::string earlierRun, replayed;
    message_bus::federation::EncodeFederatedMessage(
        {"alpha", 43, 1, 1, 1, reliability::Bundle(0, 777), "news", sentAgo(1s)}, earlierRun);
    message_bus::federation::EncodeFederatedMessage(
        {"beta", 44, 1, 1, 1, reliability::Bundle(0, 777), "news", sentAgo(60s)}, replayed);
    ASSERT_TRUE(probe.Publish("messagebus.news", earlierRun));
    ASSERT_TRUE(probe.Publish("messagebus.news", replayed));

    auto publisher = Publisher(beta, 0, "news", "retry", 500);
    ASSERT_TRUE(publisher.WaitForLine("registered"));
    publisher.CloseInput();
    const Digests accepted = Accepted(publisher);
    ASSERT_TRUE(subscriber.WaitForLine("complete", 60s));
    EXPECT_EQ(Received(subscriber), accepted);
    EXPECT_GE(alpha.LogLines("does not decode"), 1) << alpha.Log();
    EXPECT_EQ(alpha.LogLines("claims to come from this host"), 1) << alpha.Log();
    EXPECT_EQ(alpha.LogLines("names another topic"), 1) << alpha.Log();
    EXPECT_EQ(alpha.LogLines("was sent before this host asked for its topic"), 1) << alpha.Log();
    EXPECT_EQ(alpha.Stop(), 0);
}

TEST_F(FederationTest, WithTrustedKeysOnlyBundlesSignedByTheirHostAreTakenAndNeverReplays) {
    TestKeys keys;
    ASSERT_TRUE(keys.Make("alpha") && keys.Make("beta") && keys.Make("mallory", false));
    NatsCluster nats;
    ASSERT_TRUE(nats.Ready());
    const auto trusting = [&](const std::string& host) {
        return std::vector<std::string>{"--federation-key", keys.PrivateKey(host),
                                        "--federation-trust", keys.Trusted()};
    };
    FederatedHost alpha("alpha", nats.Url(0), trusting("alpha"));
    FederatedHost beta("beta", nats.Url(0), trusting("beta"));
    ASSERT_TRUE(alpha.Ready() && beta.Ready());
    auto subscriber = Subscriber(alpha, "news", "news", 1);
    ASSERT_TRUE(subscriber.WaitForLine("subscribed"));
    NatsProbe probe(nats.Url(0));
    ASSERT_TRUE(probe.Connected());
    for (int i = 0; i < 100 && ConsumersOf(probe, "alpha") == 0; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ConsumersOf(probe, "alpha"), 1);

    // Bundle 777 of publisher 0, were any of these delivered, would break
    // the subscriber's digest of publisher 0. Each is signed with the key
    // of `signer` (none: unsigned).
    using message_bus::federation::FederationTrust;
    const auto now = std::chrono::system_clock::now();
    const auto bundle = [&](const std::string& signer, const std::string& host,
                            std::uint64_t sequence, std::chrono::system_clock::time_point sent) {
        std::string problem;
        const auto trust =
            FederationTrust::Load(signer.empty() ? "" : keys.PrivateKey(signer), "", host, problem);
        std::string payload;
        EXPECT_TRUE(trust &&
                    trust->Encode({host, 42, 1, sequence, sequence, reliability::Bundle(0, 777),
                                   "news", sent.time_since_epoch().count()},
                                  payload))
            << problem;
        return payload;
    };
    // Forged: a far sequence unsigned, another host's key, a host not trusted.
    ASSERT_TRUE(probe.Publish("messagebus.news", bundle("", "beta", 1000000000, now)));
    ASSERT_TRUE(probe.Publish("messagebus.news", bundle("mallory", "beta", 1, now)));
    ASSERT_TRUE(probe.Publish("messagebus.news", bundle("mallory", "mallory", 1, now)));
    // A real bundle of beta's, sent a minute before alpha asked for the
    // topic, put on the subject again.
    ASSERT_TRUE(probe.Publish("messagebus.news", bundle("beta", "beta", 1, now - 60s)));
    // alpha's own, of a run before a restart: neither delivered nor called forged.
    ASSERT_TRUE(probe.Publish("messagebus.news", bundle("alpha", "alpha", 1, now - 1s)));

    auto publisher = Publisher(beta, 0, "news", "retry", 300);
    ASSERT_TRUE(publisher.WaitForLine("registered"));
    publisher.CloseInput();
    const Digests accepted = Accepted(publisher);
    ASSERT_TRUE(subscriber.WaitForLine("complete", 60s));
    EXPECT_EQ(Received(subscriber), accepted);
    EXPECT_EQ(alpha.LogLines("is not signed, while this host takes only signed"), 1) << alpha.Log();
    EXPECT_EQ(alpha.LogLines("has a signature that is not its host's"), 1) << alpha.Log();
    EXPECT_EQ(alpha.LogLines("names a host whose key this host does not trust"), 1) << alpha.Log();
    EXPECT_EQ(alpha.LogLines("was sent before this host asked for its topic"), 1) << alpha.Log();
    EXPECT_EQ(alpha.LogLines("claims to come from this host"), 0) << alpha.Log();
    EXPECT_EQ(alpha.LogLines("signed with this host's key"), 1) << alpha.Log();
    const std::string privateKey = TestKeys::Read(keys.PrivateKey("alpha"));
    EXPECT_EQ(alpha.Log().find(privateKey.substr(30, 24)), std::string::npos);
    EXPECT_EQ(alpha.Stop(), 0);
    EXPECT_EQ(beta.Stop(), 0);
}

}  // namespace
}  // namespace federation_testing

int main(int argc, char** argv) {
    return testing_support::RunTestsOrRole(argc, argv, reliability::BusRoles());
}

// Stopping runner threads with UnregisterSubscriber: which runner is joined,
// what a runner's callback may do to its own and to other runners, and
// several threads registering, pushing, running and unregistering at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connected_client_test.h"
#include "probe_subscriber.h"

namespace message_bus {
namespace {

using ::testing::_;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testing_support::Gate;
using testing_support::ProbeSubscriber;
using namespace std::chrono_literals;

using ClientRunnerStopTest = testing_support::ConnectedClientTest;

// Two runners wait on one id. Stopping it joins the first runner only, even
// though the second is still busy in its callback; the second entry stays
// until the next UnregisterSubscriber, which joins it although the service
// no longer knows the id.
TEST_F(ClientRunnerStopTest, UnregisterSubscriberJoinsOnlyTheFirstOfTwoRunnersOnOneId) {
    const long id = bus.AddSubscriber();
    Gate gate;
    ASSERT_EQ(client->Run(id, std::make_shared<ProbeSubscriber>("first")), ResultCode::Ok);
    ASSERT_TRUE(bus.AwaitWaiting(id, 1));
    const auto waitAtGate = [&gate](const std::string&, long) {
        gate.Pass();
        return ResultCode::Ok;
    };
    ASSERT_EQ(client->Run(id, std::make_shared<ProbeSubscriber>("second", waitAtGate)),
              ResultCode::Ok);
    ASSERT_TRUE(bus.AwaitWaiting(id, 2));
    // The bus serves the longest waiting call first: 1 goes to the first
    // runner, which then queues behind the second, so 2 goes to the second.
    bus.Deliver(id, "t", 1);
    ASSERT_TRUE(bus.AwaitNote("first got t 1"));
    ASSERT_TRUE(bus.AwaitWaiting(id, 2));
    bus.Deliver(id, "t", 2);
    ASSERT_TRUE(bus.AwaitNote("second got t 2"));

    EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::Ok);
    EXPECT_THAT(bus.Journal(), Contains("first released"));
    EXPECT_THAT(bus.Journal(), Not(Contains("second released")));

    gate.Open();
    EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::NotFound);
    EXPECT_EQ(client->LastError(), "");
    // The second runner ends on its own once the gate opens, before or after
    // the second request; either way it has ended when the call returns.
    const std::vector<std::string> journal = bus.Journal();
    EXPECT_THAT(journal, ElementsAre("first got t 1", "second got t 2", Unregister(id),
                                     "first released", _, _));
    EXPECT_THAT(std::vector(journal.begin() + 4, journal.end()),
                UnorderedElementsAre("second released", Unregister(id)));
}

TEST_F(ClientRunnerStopTest, RunnerForAnIdTheServiceRejectsEndsAndIsRemovedLater) {
    constexpr long kUnknown = 4242;
    ASSERT_EQ(client->Run(kUnknown, std::make_shared<ProbeSubscriber>("p")), ResultCode::Ok);
    ASSERT_TRUE(bus.AwaitNote("p released"));
    EXPECT_TRUE(LoggedStopOf(kUnknown));
    EXPECT_EQ(client->UnregisterSubscriber(kUnknown), ResultCode::NotFound);
}

TEST_F(ClientRunnerStopTest, UnregisterSubscriberWithoutARunnerOnlyAsksTheService) {
    const long id = bus.AddSubscriber();
    EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::Ok);
    EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::NotFound);
    EXPECT_EQ(platform.Exchanges().size(), 2u);
    EXPECT_THAT(bus.Journal(), ElementsAre(Unregister(id), Unregister(id)));
}

// The most common pattern: stop listening once the awaited delivery has come.
// The call returns the service's result without waiting for its own thread,
// the runner takes nothing more and ends as the callback returns, and the
// registry no longer holds it.
TEST_F(ClientRunnerStopTest, CallbackStopsItsOwnRunner) {
    const long id = bus.AddSubscriber();
    const auto stopOnSecond = [&, id](const std::string&, long bundleId) {
        if (bundleId == 2) {
            bus.Note("p returned " + std::to_string(ToInt(client->UnregisterSubscriber(id))));
        }
        return ResultCode::Ok;
    };
    ASSERT_EQ(client->Run(id, std::make_shared<ProbeSubscriber>("p", stopOnSecond)),
              ResultCode::Ok);
    for (long bundle = 1; bundle <= 3; ++bundle) bus.Deliver(id, "t", bundle);

    ASSERT_TRUE(bus.AwaitNote("p released"));
    EXPECT_THAT(bus.Journal(), ElementsAre("p got t 1", "p got t 2", Unregister(id), "p returned 0",
                                           "p released"));
    // It ended after the callback, not after a failed wait: the stop record
    // names the topic of the last delivery.
    EXPECT_THAT(Logged(rux::logger::LogLevel::Info), ElementsAre(StopRecord(id, "t")));
    EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::NotFound);
    EXPECT_THAT(bus.Journal(), ElementsAre(_, _, _, _, _, Unregister(id)));
    EXPECT_THAT(Errors(), IsEmpty());
}

// Run from a runner's own callback starts one more runner, as from any other
// thread; the two are stopped one after the other.
TEST_F(ClientRunnerStopTest, CallbackStartsAnotherRunnerForItsOwnId) {
    const long id = bus.AddSubscriber();
    const auto runAgainOnFirst = [&, id](const std::string&, long bundleId) {
        if (bundleId == 1) {
            const ResultCode started = client->Run(id, std::make_shared<ProbeSubscriber>("extra"));
            bus.Note("Run returned " + std::to_string(ToInt(started)));
        }
        return ResultCode::Ok;
    };
    ASSERT_EQ(client->Run(id, std::make_shared<ProbeSubscriber>("p", runAgainOnFirst)),
              ResultCode::Ok);
    bus.Deliver(id, "t", 1);
    ASSERT_TRUE(bus.AwaitNote("Run returned 0"));
    ASSERT_TRUE(bus.AwaitWaiting(id, 2));

    EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::Ok);
    EXPECT_THAT(bus.Journal(), Contains("p released"));
    EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::NotFound);
    EXPECT_THAT(bus.Journal(), Contains("extra released"));
    EXPECT_THAT(Errors(), IsEmpty());
}

// Each callback unregisters the other runner's subscriber at the same moment.
// Joining both ways would deadlock (the watchdog would end the test): one of
// them waits for the other, the other ends on its own. Several rounds, as
// the two calls meet in a different order each time.
TEST_F(ClientRunnerStopTest, TwoRunnersThatStopEachOtherAtOnceBothEnd) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const long a = bus.AddSubscriber();
        const long b = bus.AddSubscriber();
        const std::string nameA = "a" + std::to_string(round);
        const std::string nameB = "b" + std::to_string(round);
        std::barrier meet(2);
        const auto stop = [&](const std::string& name, long other) {
            return [&, name, other](const std::string&, long) {
                meet.arrive_and_wait();
                const ResultCode stopped = client->UnregisterSubscriber(other);
                bus.Note(name + " returned " + std::to_string(ToInt(stopped)));
                return ResultCode::Ok;
            };
        };
        ASSERT_EQ(client->Run(a, std::make_shared<ProbeSubscriber>(nameA, stop(nameA, b))),
                  ResultCode::Ok);
        ASSERT_EQ(client->Run(b, std::make_shared<ProbeSubscriber>(nameB, stop(nameB, a))),
                  ResultCode::Ok);
        bus.Deliver(a, "t", 1);
        bus.Deliver(b, "t", 1);

        ASSERT_TRUE(bus.AwaitNote(nameA + " released"));
        ASSERT_TRUE(bus.AwaitNote(nameB + " released"));
        EXPECT_THAT(bus.Journal(), Contains(nameA + " returned 0"));
        EXPECT_THAT(bus.Journal(), Contains(nameB + " returned 0"));
        // Neither is left in the registry.
        EXPECT_EQ(client->UnregisterSubscriber(a), ResultCode::NotFound);
        EXPECT_EQ(client->UnregisterSubscriber(b), ResultCode::NotFound);
    }
    EXPECT_THAT(Errors(), IsEmpty());
}

// While the test thread waits for runner a to end, a's callback starts and
// stops a runner of another subscriber: neither waits for the other.
TEST_F(ClientRunnerStopTest, CallbackMayStartAndStopOtherRunnersWhileItsOwnIsBeingStopped) {
    const long a = bus.AddSubscriber();
    const long b = bus.AddSubscriber();
    ResultCode started = ResultCode::GeneralError;  // read after runner a is joined
    ResultCode stopped = ResultCode::GeneralError;
    const auto useB = [&](const std::string&, long) {
        bus.AwaitNote(Unregister(a));
        std::this_thread::sleep_for(50ms);  // lets the test thread reach the join
        started = client->Run(b, std::make_shared<ProbeSubscriber>("b"));
        stopped = client->UnregisterSubscriber(b);
        return ResultCode::Ok;
    };
    ASSERT_EQ(client->Run(a, std::make_shared<ProbeSubscriber>("a", useB)), ResultCode::Ok);
    bus.Deliver(a, "t", 1);
    ASSERT_TRUE(bus.AwaitNote("a got t 1"));

    EXPECT_EQ(client->UnregisterSubscriber(a), ResultCode::Ok);
    EXPECT_EQ(started, ResultCode::Ok);
    EXPECT_EQ(stopped, ResultCode::Ok);
    EXPECT_THAT(bus.Journal(),
                ElementsAre("a got t 1", Unregister(a), Unregister(b), "b released", "a released"));
}

// Registrations, runners, pushes and unregistrations on several threads at
// once; the sanitizer builds watch for races and use after free.
TEST_F(ClientRunnerStopTest, RunnersPushesAndUnregistrationsOnSeveralThreadsAtOnce) {
    constexpr long kBundles = 100;
    const std::vector<std::string> topics = {"t0", "t1", "t2"};
    struct Counter : ISubscriber {
        ResultCode OnMessage(const std::string&, long) override {
            ++received;
            return ResultCode::Ok;
        }
        std::atomic<long> received{0};
    };
    // One subscriber per topic, and one of every topic with two runners.
    const std::vector<std::set<std::string>> subscriptions = {
        {"t0"}, {"t1"}, {"t2"}, {"t0", "t1", "t2"}};
    const std::vector<long> expected = {kBundles, kBundles, kBundles, 3 * kBundles};
    std::vector<long> ids(subscriptions.size());
    std::vector<std::shared_ptr<Counter>> counters(subscriptions.size());
    for (auto& counter : counters) counter = std::make_shared<Counter>();

    const auto runAll = [](std::vector<std::function<void()>> jobs) {
        std::vector<std::thread> threads;
        for (auto& job : jobs) threads.emplace_back(std::move(job));
        for (auto& thread : threads) thread.join();
    };
    const auto pusher = [&](std::size_t topic) {
        return [&, topic] {
            long publisherId = 0;
            EXPECT_EQ(client->RegisterPublisher(topics[topic], publisherId), ResultCode::Ok);
            for (long bundle = 1; bundle <= kBundles; ++bundle) {
                EXPECT_EQ(client->Push(publisherId, bundle), ResultCode::Ok);
            }
        };
    };

    std::vector<std::function<void()>> subscribe;
    for (std::size_t i = 0; i < subscriptions.size(); ++i) {
        subscribe.emplace_back([&, i] {
            EXPECT_EQ(client->RegisterSubscriber("reader", subscriptions[i], ids[i]),
                      ResultCode::Ok);
            EXPECT_EQ(client->Run(ids[i], counters[i]), ResultCode::Ok);
            if (i == 3) {
                EXPECT_EQ(client->Run(ids[i], counters[i]), ResultCode::Ok);
            }
        });
    }
    runAll(std::move(subscribe));
    runAll({pusher(0), pusher(1), pusher(2)});

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        while (counters[i]->received < expected[i] && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(counters[i]->received, expected[i]) << "subscriber " << i;
    }

    // Stop everything while pushes go on and other runners come and go.
    std::vector<std::function<void()>> stop = {pusher(0), pusher(1), pusher(2)};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        stop.emplace_back([&, i] {
            EXPECT_EQ(client->UnregisterSubscriber(ids[i]), ResultCode::Ok);
            if (i == 3) {
                EXPECT_EQ(client->UnregisterSubscriber(ids[i]), ResultCode::NotFound);
            }
        });
    }
    stop.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
            const long id = bus.AddSubscriber();
            EXPECT_EQ(client->Run(id, std::make_shared<Counter>()), ResultCode::Ok);
            EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::Ok);
        }
    });
    runAll(std::move(stop));
    for (std::size_t i = 0; i < counters.size(); ++i) {
        EXPECT_LE(counters[i]->received, 2 * expected[i]);
        EXPECT_EQ(counters[i].use_count(), 1) << "a runner still holds subscriber " << i;
    }
    EXPECT_THAT(Errors(), IsEmpty());
}

}  // namespace
}  // namespace message_bus

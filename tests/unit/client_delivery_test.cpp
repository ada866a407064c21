// Delivery through the client against a small bus service with state: Wait on
// the caller's thread, and runner threads started by Run that deliver until
// their subscriber is unregistered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connected_client_test.h"
#include "probe_subscriber.h"

namespace message_bus {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::ProbeSubscriber;

// LastError text after Wait or Run is given a null subscriber on a connected client.
constexpr char kNoSubscriber[] = "The subscriber pointer is not initialized.";

using ClientDeliveryTest = testing_support::ConnectedClientTest;

// ---------------------------------------------------------------------------
// Wait

TEST_F(ClientDeliveryTest, WaitBlocksForOneDeliveryAndHandsItOverOnTheCallingThread) {
    const long id = bus.AddSubscriber();
    // Set by the callback and read after Wait returns on this same thread, so no synchronization
    // is needed.
    std::thread::id callbackThread;
    const auto probe = std::make_shared<ProbeSubscriber>("p", [&](const std::string&, long) {
        callbackThread = std::this_thread::get_id();
        return ResultCode::Ok;
    });
    std::thread deliverer([&] {
        // Holds the delivery back until the bus sees the client waiting on id, so Wait really
        // blocks instead of finding a queued delivery.
        bus.AwaitWaiting(id, 1);
        bus.Deliver(id, "news", 7);
    });
    EXPECT_EQ(client->Wait(id, probe), ResultCode::Ok);
    deliverer.join();
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    EXPECT_THAT(bus.Journal(), ElementsAre("p got news 7"));
    EXPECT_THAT(logs.Records(), IsEmpty());
}

TEST_F(ClientDeliveryTest, WaitLogsAFailedCallbackOnceAndLetsAnExceptionThrough) {
    const long id = bus.AddSubscriber();
    // Both deliveries are queued before either Wait; each Wait takes one, in order.
    bus.Deliver(id, "news", 7);
    bus.Deliver(id, "news", 8);
    const auto probe =
        std::make_shared<ProbeSubscriber>("p", [](const std::string&, long bundleId) {
            if (bundleId == 8) throw std::runtime_error("cannot handle 8");
            // Bundle 7 gets the non-Ok code 3, which Wait logs as one Error record while still
            // returning Ok.
            return ResultCode(3);
        });
    EXPECT_EQ(client->Wait(id, probe), ResultCode::Ok);
    EXPECT_THAT(
        Errors(),
        ElementsAre("Wait: [MessageBusClient]: OnMessage with topic news and bundleId 7 failed"));
    // Bundle 8 throws; the exception leaves Wait and adds no error record.
    EXPECT_THROW(client->Wait(id, probe), std::runtime_error);
    EXPECT_EQ(Errors().size(), 1u);
}

// The pointer is checked before waiting, so no delivery is taken and lost.
TEST_F(ClientDeliveryTest, WaitWithoutASubscriberReturnsAtOnceAndLeavesTheDeliveryQueued) {
    const long id = bus.AddSubscriber();
    bus.Deliver(id, "news", 7);
    // Null is refused before any exchange, so bundle 7 stays queued for the next Wait.
    EXPECT_EQ(client->Wait(id, nullptr), ResultCode::InvalidArgument);
    EXPECT_EQ(client->LastError(), kNoSubscriber);
    EXPECT_THAT(platform.Exchanges(), IsEmpty());

    EXPECT_EQ(client->Wait(id, std::make_shared<ProbeSubscriber>("p")), ResultCode::Ok);
    EXPECT_THAT(bus.Journal(), Contains("p got news 7"));
}

TEST_F(ClientDeliveryTest, FailedWaitReturnsItsCodeWithoutCallingTheSubscriber) {
    const auto probe = std::make_shared<ProbeSubscriber>("p");
    platform.responder = fake::FailTransport(-42);
    // A failed transport call gives IpcError and a text naming the transport's reason.
    EXPECT_EQ(client->Wait(1, probe), ResultCode::IpcError);
    EXPECT_EQ(client->LastError(),
              "The IPC Wait on the Subscriber callback is failed. Reason: No reply message");

    // An error reply of the service carries no text: the text becomes empty.
    platform.responder = bus.AsResponder();
    // 12345 is no subscriber of the fake bus, so its error reply becomes NotFound.
    EXPECT_EQ(client->Wait(12345, probe), ResultCode::NotFound);
    EXPECT_EQ(client->LastError(), "");
    EXPECT_THAT(bus.Journal(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Runners

TEST_F(ClientDeliveryTest, RunnerDeliversInOrderOnItsOwnThreadUntilUnregistered) {
    const long id = bus.AddSubscriber();
    // Written only on the runner's thread and read only after UnregisterSubscriber, which returns
    // once the runner has ended.
    std::vector<std::thread::id> callbackThreads;  // read after the runner is joined
    auto probe = std::make_shared<ProbeSubscriber>("p", [&](const std::string&, long) {
        callbackThreads.push_back(std::this_thread::get_id());
        return ResultCode::Ok;
    });
    ASSERT_EQ(client->Run(id, probe), ResultCode::Ok);
    // Dropping the test's share leaves the runner the only owner, so "p released" is noted when
    // the runner lets go of it.
    probe.reset();
    for (long bundle = 1; bundle <= 3; ++bundle)
        bus.Deliver(id, "t" + std::to_string(bundle), bundle);
    // AwaitNote blocks until the journal holds the note, so all three deliveries have run before
    // unregistering.
    ASSERT_TRUE(bus.AwaitNote("p got t3 3"));

    EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::Ok);
    // Returned only after the runner had ended and let go of its subscriber.
    EXPECT_THAT(bus.Journal(), ElementsAre("p got t1 1", "p got t2 2", "p got t3 3", Unregister(id),
                                           "p released"));
    // The final, failed Wait copied the error reply's fields as it does a
    // reply's: the topic field starts with the code, 5, and a zero byte.
    EXPECT_THAT(Logged(rux::logger::LogLevel::Info), ElementsAre(StopRecord(id, "\x05")));
    ASSERT_EQ(callbackThreads.size(), 3u);
    // Every callback ran on one thread, and not on the test's thread.
    EXPECT_NE(callbackThreads[0], std::this_thread::get_id());
    EXPECT_THAT(callbackThreads, ::testing::Each(callbackThreads[0]));
    EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(ClientDeliveryTest, RunnerLogsAFailedOrThrowingCallbackOnceAndGoesOn) {
    struct Case {
        const char* name;
        ProbeSubscriber::Reaction failure;
        std::string error;
    };
    // Runner errors carry the prefix "WaitLoop: "; an exception is logged with its what() text
    // instead of the topic and bundle.
    const std::vector<Case> cases = {
        {"non-zero result", [](const std::string&, long) { return ResultCode(9); },
         "WaitLoop: [MessageBusClient]: OnMessage with topic news and bundleId 1 failed"},
        {"exception",
         [](const std::string&, long) -> ResultCode {
             throw std::runtime_error("cannot handle 1");
         },
         "WaitLoop: [MessageBusClient]: cannot handle 1"},
    };
    std::vector<std::string> errors;
    // Each case registers a fresh subscriber and runner; errors accumulates, so comparing it with
    // Errors() checks that each case adds exactly one record.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const long id = bus.AddSubscriber();
        // Only bundle 1 fails; bundle 2 succeeding shows the runner went on.
        const auto failsOnFirst = [&test](const std::string& topic, long bundleId) {
            return bundleId == 1 ? test.failure(topic, bundleId) : ResultCode::Ok;
        };
        ASSERT_EQ(client->Run(id, std::make_shared<ProbeSubscriber>(test.name, failsOnFirst)),
                  ResultCode::Ok);
        bus.Deliver(id, "news", 1);
        bus.Deliver(id, "news", 2);
        EXPECT_TRUE(bus.AwaitNote(std::string(test.name) + " got news 2"));
        EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::Ok);
        errors.push_back(test.error);
        EXPECT_EQ(Errors(), errors);
    }
}

// With level 4 off, a failing or throwing callback costs no formatting at
// all: not even the exception's text is fetched.
TEST_F(ClientDeliveryTest, DisabledErrorLevelComposesNothingForAFailedCallback) {
    // Counts calls to what(), so the test can tell whether the exception's text was fetched.
    struct CountingError : std::exception {
        explicit CountingError(std::atomic<int>& counter) : calls(counter) {}
        const char* what() const noexcept override {
            ++calls;
            return "counted";
        }
        // A thrown exception is copied; the reference member makes every copy count into the
        // test's atomic.
        std::atomic<int>& calls;
    };
    struct Case {
        rux::logger::LogLevel threshold;
        int whatCalls;
        std::vector<std::string> errors;
    };
    // Critical drops Error records, so nothing is composed and what() is never called; Error keeps
    // both records, for the exception of bundle 1 and the code 9 of bundle 2, with one what()
    // call.
    const Case cases[] = {
        {rux::logger::LogLevel::Critical, 0, {}},
        {rux::logger::LogLevel::Error,
         1,
         {"WaitLoop: [MessageBusClient]: counted",
          "WaitLoop: [MessageBusClient]: OnMessage with topic news and bundleId 2 failed"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.threshold));
        // Set before the runner starts, so it applies to all three deliveries.
        rux::logger::RUXLogger::RootLogger().SetThreshold(test.threshold);
        // Records of the earlier case stay, so only those after this index are compared.
        const std::size_t earlierErrors = Errors().size();
        std::atomic<int> whatCalls{0};
        const auto fail = [&whatCalls](const std::string&, long bundleId) {
            if (bundleId == 1) throw CountingError(whatCalls);
            return bundleId == 2 ? ResultCode(9) : ResultCode::Ok;
        };
        const long id = bus.AddSubscriber();
        // A name per subscriber keeps the journal notes of the two cases apart.
        const std::string name = "p" + std::to_string(id);
        ASSERT_EQ(client->Run(id, std::make_shared<ProbeSubscriber>(name, fail)), ResultCode::Ok);
        for (long bundle = 1; bundle <= 3; ++bundle) bus.Deliver(id, "news", bundle);
        // The note for bundle 3 shows both failing bundles have already passed.
        ASSERT_TRUE(bus.AwaitNote(name + " got news 3"));
        EXPECT_EQ(client->UnregisterSubscriber(id), ResultCode::Ok);

        EXPECT_EQ(whatCalls, test.whatCalls);
        const std::vector<std::string> errors = Errors();
        const auto firstNew = errors.begin() + static_cast<std::ptrdiff_t>(earlierErrors);
        EXPECT_EQ(std::vector(firstNew, errors.end()), test.errors);
    }
}

TEST_F(ClientDeliveryTest, RunRefusesAnEmptySubscriber) {
    // Refused before any exchange, so no runner is started.
    EXPECT_EQ(client->Run(1, nullptr), ResultCode::InvalidArgument);
    EXPECT_EQ(client->LastError(), kNoSubscriber);
    EXPECT_THAT(platform.Exchanges(), IsEmpty());
}

}  // namespace
}  // namespace message_bus

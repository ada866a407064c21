// What happens to runner threads when the process exits and the process-wide
// client is destroyed. Each case runs in a child process that connects, runs
// the case's body, releases every share it holds and calls std::exit(0). The
// bus's journal, which also receives every level-4 record, is checked at the
// very end of the exit, after the client's destruction: "exit" marks the
// moment the destruction starts.
#include <gtest/gtest.h>
#include <rux/logger.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "messagebus/message_bus.h"
#include "probe_subscriber.h"
#include "scripted_bus.h"
#include "thread_start_failure.h"

namespace message_bus {
namespace {

using testing_support::ProbeSubscriber;
namespace wire = message_bus::wire;

struct ExitScript {
    bool connect = true;
    // Runs with the client connected; every share it takes ends with it.
    std::function<void(MessageBusClient&)> body = {};
    // Runs after the process-wide owner has let go of the client.
    std::function<void()> afterOwnerReleased = {};
    std::vector<std::string> journal = {};
};

ExitScript* script = nullptr;  // the child's script, for the exit handlers

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

// Registered before the client exists, so it runs after its destruction.
void CheckJournalAtExit() {
    if (script->afterOwnerReleased) script->afterOwnerReleased();
    const std::vector<std::string> journal = fake::ScriptedBus::Get().Journal();
    if (journal != script->journal) {
        std::fprintf(stderr, "journal:%s\nexpected:%s\n", Join(journal).c_str(),
                     Join(script->journal).c_str());
        std::_Exit(3);
    }
    std::fputs("journal as expected\n", stderr);
}

// Registered after the client exists, so it runs before its destruction.
void NoteExit() { fake::ScriptedBus::Get().Note("exit"); }

[[noreturn]] void RunAndExit(ExitScript steps) {
    script = new ExitScript(std::move(steps));
    std::atexit(CheckJournalAtExit);
    rux::logger::RUXLogger::RootLogger().SetSink([](const rux::logger::LogRecord& record) {
        if (record.level >= rux::logger::LogLevel::Error) {
            fake::ScriptedBus::Get().Note(std::string("error ") + record.function + ": " +
                                          record.message);
        }
    });
    if (script->connect) {
        std::shared_ptr<IProviderFactory> factory;
        if (InitConnection("bus", factory, ConnectionType::Static) != ResultCode::Ok) std::_Exit(2);
    } else {
        MessageBusClient::Instance();
    }
    std::atexit(NoteExit);
    if (script->body) script->body(*MessageBusClient::Instance());
    std::exit(0);
}

class ClientShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The child starts afresh instead of forking a process with threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        platform.Reset();
        bus.Reset();
        bus.OfferThrough(platform);
    }

    fake::Platform& platform = fake::Platform::Get();
    fake::ScriptedBus& bus = fake::ScriptedBus::Get();
};

#define EXPECT_EXIT_JOURNAL(script) \
    EXPECT_EXIT(RunAndExit(script), ::testing::ExitedWithCode(0), "journal as expected")

TEST_F(ClientShutdownTest, ExitUnregistersAndJoinsEveryRunnerInStartOrder) {
    EXPECT_EXIT_JOURNAL((ExitScript{
        .body =
            [this](MessageBusClient& client) {
                bus.AddSubscriberAs(21);
                bus.AddSubscriberAs(12);
                client.Run(21, std::make_shared<ProbeSubscriber>("runner 21"));
                client.Run(12, std::make_shared<ProbeSubscriber>("runner 12"));
            },
        .journal = {"exit", "unregister 21", "runner 21 released", "unregister 12",
                    "runner 12 released"},
    }));
}

// The runner is inside its callback when the exit starts: the destructor
// waits for the callback to return and the runner to end.
TEST_F(ClientShutdownTest, ExitWaitsForARunnerBusyInItsCallback) {
    EXPECT_EXIT_JOURNAL((ExitScript{
        .body =
            [this](MessageBusClient& client) {
                bus.AddSubscriberAs(21);
                const auto returnWhenStopped = [this](const std::string&, long) {
                    bus.AwaitNote("unregister 21");
                    bus.Note("callback returns");
                    return ResultCode::Ok;
                };
                client.Run(21, std::make_shared<ProbeSubscriber>("runner", returnWhenStopped));
                bus.Deliver(21, "t", 1);
                bus.AwaitNote("runner got t 1");
            },
        .journal = {"runner got t 1", "exit", "unregister 21", "callback returns",
                    "runner released"},
    }));
}

// A runner that stopped itself from its callback has left the registry, so
// the exit does not unregister it again, but still waits for it: here it is
// still inside that callback when the exit starts.
TEST_F(ClientShutdownTest, ExitWaitsForARunnerThatStoppedItself) {
    EXPECT_EXIT_JOURNAL((ExitScript{
        .body =
            [this](MessageBusClient& client) {
                bus.AddSubscriberAs(21);
                const auto stopThenLinger = [this, self = &client](const std::string&, long) {
                    const ResultCode stopped = self->UnregisterSubscriber(21);
                    bus.Note("stopped itself " + std::to_string(ToInt(stopped)));
                    bus.AwaitNote("exit");
                    bus.Note("callback returns");
                    return ResultCode::Ok;
                };
                client.Run(21, std::make_shared<ProbeSubscriber>("runner", stopThenLinger));
                bus.Deliver(21, "t", 1);
                bus.AwaitNote("stopped itself 0");
            },
        .journal = {"runner got t 1", "unregister 21", "stopped itself 0", "exit",
                    "callback returns", "runner released"},
    }));
}

// A thread that cannot start: Run logs the standard library's text and
// returns 10, leaving the registry and the client's last-error text as they
// were; the exit stops only the runner that did start.
TEST_F(ClientShutdownTest, RunWhoseThreadCannotStartLeavesNoRunnerBehind) {
    const std::string failure = testing_support::ThreadStartFailureText();
    ASSERT_FALSE(failure.empty());
    EXPECT_EXIT_JOURNAL((ExitScript{
        .body =
            [this](MessageBusClient& client) {
                bus.AddSubscriberAs(21);
                bus.AddSubscriberAs(33);
                client.Run(21, std::make_shared<ProbeSubscriber>("runner"));
                testing_support::FailThreadStarts(true);
                const ResultCode result =
                    client.Run(33, std::make_shared<ProbeSubscriber>("never"));
                testing_support::FailThreadStarts(false);
                bus.Note("Run returned " + std::to_string(ToInt(result)) + ", last error '" +
                         client.LastError() + "'");
            },
        .journal = {"error Run: [MessageBusClient]: " + failure, "never released",
                    "Run returned 10, last error ''", "exit", "unregister 21", "runner released"},
    }));
}

TEST_F(ClientShutdownTest, ClientThatNeverConnectedCallsNothingAtExit) {
    EXPECT_EXIT_JOURNAL((ExitScript{.connect = false, .journal = {"exit"}}));
}

// The service call of UnregisterSubscriber fails, but the runner (stopped by
// the service all the same) is joined and removed: nothing is left to
// unregister at exit.
TEST_F(ClientShutdownTest, RunnerWhoseUnregistrationFailedIsNotStoppedAgainAtExit) {
    EXPECT_EXIT_JOURNAL((ExitScript{
        .body =
            [this](MessageBusClient& client) {
                bus.AddSubscriberAs(21);
                client.Run(21, std::make_shared<ProbeSubscriber>("runner"));
                bus.Intercept(wire::CtlMethod::UnregisterSubscriber,
                              [this](const fake::Exchange& exchange, void* response) {
                                  bus.Handle(exchange, response);
                                  return fake::FailTransport(-42)(exchange, response);
                              });
                const ResultCode result = client.UnregisterSubscriber(21);
                bus.Note("UnregisterSubscriber returned " + std::to_string(ToInt(result)));
            },
        .journal = {"unregister 21", "runner released", "UnregisterSubscriber returned 6", "exit"},
    }));
}

// The unregistration of the first runner throws: it is logged and that runner
// is left running, not joined (it might never end) and not allowed to end
// the process; the second is stopped as usual. The runner left running still
// uses the client after the owner let go, so the client stays in memory: a
// delivery then wakes it, and it goes back to waiting through the client.
TEST_F(ClientShutdownTest, UnregistrationThatThrowsAtExitIsLoggedAndSkipped) {
    EXPECT_EXIT_JOURNAL((ExitScript{
        .body =
            [this](MessageBusClient& client) {
                bus.AddSubscriberAs(21);
                bus.AddSubscriberAs(12);
                client.Run(21, std::make_shared<ProbeSubscriber>("runner 21"));
                client.Run(12, std::make_shared<ProbeSubscriber>("runner 12"));
                bus.AwaitWaiting(21, 1);
                bus.Intercept(
                    wire::CtlMethod::UnregisterSubscriber,
                    [this](const fake::Exchange& exchange, void* response) -> std::int32_t {
                        if (exchange.Int64At(24) == 21) throw std::runtime_error("no way out");
                        return bus.Handle(exchange, response);
                    });
            },
        .afterOwnerReleased =
            [this] {
                bus.Deliver(21, "t", 1);
                bus.AwaitNote("runner 21 got t 1");
                bus.AwaitWaiting(21, 1);
            },
        .journal = {"exit", "error ~MessageBusClient: [MessageBusClient]: no way out",
                    "unregister 12", "runner 12 released", "runner 21 got t 1"},
    }));
}

// The application's subscriber holds a share of the client and outlives the
// process-wide owner; the runner then releases the last share, either in its
// callback or when it ends. The client is destroyed on the runner's thread,
// which cannot join itself: it is logged and skipped, and the runner touches
// the client no more.
TEST_F(ClientShutdownTest, LastShareReleasedInARunnersCallback) {
    auto keep = std::make_shared<std::shared_ptr<IProvider>>();
    EXPECT_EXIT_JOURNAL((ExitScript{
        .body =
            [this, keep](MessageBusClient& client) {
                bus.AddSubscriberAs(21);
                client.CreateBus(*keep);
                const auto releaseClient = [keep](const std::string&, long) {
                    keep->reset();
                    return ResultCode::Ok;
                };
                client.Run(21, std::make_shared<ProbeSubscriber>("runner", releaseClient));
            },
        .afterOwnerReleased =
            [this] {
                bus.Note("owner released");
                bus.Deliver(21, "t", 1);
                bus.AwaitNote("runner released");
            },
        .journal = {"exit", "owner released", "runner got t 1", "unregister 21",
                    "error ~MessageBusClient: [MessageBusClient]: runner of subscriber id (21) "
                    "destroys the client and is not joined",
                    "runner released"},
    }));
}

TEST_F(ClientShutdownTest, LastShareReleasedAsARunnerEnds) {
    struct Holder : ISubscriber {
        ResultCode OnMessage(const std::string&, long) override { return ResultCode::Ok; }
        ~Holder() override {
            fake::ScriptedBus::Get().Note("subscriber released");
            keep.reset();
            fake::ScriptedBus::Get().Note("client released");
        }
        std::shared_ptr<IProvider> keep;
    };
    EXPECT_EXIT_JOURNAL((ExitScript{
        .body =
            [this](MessageBusClient& client) {
                bus.AddSubscriberAs(21);
                auto holder = std::make_shared<Holder>();
                client.CreateBus(holder->keep);
                client.Run(21, holder);
            },
        .afterOwnerReleased =
            [this] {
                bus.Note("owner released");
                bus.Unregister(21);  // ends the runner's wait from outside
                bus.AwaitNote("client released");
            },
        .journal = {"exit", "owner released", "subscriber released", "unregister 21",
                    "error ~MessageBusClient: [MessageBusClient]: runner of subscriber id (21) "
                    "destroys the client and is not joined",
                    "client released"},
    }));
}

}  // namespace
}  // namespace message_bus

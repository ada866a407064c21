// Dynamic connection through the name server, against the scripted platform:
// one interface found and connected by CreateDynamicProxy, with its retries
// and pauses, and the connector binding all three interfaces that way.
// The pause seam is replaced so that no test sleeps; it records instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "log_capture.h"
#include "messagebus/detail/rux_client_connector.h"
#include "messagebus/message_bus.h"
#include "rux_dynamic_proxy.h"

namespace message_bus {
namespace {

using rux::logger::LogLevel;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Not;

// One pause asked for, and how many log records existed at that moment.
struct Pause {
    // The length the code asked to pause; nothing actually sleeps.
    std::chrono::nanoseconds length;
    // Lets a test check that a log record was written after the pause.
    std::size_t recordsBefore;
};

// The pause seam is given a free function, so the recorded pauses live in globals. SetUp clears
// them for each test.
std::vector<Pause> pauses;
// Set only between SetUp and TearDown; RecordPause dereferences it, so a pause outside a fixture
// test would crash.
const testing_support::LogCapture* activeLogs = nullptr;

void RecordPause(std::chrono::nanoseconds length) {
    pauses.push_back({length, activeLogs->Records().size()});
}

// How the scripted bus service is offered: server "busd", one service per
// interface, each accepted with its own handle and runtime interface id. The
// control id has bits above the low 16, which the connector must drop.
struct Offer {
    const char* interfaceName;
    const char* service;
    Handle handle;
    std::uint32_t riid;
};
// Handles 11, 12 and 13 are distinct so that routing by handle is visible. The control id 0x10007
// must reach the proxy as 7.
constexpr std::array<Offer, 3> kOffers{{
    {"vx.MessageBusCtl", "ctl", 11, 0x10007},
    {"vx.MessageBusProvider", "provider", 12, 8},
    {"vx.MessageBusSubs", "subs", 13, 9},
}};

// Enumeration looks offers up by interface name and connect looks them up by service name; both
// are matched here.
const Offer* FindOffer(const std::string& interfaceOrService) {
    for (const Offer& offer : kOffers) {
        if (interfaceOrService == offer.interfaceName || interfaceOrService == offer.service) {
            return &offer;
        }
    }
    return nullptr;
}

std::vector<std::int64_t> PauseLengthsInMs() {
    std::vector<std::int64_t> lengths;
    for (const Pause& pause : pauses) {
        lengths.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(pause.length).count());
    }
    return lengths;
}

class DynamicConnectionTest : public ::testing::Test {
protected:
    // SetUp replaces the retry pause with the recorder, and TearDown puts SleepFor back so that
    // tests outside this fixture pause for real.
    void SetUp() override {
        platform.Reset();
        pauses.clear();
        activeLogs = &logs;
        detail::retryPause = &RecordPause;
    }

    void TearDown() override {
        detail::retryPause = &detail::SleepFor;
        activeLogs = nullptr;
    }

    // Lists every interface except `unlisted` and accepts every connection.
    void OfferService(std::set<std::string> unlisted = {}) {
        // Returns -2 for an interface that is unknown or listed in `unlisted`. Otherwise it names
        // server "busd" and the offer's service.
        platform.enumServices = [unlisted](const std::string& interfaceName, std::uint32_t, int,
                                           std::string& server, std::string& service) {
            const Offer* offer = FindOffer(interfaceName);
            if (offer == nullptr || unlisted.contains(interfaceName)) return -2;
            server = "busd";
            service = offer->service;
            return 0;
        };
        // Accepts any known service, writing its handle and id into the outputs.
        platform.connect = [](const std::string&, const std::string& service, int, Handle& handle,
                              std::uint32_t& riid) {
            const Offer* offer = FindOffer(service);
            if (offer == nullptr) return -2;
            handle = offer->handle;
            riid = offer->riid;
            return 0;
        };
    }

    std::vector<fake::PlatformCall> CallsOf(const std::string& function) const {
        std::vector<fake::PlatformCall> found;
        for (auto& call : platform.Calls()) {
            if (call.function == function) found.push_back(call);
        }
        return found;
    }

    fake::Platform& platform = fake::Platform::Get();
    testing_support::LogCapture logs;
    RuxClientConnector connector;
};

// ---------------------------------------------------------------------------
// One interface

TEST_F(DynamicConnectionTest, AcceptedOnFirstAttemptConnectsWithoutPausing) {
    OfferService();
    const std::optional<DynamicProxy> proxy = CreateDynamicProxy("vx.MessageBusProvider", 0);

    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->riid, 8u);
    EXPECT_EQ(proxy->transport.handle, 12u);
    EXPECT_NE(proxy->transport.ops, nullptr);
    EXPECT_THAT(pauses, IsEmpty());

    const auto calls = platform.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "NsCreate");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"null", "4294967295"}));
    EXPECT_EQ(calls[1].function, "NsEnumServices");
    EXPECT_EQ(calls[1].args,
              (std::vector<std::string>{"ns", "vx.MessageBusProvider", "0", "1024", "1024"}));
    EXPECT_EQ(calls[2].function, "KnCmConnect");
    EXPECT_EQ(calls[2].args,
              (std::vector<std::string>{"busd", "provider", "5000", "4294967295", "0"}));
    EXPECT_EQ(calls[3].function, "NkRuxTransport_Init");
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"12", "null", "0"}));

    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message,
              "Create dymanic proxy with interface vx.MessageBusProvider and index 0");
    EXPECT_EQ(records[1].message, "KnCmConnect accepted server = busd, service = provider");
    for (const auto& record : records) {
        EXPECT_EQ(record.level, LogLevel::Info);
        EXPECT_EQ(record.function, "CreateDynamicProxy");
        EXPECT_THAT(record.file, EndsWith("messagebus/include/rux_dynamic_proxy.h"));
    }
}

TEST_F(DynamicConnectionTest, ListedOnThirdEnumerationPausesTwiceAndLogsNoFailure) {
    OfferService();
    // Keeps the full script so the third attempt can fall through to it.
    auto listAll = platform.enumServices;
    platform.enumServices = [listAll](const std::string& interfaceName, std::uint32_t index,
                                      int attempt, std::string& server, std::string& service) {
        return attempt < 3 ? -2 : listAll(interfaceName, index, attempt, server, service);
    };

    EXPECT_TRUE(CreateDynamicProxy("vx.MessageBusCtl", 0).has_value());
    // Each failed enumeration is followed by one 5000 ms pause, so two failures give two pauses.
    EXPECT_THAT(PauseLengthsInMs(), ElementsAre(5000, 5000));
    EXPECT_EQ(CallsOf("NsEnumServices").size(), 3u);
    EXPECT_EQ(CallsOf("KnCmConnect").size(), 1u);
    EXPECT_THAT(logs.Messages(),
                ElementsAre("Create dymanic proxy with interface vx.MessageBusCtl and index 0",
                            "KnCmConnect accepted server = busd, service = ctl"));
}

TEST_F(DynamicConnectionTest, ConnectionRetriesKeepHandleAndIdFromEarlierAttempts) {
    OfferService();
    platform.connect = [](const std::string&, const std::string&, int attempt, Handle& handle,
                          std::uint32_t& riid) {
        if (attempt == 1) riid = 5;  // written although refused: not reset for the next try
        if (attempt < 3) return -11;
        handle = 30;
        return 0;
    };

    const std::optional<DynamicProxy> proxy = CreateDynamicProxy("vx.MessageBusSubs", 0);
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->riid, 5u);
    EXPECT_EQ(proxy->transport.handle, 30u);
    EXPECT_THAT(PauseLengthsInMs(), ElementsAre(5000, 5000));

    const auto connects = CallsOf("KnCmConnect");
    ASSERT_EQ(connects.size(), 3u);
    // The first connect receives id 0. The second receives the 5 written by the refused first
    // attempt.
    EXPECT_EQ(connects[0].args[4], "0");
    EXPECT_EQ(connects[1].args[3], "4294967295");
    EXPECT_EQ(connects[1].args[4], "5");
}

// ---------------------------------------------------------------------------
// Every way of failing: the connector answers NotFound after the first
// interface, binds nothing, and the failure is the last record, at level 3,
// written after the last pause.

struct FailureCase {
    // Describes one way the dynamic set-up can fail and what the test expects from it.
    const char* name;
    // Overrides parts of OfferService's script to produce that failure.
    std::function<void(fake::Platform&)> script;  // run after the service is offered
    std::vector<std::string> messages;            // every record, in order
    // The remaining counts are the pauses requested and the enumeration and connect calls
    // expected.
    std::size_t pauses;
    std::size_t enumerations;
    std::size_t connections;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

// The first record every failure case expects, since the ctl interface is always created first.
const std::string kCreateCtl = "Create dymanic proxy with interface vx.MessageBusCtl and index 0";

// Ten attempts of a retried step give ten pauses, one after each attempt, the last included. A
// name server failure is not retried. A connect that returns 0 without writing a handle fails at
// once, with no retry.
const FailureCase kFailures[] = {
    {.name = "NameServerUnavailable",
     .script = [](fake::Platform& p) { p.nsCreateResult = -1; },
     .messages = {kCreateCtl, "Cannot create NS"},
     .pauses = 0,
     .enumerations = 0,
     .connections = 0},
    {.name = "NeverListed",
     .script =
         [](fake::Platform& p) {
             p.enumServices = [](const std::string&, std::uint32_t, int, std::string&,
                                 std::string&) { return -2; };
         },
     .messages = {kCreateCtl,
                  "Cannot enum services by interface vx.MessageBusCtl and service index 0"},
     .pauses = 10,
     .enumerations = 10,
     .connections = 0},
    {.name = "NeverAccepted",
     .script =
         [](fake::Platform& p) {
             // Each attempt fails differently: the record carries the tenth result.
             p.connect = [](const std::string&, const std::string&, int attempt, Handle&,
                            std::uint32_t&) { return -100 - attempt; };
         },
     .messages = {kCreateCtl,
                  "Cannot connect to service ctl, server busd, interface vx.MessageBusCtl with "
                  "result -110"},
     .pauses = 10,
     .enumerations = 1,
     .connections = 10},
    {.name = "AcceptedWithoutHandle",
     .script =
         [](fake::Platform& p) {
             p.connect = [](const std::string&, const std::string&, int, Handle&,
                            std::uint32_t& riid) {
                 riid = 1;
                 return 0;
             };
         },
     .messages = {kCreateCtl, "KnCmConnect accepted server = busd, service = ctl",
                  "Handle is invalid during connect to service ctl"},
     .pauses = 0,
     .enumerations = 1,
     .connections = 1},
};

class DynamicFailureTest : public DynamicConnectionTest,
                           public ::testing::WithParamInterface<FailureCase> {};

// The set-up stops at the first interface, ctl, so no record mentions the other two. The last
// record is a Warning written after the last pause. No transport is initialised, every proxy stays
// unset and the failure text stays empty.
TEST_P(DynamicFailureTest, ConnectorReportsNotFoundAndBindsNothing) {
    const FailureCase& failure = GetParam();
    OfferService();
    failure.script(platform);

    EXPECT_EQ(connector.InitConnection("bus", ConnectionType::Dynamic), ResultCode::NotFound);

    EXPECT_THAT(logs.Messages(), ::testing::ElementsAreArray(failure.messages));
    const auto records = logs.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, LogLevel::Warning);
    EXPECT_EQ(records.back().function, "CreateDynamicProxy");
    EXPECT_THAT(records.back().file, EndsWith("messagebus/include/rux_dynamic_proxy.h"));

    ASSERT_EQ(pauses.size(), failure.pauses);
    EXPECT_THAT(PauseLengthsInMs(), Each(5000));
    if (!pauses.empty()) {
        // recordsBefore equal to records.size() - 1 means only the final warning came after the
        // last pause.
        EXPECT_EQ(pauses.back().recordsBefore, records.size() - 1);
    }

    EXPECT_EQ(CallsOf("NsEnumServices").size(), failure.enumerations);
    EXPECT_EQ(CallsOf("KnCmConnect").size(), failure.connections);
    EXPECT_THAT(platform.CallNames(), Not(Contains("NkRuxTransport_Init")));
    for (const InterfaceProxy* proxy :
         {&connector.CtlProxy(), &connector.ProviderProxy(), &connector.SubsProxy()}) {
        EXPECT_EQ(proxy->ops, nullptr);
        EXPECT_EQ(proxy->transport, nullptr);
    }
    EXPECT_EQ(connector.StaticHandle(), RUX_INVALID_HANDLE);
    EXPECT_EQ(connector.LastError(), "");
}

// Each generated test is named after its row, for example
// EveryFailure/DynamicFailureTest.ConnectorReportsNotFoundAndBindsNothing/NeverListed.
INSTANTIATE_TEST_SUITE_P(EveryFailure, DynamicFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& row) {
                             return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------
// The connector

TEST_F(DynamicConnectionTest, DynamicConnectionBindsEachProxyToItsOwnHandleAndKeepsNoStaticHandle) {
    // Dynamic binding creates a name server once per interface and enumerates ctl, provider and
    // subs at index 0, in that order. It never touches the service locator and leaves the static
    // handle invalid.
    OfferService();
    ASSERT_EQ(connector.InitConnection("bus", ConnectionType::Dynamic), ResultCode::Ok);

    EXPECT_EQ(connector.StaticHandle(), RUX_INVALID_HANDLE);
    EXPECT_THAT(platform.CallNames(), Not(Contains("ServiceLocatorConnect")));
    EXPECT_EQ(CallsOf("NsCreate").size(), 3u);
    using Lookup = std::pair<std::string, std::string>;  // interface name, index
    std::vector<Lookup> lookups;
    for (const auto& call : CallsOf("NsEnumServices"))
        lookups.emplace_back(call.args[1], call.args[2]);
    EXPECT_THAT(lookups,
                ElementsAre(Lookup{"vx.MessageBusCtl", "0"}, Lookup{"vx.MessageBusProvider", "0"},
                            Lookup{"vx.MessageBusSubs", "0"}));
    EXPECT_EQ(connector.LastError(), "");

    EXPECT_EQ(connector.CtlProxy().riid, 7);  // low 16 bits of 0x10007
    EXPECT_EQ(connector.ProviderProxy().riid, 8);
    EXPECT_EQ(connector.SubsProxy().riid, 9);
    for (const InterfaceProxy* proxy :
         {&connector.CtlProxy(), &connector.ProviderProxy(), &connector.SubsProxy()}) {
        EXPECT_NE(proxy->ops, nullptr);
    }

    // Each interface's requests travel over its own handle with its own id.
    long id = 0;
    std::string topic;
    EXPECT_EQ(connector.RegisterPublisher("t", id), ResultCode::Ok);
    EXPECT_EQ(connector.Push(1, 2), ResultCode::Ok);
    // Only Wait needs a written reply; the other calls accept the offered buffer as it is.
    platform.responder = fake::ReplyWait("t", 3);
    EXPECT_EQ(connector.Wait(1, topic, id), ResultCode::Ok);
    using Route = std::pair<Handle, std::uint16_t>;
    std::vector<Route> routes;
    for (const auto& exchange : platform.Exchanges())
        routes.emplace_back(exchange.handle, exchange.Riid());
    // RegisterPublisher travels on ctl (handle 11, id 7), Push on provider (12, 8) and Wait on
    // subs (13, 9).
    EXPECT_THAT(routes, ElementsAre(Route{11, 7}, Route{12, 8}, Route{13, 9}));
}

// Ctl and provider are rebound to their dynamic handles and ids, but subs keeps static id 3 on
// handle 42, and the static handle survives. The ten pauses come from the subs enumeration
// retries.
TEST_F(DynamicConnectionTest, UnlistedSubscriptionLeavesItsEarlierBindingAndTheStaticHandle) {
    // A static set-up first, so that "unchanged" is visible in every field.
    platform.connections["bus"] = 42;
    platform.riids = {{"vx.MessageBusComponent.ctl", 1},
                      {"vx.MessageBusComponent.provider", 2},
                      {"vx.MessageBusComponent.subs", 3}};
    ASSERT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::Ok);

    // A dynamic request still runs, although a static handle exists.
    OfferService({"vx.MessageBusSubs"});
    EXPECT_EQ(connector.InitConnection("bus", ConnectionType::Dynamic), ResultCode::NotFound);

    EXPECT_EQ(connector.CtlProxy().riid, 7);
    EXPECT_EQ(connector.CtlProxy().transport->handle, 11u);
    EXPECT_EQ(connector.ProviderProxy().riid, 8);
    EXPECT_EQ(connector.ProviderProxy().transport->handle, 12u);
    EXPECT_EQ(connector.SubsProxy().riid, 3);
    EXPECT_EQ(connector.SubsProxy().transport->handle, 42u);
    EXPECT_EQ(connector.StaticHandle(), 42u);
    EXPECT_EQ(pauses.size(), 10u);
    EXPECT_EQ(logs.Messages().back(),
              "Cannot enum services by interface vx.MessageBusSubs and service index 0");
}

// The free entry point connects dynamically, ignores the name "unused" and fills the factory.
// Every record it logs is at Info, so no warning appeared.
TEST_F(DynamicConnectionTest, EntryPointConnectsDynamicallyWithoutUsingTheConnectionName) {
    OfferService();
    std::shared_ptr<IProviderFactory> factory;
    EXPECT_EQ(InitConnection("unused", factory, ConnectionType::Dynamic), ResultCode::Ok);
    EXPECT_NE(factory, nullptr);
    EXPECT_THAT(platform.CallNames(), Not(Contains("ServiceLocatorConnect")));
    for (const auto& record : logs.Records()) EXPECT_EQ(record.level, LogLevel::Info);
}

}  // namespace
}  // namespace message_bus

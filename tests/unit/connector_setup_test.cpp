// Static set-up of the connector and its refusal of unsupported types,
// against the scripted platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "log_capture.h"
#include "messagebus/detail/rux_client_connector.h"

namespace message_bus {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using rux::logger::LogLevel;

// The handle the fake service locator returns for "bus". The transport init call is expected to
// carry it as "42".
constexpr Handle kHandle = 42;

class ConnectorSetupTest : public ::testing::Test {
protected:
    // The platform is a process-wide singleton, so each test starts from a clean script and an
    // empty call list.
    void SetUp() override { platform.Reset(); }

    // Offers connection "bus" and the three interface ids 7, 8 and 9.
    void OfferAllEndpoints() {
        platform.connections["bus"] = kHandle;
        platform.riids = {{"vx.MessageBusComponent.ctl", 7},
                          {"vx.MessageBusComponent.provider", 8},
                          {"vx.MessageBusComponent.subs", 9}};
    }

    fake::Platform& platform = fake::Platform::Get();
    // Captures log records for the life of the fixture; tests check its contents to see what the
    // connector logged.
    testing_support::LogCapture logs;
    RuxClientConnector connector;
};

// A static set-up makes one locator connect, three transport inits, one for each proxy, all on
// handle 42, and then the three id lookups in ctl, provider, subs order. No log record is written.
TEST_F(ConnectorSetupTest, StaticConnectionBindsEachProxyToItsOwnTransport) {
    OfferAllEndpoints();
    ASSERT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::Ok);

    EXPECT_EQ(connector.StaticHandle(), kHandle);
    EXPECT_EQ(connector.CtlProxy().riid, 7);
    EXPECT_EQ(connector.ProviderProxy().riid, 8);
    EXPECT_EQ(connector.SubsProxy().riid, 9);
    for (const InterfaceProxy* proxy :
         {&connector.CtlProxy(), &connector.ProviderProxy(), &connector.SubsProxy()}) {
        ASSERT_NE(proxy->ops, nullptr);
        ASSERT_NE(proxy->transport, nullptr);
        EXPECT_EQ(proxy->transport->handle, kHandle);
    }
    // Each proxy must own a separate transport object even though all share one handle.
    EXPECT_NE(connector.CtlProxy().transport, connector.ProviderProxy().transport);
    EXPECT_NE(connector.ProviderProxy().transport, connector.SubsProxy().transport);
    EXPECT_THAT(platform.CallNames(),
                ElementsAre("ServiceLocatorConnect", "NkRuxTransport_Init", "NkRuxTransport_Init",
                            "NkRuxTransport_Init", "ServiceLocatorGetRiid", "ServiceLocatorGetRiid",
                            "ServiceLocatorGetRiid"));
    EXPECT_EQ(platform.Calls()[1].args, (std::vector<std::string>{"42", "null", "0"}));
    EXPECT_THAT(logs.Records(), IsEmpty());
}

// An unknown name gives IpcError and logs one Error record, but leaves the handle invalid and the
// failure text empty. Nothing is remembered, so the next call with an offered name succeeds.
TEST_F(ConnectorSetupTest, UnknownConnectionNameIsAnIpcErrorAndIsAskedAgainNextTime) {
    EXPECT_EQ(connector.InitConnection("nowhere", ConnectionType::Static), ResultCode::IpcError);
    EXPECT_EQ(connector.StaticHandle(), RUX_INVALID_HANDLE);
    EXPECT_EQ(connector.LastError(), "");

    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_EQ(records[0].message, "Cannot get static handle for nowhere.");
    EXPECT_EQ(records[0].function, "InitConnection");
    EXPECT_THAT(records[0].file, ::testing::EndsWith("messagebus/src/rux_client_connector.cpp"));

    OfferAllEndpoints();
    EXPECT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::Ok);
}

// The lookups run in order and stop at the first missing id. The ctl proxy is bound, provider and
// subs are not, and the handle is kept. The failure is reported only through LastError, not the
// log.
TEST_F(ConnectorSetupTest, MissingProviderInterfaceStopsTheLookupsWithNotFound) {
    OfferAllEndpoints();
    platform.riids.erase("vx.MessageBusComponent.provider");

    EXPECT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::NotFound);
    EXPECT_EQ(connector.LastError(),
              "Unable to get Runtime Interface ID - check interface: "
              "vx.MessageBusComponent.provider");
    EXPECT_NE(connector.CtlProxy().ops, nullptr);
    EXPECT_EQ(connector.ProviderProxy().ops, nullptr);
    EXPECT_EQ(connector.SubsProxy().ops, nullptr);
    EXPECT_EQ(connector.StaticHandle(), kHandle);
    EXPECT_EQ(platform.CallNames().back(), "ServiceLocatorGetRiid");
    EXPECT_EQ(platform.Calls().back().args[1], "vx.MessageBusComponent.provider");
    EXPECT_THAT(logs.Records(), IsEmpty());
}

TEST_F(ConnectorSetupTest, HandleWithUnsetProxiesRepeatsTheLookupsInsteadOfReportingOk) {
    OfferAllEndpoints();
    platform.riids.erase("vx.MessageBusComponent.subs");
    ASSERT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::NotFound);

    // Still missing: still NotFound, over the same handle (no new connect).
    platform.Reset();
    EXPECT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::NotFound);
    // The repeated call starts at the transport inits, not at a locator connect, because the
    // handle is already held.
    EXPECT_EQ(platform.CallNames().front(), "NkRuxTransport_Init");

    // Now offered: the same handle completes the binding and clears the text.
    OfferAllEndpoints();
    EXPECT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::Ok);
    EXPECT_EQ(connector.LastError(), "");
    EXPECT_EQ(connector.SubsProxy().riid, 9);
}

// Once fully bound, any name and type Static return Ok with no platform call at all.
TEST_F(ConnectorSetupTest, BoundStaticConnectionAnswersOkWithoutAskingAgain) {
    OfferAllEndpoints();
    ASSERT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::Ok);
    platform.Reset();
    EXPECT_EQ(connector.InitConnection("other", ConnectionType::Static), ResultCode::Ok);
    EXPECT_THAT(platform.Calls(), IsEmpty());
}

// Zero is a usable id, not a "not found" marker.
TEST_F(ConnectorSetupTest, RuntimeInterfaceIdZeroIsValid) {
    OfferAllEndpoints();
    platform.riids["vx.MessageBusComponent.ctl"] = 0;
    EXPECT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::Ok);
    EXPECT_EQ(connector.CtlProxy().riid, 0);
}

TEST_F(ConnectorSetupTest, SuccessfulStaticSetUpEmptiesAnEarlierFailureText) {
    OfferAllEndpoints();
    platform.riids.erase("vx.MessageBusComponent.ctl");
    ASSERT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::NotFound);
    ASSERT_NE(connector.LastError(), "");
    OfferAllEndpoints();
    ASSERT_EQ(connector.InitConnection("bus", ConnectionType::Static), ResultCode::Ok);
    EXPECT_EQ(connector.LastError(), "");
}

// Each value outside the supported types, including negatives, is refused with InvalidArgument and
// logged at Error with the number in decimal. No platform call is made and the handle stays
// invalid.
TEST_F(ConnectorSetupTest, UnsupportedTypesAreRefusedAndLoggedAsDecimalNumbers) {
    for (const int type : {2, 3, -1, 1000}) {
        platform.Reset();
        testing_support::LogCapture capture;
        EXPECT_EQ(connector.InitConnection("bus", static_cast<ConnectionType>(type)),
                  ResultCode::InvalidArgument);
        EXPECT_THAT(capture.Messages(),
                    ElementsAre("Unsupported connection type: " + std::to_string(type)));
        EXPECT_EQ(capture.Records()[0].level, LogLevel::Error);
        EXPECT_THAT(platform.Calls(), IsEmpty());
    }
    EXPECT_EQ(connector.StaticHandle(), RUX_INVALID_HANDLE);
}

TEST_F(ConnectorSetupTest, DisabledLevelProducesNoRecord) {
    // A capture at Critical drops the Error record the unknown name would otherwise produce.
    testing_support::LogCapture quiet(LogLevel::Critical);
    EXPECT_EQ(connector.InitConnection("nowhere", ConnectionType::Static), ResultCode::IpcError);
    EXPECT_THAT(quiet.Records(), IsEmpty());
}

}  // namespace
}  // namespace message_bus

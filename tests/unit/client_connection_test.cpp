// Connecting the process-wide client: the entry point, the fallback from a
// static to a dynamic connection, the factory views and the singleton.
// The client lives for the whole process, so each test runs in its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_platform.h"
#include "log_capture.h"
#include "messagebus/message_bus.h"
#include "rux_dynamic_proxy.h"

namespace message_bus {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using rux::logger::LogLevel;

// Text the client logs when a connection attempt fails; the tests expect nothing after "Error: ",
// so the connector's last error is empty in these failures, and the text has to match exactly,
// "nowhere" as the connection ID included.
constexpr char kFailedStatic[] =
    "[MessageBusClient]: Unable to open connection for the message bus service.ConnectionID is "
    "nowhere. Error: ";

// Each test resets the process-wide fake platform, so offers, call records and results never carry
// over from one test into the next.
class ClientConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform.Reset();
        // Any pause the library takes through this hook returns at once, so no test waits in real
        // time.
        detail::retryPause = [](std::chrono::nanoseconds) {};
    }

    // Makes a static connection to "bus" succeed: the connection ID maps to handle 3, and each of
    // the three interface names gets a runtime interface ID; erasing one of them makes the
    // connection fail.
    void OfferStaticService() {
        platform.connections["bus"] = 3;
        platform.riids = {{"vx.MessageBusComponent.ctl", 1},
                          {"vx.MessageBusComponent.provider", 2},
                          {"vx.MessageBusComponent.subs", 3}};
    }

    // Makes the dynamic path succeed: service enumeration names server busd and echoes the
    // interface name as the service, and connecting yields handle 11 and runtime interface ID 4;
    // both callbacks return 0 for success.
    void OfferDynamicService() {
        platform.enumServices = [](const std::string& interfaceName, std::uint32_t, int,
                                   std::string& server, std::string& service) {
            server = "busd";
            service = interfaceName;
            return 0;
        };
        platform.connect = [](const std::string&, const std::string&, int, Handle& handle,
                              std::uint32_t& riid) {
            handle = 11;
            riid = 4;
            return 0;
        };
    }

    // fake::Platform::Get hands out one shared object, hence the Reset in SetUp.
    fake::Platform& platform = fake::Platform::Get();
    testing_support::LogCapture logs;
};

TEST_F(ClientConnectionTest, StaticConnectionHandsOutTheProcessWideClient) {
    OfferStaticService();
    std::shared_ptr<IProviderFactory> factory;
    ASSERT_EQ(InitConnection("bus", factory, ConnectionType::Static), ResultCode::Ok);
    ASSERT_NE(factory, nullptr);
    // The factory is the singleton seen through its IProviderFactory base, so the client pointer
    // is cast to that base before the addresses are compared.
    EXPECT_EQ(factory.get(), static_cast<IProviderFactory*>(MessageBusClient::Instance().get()));
    EXPECT_THAT(logs.Records(), IsEmpty());
}

TEST_F(ClientConnectionTest, StaticThenDynamicWithAWorkingStaticConnectionMakesOneAttempt) {
    OfferStaticService();
    std::shared_ptr<IProviderFactory> factory;
    EXPECT_EQ(InitConnection("bus", factory, ConnectionType::StaticThenDynamic), ResultCode::Ok);
    EXPECT_THAT(logs.Records(), IsEmpty());
    // No NsCreate call means the dynamic path was never entered once the static connection had
    // succeeded.
    EXPECT_THAT(platform.CallNames(), ::testing::Not(::testing::Contains("NsCreate")));
}

TEST_F(ClientConnectionTest, StaticThenDynamicFallsBackAfterLoggingTheStaticFailure) {
    // Only the dynamic service is offered and "nowhere" has no static connection entry, so the
    // static attempt fails first.
    OfferDynamicService();
    std::shared_ptr<IProviderFactory> factory;
    EXPECT_EQ(InitConnection("nowhere", factory, ConnectionType::StaticThenDynamic),
              ResultCode::Ok);
    EXPECT_NE(factory, nullptr);

    // Info records, such as the one naming the dynamic proxy, are dropped so that just the three
    // failure records are compared, in order.
    std::vector<std::pair<LogLevel, std::string>> failures;
    for (const auto& record : logs.Records()) {
        if (record.level != LogLevel::Info) failures.emplace_back(record.level, record.message);
    }
    EXPECT_THAT(
        failures,
        ElementsAre(
            std::pair{LogLevel::Error, std::string("Cannot get static handle for nowhere.")},
            std::pair{LogLevel::Error, std::string(kFailedStatic)},
            std::pair{LogLevel::Debug,
                      std::string("Unable to init static connection to "
                                  "messagebus(rc=[10]), switching to dynamic IPC")}));
    // The second and third records must carry the function and file that logged them: the static
    // failure from InitConnectionImpl, the switch to dynamic from InitConnection.
    const auto records = logs.Records();
    EXPECT_EQ(records[1].function, "InitConnectionImpl");
    EXPECT_EQ(records[2].function, "InitConnection");
    EXPECT_THAT(records[2].file, ::testing::EndsWith("messagebus/src/messagebus_client.cpp"));
}

TEST_F(ClientConnectionTest, StaticThenDynamicReturnsTheDynamicFailure) {
    // A failing NsCreate makes the dynamic attempt fail after the static one, so the connection
    // text is logged once per attempt and factory stays null.
    platform.nsCreateResult = -1;
    std::shared_ptr<IProviderFactory> factory;
    EXPECT_EQ(InitConnection("nowhere", factory, ConnectionType::StaticThenDynamic),
              ResultCode::GeneralError);
    EXPECT_EQ(factory, nullptr);
    EXPECT_THAT(logs.Messages(),
                ElementsAre("Cannot get static handle for nowhere.", kFailedStatic,
                            "Unable to init static connection to messagebus(rc=[10]), switching to "
                            "dynamic IPC",
                            "Create dymanic proxy with interface vx.MessageBusCtl and index 0",
                            "Cannot create NS", kFailedStatic));
}

TEST_F(ClientConnectionTest, UnsupportedTypeIsLoggedByTheConnectorAndReportedAsGeneralError) {
    std::shared_ptr<IProviderFactory> factory;
    // 3 is not a named ConnectionType enumerator; the connector logs it and the client then logs
    // its own failure text with the ID "bus".
    EXPECT_EQ(InitConnection("bus", factory, static_cast<ConnectionType>(3)),
              ResultCode::GeneralError);
    EXPECT_THAT(logs.Messages(),
                ElementsAre("Unsupported connection type: 3",
                            "[MessageBusClient]: Unable to open connection for the message bus "
                            "service.ConnectionID is bus. Error: "));
}

TEST_F(ClientConnectionTest, FailedConnectionKeepsTheFactoryAndLeavesAnUnconnectedClient) {
    // A factory of the test's own whose address shows whether a failed InitConnection overwrites
    // its output; its methods are never called.
    struct Previous : IProviderFactory {
        ResultCode CreateBusControl(std::shared_ptr<IProviderControl>&) override { return {}; }
        ResultCode CreateBus(std::shared_ptr<IProvider>&) override { return {}; }
        ResultCode CreateCallbackWaiter(std::shared_ptr<IWaiter>&) override { return {}; }
        ResultCode CreateSubscriberRunner(std::shared_ptr<ISubscriberRunner>&) override {
            return {};
        }
    };
    std::shared_ptr<IProviderFactory> factory = std::make_shared<Previous>();
    IProviderFactory* const previous = factory.get();

    EXPECT_EQ(InitConnection("nowhere", factory, ConnectionType::Static), ResultCode::GeneralError);
    // A failure leaves the caller's pointer as it was.
    EXPECT_EQ(factory.get(), previous);

    // The singleton exists even though connecting failed, and its operations report the missing
    // connection.
    const auto client = MessageBusClient::Instance();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Push(1, 2), ResultCode::GeneralError);
    EXPECT_EQ(client->LastError(),
              "The message bus client has no connection to the corresponding service !");

    // A later attempt reaches the connector again and may succeed.
    OfferStaticService();
    EXPECT_EQ(InitConnection("bus", factory, ConnectionType::Static), ResultCode::Ok);
    // The same client connects this time, and the caller's pointer is replaced by it.
    EXPECT_EQ(factory.get(), static_cast<IProviderFactory*>(client.get()));
}

TEST_F(ClientConnectionTest, SecondConnectionIsANoOpThatHandsOutTheSameClient) {
    OfferStaticService();
    std::shared_ptr<IProviderFactory> first;
    ASSERT_EQ(InitConnection("bus", first, ConnectionType::Static), ResultCode::Ok);
    // Reset clears the recorded calls, so the empty check below covers only the second
    // InitConnection.
    platform.Reset();

    std::shared_ptr<IProviderFactory> second;
    // A different ID and type are ignored once connected: the same factory comes back without
    // touching the platform.
    EXPECT_EQ(InitConnection("other", second, ConnectionType::Dynamic), ResultCode::Ok);
    EXPECT_EQ(second, first);
    EXPECT_THAT(platform.Calls(), IsEmpty());
}

TEST_F(ClientConnectionTest, MemberInitConnectionThrowsForStaticThenDynamic) {
    // The member InitConnection does not accept StaticThenDynamic (logged as type 2) and throws
    // instead of returning a code.
    const auto client = MessageBusClient::Instance();
    try {
        client->InitConnection("bus", ConnectionType::StaticThenDynamic);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Unable to open connection for the message bus service.ConnectionID is bus. "
                     "Error: ");
    }
    // Only the connector's record appears: the thrown text is not logged, and unlike the logged
    // text it has no "[MessageBusClient]: " prefix.
    EXPECT_THAT(logs.Messages(), ElementsAre("Unsupported connection type: 2"));
}

TEST_F(ClientConnectionTest, ConnectionErrorTextCarriesTheConnectorsLastError) {
    OfferStaticService();
    // Without the subs interface the connection fails, and the connector's reason follows "Error:
    // " in the logged text.
    platform.riids.erase("vx.MessageBusComponent.subs");
    std::shared_ptr<IProviderFactory> factory;
    EXPECT_EQ(InitConnection("bus", factory, ConnectionType::Static), ResultCode::GeneralError);
    EXPECT_THAT(
        logs.Messages(),
        ElementsAre("[MessageBusClient]: Unable to open connection for the message bus "
                    "service.ConnectionID is bus. Error: Unable to get Runtime Interface ID "
                    "- check interface: vx.MessageBusComponent.subs"));
}

TEST_F(ClientConnectionTest, FactoryViewsWorkUnconnectedAndShareOneObject) {
    const auto client = MessageBusClient::Instance();
    std::shared_ptr<IProviderControl> control;
    std::shared_ptr<IProvider> bus;
    std::shared_ptr<IWaiter> waiter;
    std::shared_ptr<ISubscriberRunner> runner;
    ASSERT_EQ(client->CreateBusControl(control), ResultCode::Ok);
    ASSERT_EQ(client->CreateBus(bus), ResultCode::Ok);
    ASSERT_EQ(client->CreateCallbackWaiter(waiter), ResultCode::Ok);
    ASSERT_EQ(client->CreateSubscriberRunner(runner), ResultCode::Ok);
    EXPECT_EQ(control.get(), static_cast<IProviderControl*>(client.get()));
    EXPECT_EQ(bus.get(), static_cast<IProvider*>(client.get()));
    EXPECT_EQ(waiter.get(), static_cast<IWaiter*>(client.get()));
    EXPECT_EQ(runner.get(), static_cast<ISubscriberRunner*>(client.get()));
    EXPECT_EQ(client.use_count(), 6);  // the process-wide owner, `client` and four views

    // Unconnected, a view's Push fails without sending anything.
    EXPECT_EQ(bus->Push(1, 2), ResultCode::GeneralError);
    EXPECT_THAT(platform.Exchanges(), IsEmpty());

    // Handing out a view the output already holds changes nothing.
    EXPECT_EQ(client->CreateBus(bus), ResultCode::Ok);
    // Still 6, because bus already held the client before the call.
    EXPECT_EQ(client.use_count(), 6);
}

TEST_F(ClientConnectionTest, ReleasingEveryApplicationShareKeepsTheClient) {
    MessageBusClient* first = nullptr;
    {
        std::shared_ptr<IProvider> bus;
        ASSERT_EQ(MessageBusClient::Instance()->CreateBus(bus), ResultCode::Ok);
        first = MessageBusClient::Instance().get();
    }
    EXPECT_EQ(MessageBusClient::Instance().get(), first);
    // Two shares remain: the process-wide owner and the temporary that Instance returned in this
    // expression.
    EXPECT_EQ(MessageBusClient::Instance().use_count(), 2);
}

// Either thread may reach Instance first; both must end up with the same non-null client.
TEST_F(ClientConnectionTest, ConcurrentFirstCallsCreateOneClient) {
    std::shared_ptr<MessageBusClient> a;
    std::shared_ptr<MessageBusClient> b;
    std::thread first([&] { a = MessageBusClient::Instance(); });
    std::thread second([&] { b = MessageBusClient::Instance(); });
    first.join();
    second.join();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace message_bus

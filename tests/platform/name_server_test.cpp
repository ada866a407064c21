// The dynamic connection against the host platform's real name server: a bus
// service that appears only after the client began looking for it, how
// services are listed and connected, and the refusal of names that must never
// reach a lookup. The retry pause is shortened through its seam, not skipped,
// so the client really waits while the service comes up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rux/host_services.h>
#include <rux/ipc.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "messagebus/message_bus.h"
#include "protocol/bus_protocol.h"
#include "rux_dynamic_proxy.h"

namespace {

using rux::host::EndpointDescription;
using rux::host::LocalServer;
using rux::logger::LogLevel;
using ::testing::Each;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
namespace wire = message_bus::wire;

// ---------------------------------------------------------------------------
// The pause seam: counts the pauses asked for, lets the test wait for them,
// and sleeps a short while instead of five seconds.

constexpr auto kShortPause = 100ms;

struct Pauses {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::nanoseconds> asked;
};
Pauses pauses;

void CountAndNap(std::chrono::nanoseconds length) {
    {
        std::lock_guard lock(pauses.mutex);
        pauses.asked.push_back(length);
    }
    pauses.changed.notify_all();
    std::this_thread::sleep_for(kShortPause);
}

bool WaitForPauses(std::size_t count) {
    std::unique_lock lock(pauses.mutex);
    return pauses.changed.wait_for(lock, 20s, [&] { return pauses.asked.size() >= count; });
}

std::vector<std::chrono::nanoseconds> PausesAsked() {
    std::lock_guard lock(pauses.mutex);
    return pauses.asked;
}

// ---------------------------------------------------------------------------
// A stand-in bus service that answers every request with `id` and remembers
// which endpoint saw which request.

struct Seen {
    std::string endpoint;
    std::uint16_t method;
    std::int64_t firstField;  // the 8 bytes after the header
};

class ServiceStub {
public:
    std::vector<EndpointDescription> Endpoints(const std::string& prefix) {
        return {{prefix + ".ctl", "vx.MessageBusCtl", Handler(prefix + ".ctl")},
                {prefix + ".provider", "vx.MessageBusProvider", Handler(prefix + ".provider")},
                {prefix + ".subs", "vx.MessageBusSubs", Handler(prefix + ".subs")}};
    }

    std::vector<Seen> Requests() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    static constexpr std::int64_t kId = 77;

private:
    rux::host::RequestHandler Handler(std::string endpoint) {
        return [this, endpoint](rux::host::PeerId, const void* request, void* response) {
            NkMessageHeader header;
            std::memcpy(&header, request, sizeof header);
            std::int64_t field = 0;
            if (header.size >= static_cast<std::int32_t>(NK_HEADER_SIZE + sizeof field)) {
                std::memcpy(&field, static_cast<const char*>(request) + NK_HEADER_SIZE,
                            sizeof field);
            }
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({endpoint, header.method, field});
            }
            std::memcpy(static_cast<char*>(response) + NK_HEADER_SIZE, &kId, sizeof kId);
            return 0;
        };
    }

    std::mutex mutex_;
    std::vector<Seen> seen_;
};

class NameServerTest : public ::testing::Test {
protected:
    void SetUp() override { message_bus::detail::retryPause = &CountAndNap; }
    void TearDown() override { message_bus::detail::retryPause = &message_bus::detail::SleepFor; }
};

// ---------------------------------------------------------------------------
// The client finds a late service

TEST_F(NameServerTest, ServiceRegisteredWhileTheClientWaitsIsFoundByTheFallback) {
    testing_support::LogCapture logs;
    using Outcome =
        std::pair<message_bus::ResultCode, std::shared_ptr<message_bus::IProviderFactory>>;
    auto connecting = std::async(std::launch::async, [] {
        std::shared_ptr<message_bus::IProviderFactory> factory;
        const auto result = message_bus::InitConnection(
            "messagebus-late", factory, message_bus::ConnectionType::StaticThenDynamic);
        return Outcome{result, factory};
    });

    // The static attempt has failed and the name server has been asked in
    // vain a few times: only now does the service come up.
    ASSERT_TRUE(WaitForPauses(3)) << "the client never paused";
    ServiceStub stub;
    LocalServer service({"messagebus-late"}, "late-busd", stub.Endpoints("late"));

    ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready) << "the client never connected";
    const auto [result, factory] = connecting.get();
    ASSERT_EQ(result, message_bus::ResultCode::Ok);
    ASSERT_NE(factory, nullptr);

    const auto asked = PausesAsked();
    EXPECT_GE(asked.size(), 3u);
    EXPECT_LT(asked.size(), 10u);  // found within the first interface's attempts
    EXPECT_THAT(asked, Each(std::chrono::nanoseconds(5s)));

    std::vector<std::pair<LogLevel, std::string>> notes;
    std::vector<std::string> accepted;
    for (const auto& record : logs.Records()) {
        if (record.level != LogLevel::Info) notes.emplace_back(record.level, record.message);
        if (record.message.starts_with("KnCmConnect accepted")) accepted.push_back(record.message);
    }
    // The platform says where the static attempt looked, then the library
    // reports its failure and falls back.
    EXPECT_THAT(
        notes,
        ElementsAre(::testing::Pair(
                        LogLevel::Warning,
                        ::testing::HasSubstr("no server under connection name 'messagebus-late'")),
                    std::pair{LogLevel::Error,
                              std::string("Cannot get static handle for messagebus-late.")},
                    std::pair{LogLevel::Error,
                              std::string("[MessageBusClient]: Unable to open connection for "
                                          "the message bus service.ConnectionID is "
                                          "messagebus-late. Error: ")},
                    std::pair{LogLevel::Debug,
                              std::string("Unable to init static connection to "
                                          "messagebus(rc=[10]), switching to dynamic IPC")}));
    EXPECT_THAT(accepted,
                ElementsAre("KnCmConnect accepted server = late-busd, service = late.ctl",
                            "KnCmConnect accepted server = late-busd, service = late.provider",
                            "KnCmConnect accepted server = late-busd, service = late.subs"));

    // Requests now reach the service's endpoints over the dynamic handles.
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> bus;
    ASSERT_EQ(factory->CreateBusControl(control), message_bus::ResultCode::Ok);
    ASSERT_EQ(factory->CreateBus(bus), message_bus::ResultCode::Ok);
    long publisherId = 0;
    EXPECT_EQ(control->RegisterPublisher("late/topic", publisherId), message_bus::ResultCode::Ok);
    EXPECT_EQ(publisherId, ServiceStub::kId);
    EXPECT_EQ(bus->Push(publisherId, 5), message_bus::ResultCode::Ok);

    const auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].endpoint, "late.ctl");
    EXPECT_EQ(requests[0].method, static_cast<std::uint16_t>(wire::CtlMethod::RegisterPublisher));
    EXPECT_EQ(requests[1].endpoint, "late.provider");
    EXPECT_EQ(requests[1].firstField, ServiceStub::kId);
}

// ---------------------------------------------------------------------------
// The name server itself

struct Names {
    std::string server;
    std::string service;
    bool operator==(const Names&) const = default;
};

std::optional<Names> Enum(NsHandle ns, const char* interfaceName, std::uint32_t index) {
    std::vector<char> server(1024, '\0');
    std::vector<char> service(1024, '\0');
    if (NsEnumServices(ns, interfaceName, index, server.data(), server.size(), service.data(),
                       service.size()) != 0) {
        return std::nullopt;
    }
    return Names{server.data(), service.data()};
}

TEST_F(NameServerTest, ServicesAreListedByInterfaceAndIndexAndConnectedByName) {
    ServiceStub stub;
    LocalServer alpha({}, "alpha", stub.Endpoints("alpha"));
    std::optional<LocalServer> beta;
    beta.emplace(std::vector<std::string>{}, "beta", stub.Endpoints("beta"));

    NsHandle ns = nullptr;
    ASSERT_EQ(NsCreate(nullptr, 0xFFFFFFFFu, &ns), 0);
    EXPECT_EQ(Enum(ns, "vx.MessageBusCtl", 0), (Names{"alpha", "alpha.ctl"}));
    EXPECT_EQ(Enum(ns, "vx.MessageBusCtl", 1), (Names{"beta", "beta.ctl"}));
    EXPECT_EQ(Enum(ns, "vx.MessageBusCtl", 2), std::nullopt);
    EXPECT_EQ(Enum(ns, "vx.MessageBusSubs", 0), (Names{"alpha", "alpha.subs"}));
    EXPECT_EQ(Enum(ns, "vx.NoSuchInterface", 0), std::nullopt);

    // A name that does not fit the caller's buffer is refused, not cut.
    std::vector<char> tiny(4, 'x');
    std::vector<char> service(1024, '\0');
    EXPECT_NE(NsEnumServices(ns, "vx.MessageBusCtl", 0, tiny.data(), tiny.size(), service.data(),
                             service.size()),
              0);

    Handle handle = RUX_INVALID_HANDLE;
    std::uint32_t riid = 0;
    ASSERT_EQ(KnCmConnect("beta", "beta.subs", 5000, &handle, &riid), 0);
    EXPECT_NE(handle, RUX_INVALID_HANDLE);
    EXPECT_EQ(riid, beta->Riid("beta.subs"));

    // The handle leads to that server's endpoint.
    NkRuxTransport transport{};
    NkRuxTransport_Init(&transport, handle, nullptr, 0);
    wire::IdRequest request{};
    wire::IdResponse response{};
    request.header = wire::MakeHeader(static_cast<std::uint16_t>(riid), 0, sizeof request);
    response.header = wire::MakeHeader(static_cast<std::uint16_t>(riid), 0, sizeof response);
    request.id = 9;
    EXPECT_EQ(transport.ops->call(&transport, &request, nullptr, &response, nullptr), 0);
    ASSERT_EQ(stub.Requests().size(), 1u);
    EXPECT_EQ(stub.Requests()[0].endpoint, "beta.subs");
    EXPECT_EQ(stub.Requests()[0].firstField, 9);

    // A service of another server is not found under this one.
    Handle other = RUX_INVALID_HANDLE;
    EXPECT_NE(KnCmConnect("beta", "alpha.ctl", 5000, &other, &riid), 0);
    EXPECT_EQ(other, RUX_INVALID_HANDLE);

    // A withdrawn server is neither listed nor connected any more.
    beta.reset();
    EXPECT_EQ(Enum(ns, "vx.MessageBusCtl", 1), std::nullopt);
    EXPECT_NE(KnCmConnect("beta", "beta.ctl", 5000, &other, &riid), 0);
    EXPECT_EQ(other, RUX_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------
// Names that must never reach a lookup

struct BadName {
    const char* label;
    std::vector<char> bytes;  // heap buffer of exactly this size: reading past it is caught
};

std::vector<BadName> BadNames() {
    auto terminated = [](const char* text) {
        return std::vector<char>(text, text + std::strlen(text) + 1);
    };
    return {
        {"slash", terminated("alpha/ctl")},
        {"parent", terminated("..")},
        {"parent prefix", terminated("../alpha")},
        {"empty", terminated("")},
        {"unterminated 1024 bytes", std::vector<char>(1024, 'a')},
    };
}

TEST_F(NameServerTest, InvalidNamesAreRefusedByEveryLookup) {
    ServiceStub stub;
    LocalServer alpha({"alpha-connection"}, "alpha", stub.Endpoints("alpha"));
    NsHandle ns = nullptr;
    ASSERT_EQ(NsCreate(nullptr, 0xFFFFFFFFu, &ns), 0);
    const Handle connection = ServiceLocatorConnect("alpha-connection");
    ASSERT_NE(connection, RUX_INVALID_HANDLE);

    // The valid counterparts of every call below succeed.
    ASSERT_TRUE(Enum(ns, "vx.MessageBusCtl", 0).has_value());
    ASSERT_NE(ServiceLocatorGetRiid(connection, "alpha.ctl"), RUX_INVALID_RIID);
    Handle handle = RUX_INVALID_HANDLE;
    std::uint32_t riid = 0;
    ASSERT_EQ(KnCmConnect("alpha", "alpha.ctl", 5000, &handle, &riid), 0);

    for (const BadName& bad : BadNames()) {
        SCOPED_TRACE(bad.label);
        const char* name = bad.bytes.data();

        EXPECT_EQ(ServiceLocatorConnect(name), RUX_INVALID_HANDLE);
        EXPECT_EQ(ServiceLocatorGetRiid(connection, name), RUX_INVALID_RIID);

        std::vector<char> server(1024, '\0');
        std::vector<char> service(1024, '\0');
        EXPECT_NE(NsEnumServices(ns, name, 0, server.data(), server.size(), service.data(),
                                 service.size()),
                  0);
        EXPECT_EQ(server[0], '\0');

        handle = RUX_INVALID_HANDLE;
        EXPECT_NE(KnCmConnect(name, "alpha.ctl", 5000, &handle, &riid), 0);
        EXPECT_NE(KnCmConnect("alpha", name, 5000, &handle, &riid), 0);
        EXPECT_EQ(handle, RUX_INVALID_HANDLE);

        // Nor can a server register under such a name.
        const std::string text(name, strnlen(name, bad.bytes.size()));
        EXPECT_THROW(LocalServer({text}, "gamma", {}), std::invalid_argument);
        EXPECT_THROW(LocalServer({}, text, {}), std::invalid_argument);
        EXPECT_THROW(LocalServer({}, "gamma", {{text, "vx.Gamma", stub.Endpoints("g")[0].handler}}),
                     std::invalid_argument);
        EXPECT_THROW(
            LocalServer({}, "gamma", {{"gamma.ctl", text, stub.Endpoints("g")[0].handler}}),
            std::invalid_argument);
    }
}

}  // namespace

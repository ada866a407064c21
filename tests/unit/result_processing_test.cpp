// Turning the call result of one exchange into a result code, a failure text
// and the run (or not) of the operation's completion step.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "messagebus/detail/rux_client_connector.h"
#include "protocol/bus_protocol.h"

namespace message_bus {
namespace {

constexpr char kTemplate[] = "The IPC Push call is failed. Reason: {}";

struct Case {
    std::int32_t rc;
    ResultCode expected;
    bool completes;      // the completion step runs
    const char* reason;  // text of a local failure, null otherwise
};

TEST(ProcessNkResult, MapsEveryKindOfCallResult) {
    const Case cases[] = {
        {0, ResultCode::Ok, true, nullptr},
        // Error replies of the service: code 0, 3, 10, 11 (clamped).
        {-16384, ResultCode::Ok, true, nullptr},
        {-114688, static_cast<ResultCode>(3), true, nullptr},
        {-344064, ResultCode::GeneralError, true, nullptr},
        {-376832, ResultCode::GeneralError, true, nullptr},
        // Negated, 1 has every bit set: read as the service's code 65535.
        {1, ResultCode::GeneralError, true, nullptr},
        // Local failures: the errno table, then numbers outside it.
        {-1, ResultCode::IpcError, false, "Permission denied"},
        {-2, ResultCode::IpcError, false, "No such entry"},
        {-11, ResultCode::IpcError, false, "Try again"},
        {-12, ResultCode::IpcError, false, "Out of memory"},
        {-22, ResultCode::IpcError, false, "Invalid message"},
        {-39, ResultCode::IpcError, false, "Entry not empty"},
        {-42, ResultCode::IpcError, false, "No reply message"},
        {-74, ResultCode::IpcError, false, "Bad message"},
        {-107, ResultCode::IpcError, false, "Not connected"},
        {-5, ResultCode::IpcError, false, "Undefined error value"},
        {-16383, ResultCode::IpcError, false, "Undefined error value"},
        {INT_MIN, ResultCode::IpcError, false, "Undefined error value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        RuxClientConnector connector;
        int runs = 0;
        auto step = [&] { ++runs; };

        EXPECT_EQ(connector.ProcessNkResult(kTemplate, c.rc, step), c.expected);
        EXPECT_EQ(runs, c.completes ? 1 : 0);
        EXPECT_EQ(connector.LastError(),
                  c.reason ? std::string("The IPC Push call is failed. Reason: ") + c.reason : "");
    }
}

TEST(ProcessNkResult, FillsThePlaceholderWhereverItStandsAndKeepsTheRest) {
    RuxClientConnector connector;
    EXPECT_EQ(connector.ProcessNkResult("{} <- reason, then the tail", -42, {}),
              ResultCode::IpcError);
    EXPECT_EQ(connector.LastError(), "No reply message <- reason, then the tail");
}

TEST(ProcessNkResult, EmptiesTheLastFailureTextOnEveryCallThatReachedTheService) {
    RuxClientConnector connector;
    for (const std::int32_t completed : {0, -16384, -114688}) {
        ASSERT_EQ(connector.ProcessNkResult(kTemplate, -74, {}), ResultCode::IpcError);
        ASSERT_NE(connector.LastError(), "");
        connector.ProcessNkResult(kTemplate, completed, {});
        EXPECT_EQ(connector.LastError(), "") << completed;
    }
    // A later local failure replaces the text rather than adding to it.
    connector.ProcessNkResult(kTemplate, -74, {});
    connector.ProcessNkResult(kTemplate, -107, {});
    EXPECT_EQ(connector.LastError(), "The IPC Push call is failed. Reason: Not connected");
}

TEST(ProcessNkResult, AcceptsAnEmptyCompletionStepOnEveryPath) {
    RuxClientConnector connector;
    EXPECT_EQ(connector.ProcessNkResult(kTemplate, 0, {}), ResultCode::Ok);
    EXPECT_EQ(connector.ProcessNkResult(kTemplate, -114688, {}), static_cast<ResultCode>(3));
    EXPECT_EQ(connector.ProcessNkResult(kTemplate, -74, {}), ResultCode::IpcError);
}

TEST(IpcToFdn, PassesCodesBelowTenAndClampsTheRestToTen) {
    const std::pair<std::uint16_t, ResultCode> cases[] = {
        {0, ResultCode::Ok},
        {1, static_cast<ResultCode>(1)},
        {9, static_cast<ResultCode>(9)},
        {10, ResultCode::GeneralError},
        {11, ResultCode::GeneralError},
        {0x7FFF, ResultCode::GeneralError},
        {0x8000, ResultCode::GeneralError},
        {0xFFFF, ResultCode::GeneralError},
    };
    for (const auto& [code, expected] : cases) {
        EXPECT_EQ(RuxClientConnector::IpcToFdn(code), expected) << code;
    }
}

// Failure texts of every length are kept whole, also across the sizes at
// which the text's buffer grows, and a shorter text after a longer one
// leaves nothing of the longer behind.
TEST(LastError, KeepsAFailureTextWholeWhateverItsLength) {
    RuxClientConnector connector;
    // The reason, "Bad message", adds 11 bytes to each length.
    const std::size_t lengths[] = {0, 200, 245, 246, 500, 501, 502, 5000, 40};
    for (const std::size_t length : lengths) {
        const std::string prefix(length, 'x');
        ASSERT_EQ(connector.ProcessNkResult(prefix + "{}", -74, {}), ResultCode::IpcError);
        EXPECT_EQ(connector.LastError(), prefix + "Bad message") << length;
    }
}

// The text belongs to the connector that recorded it, not to its address: a
// connector built where another one lived starts with an empty text.
TEST(LastError, IsEmptyForANewConnectorWhereAnotherOneFailedBefore) {
    alignas(RuxClientConnector) unsigned char storage[sizeof(RuxClientConnector)];
    auto* failed = new (storage) RuxClientConnector;
    ASSERT_EQ(failed->ProcessNkResult(kTemplate, -74, {}), ResultCode::IpcError);
    ASSERT_NE(failed->LastError(), "");
    failed->~RuxClientConnector();

    auto* fresh = new (storage) RuxClientConnector;
    ASSERT_EQ(static_cast<void*>(fresh), static_cast<void*>(failed));
    EXPECT_EQ(fresh->LastError(), "");
    fresh->~RuxClientConnector();
}

// Every code an error reply can carry survives the fold into a call result
// and the decoding back, and never reads as a local failure.
TEST(ProcessNkResult, DecodesEveryErrorReplyCodeTheWireCanCarry) {
    RuxClientConnector connector;
    std::array<unsigned char, 32> reply{};
    const std::int32_t errorSize = INT_MIN | 32;
    std::memcpy(reply.data() + 4, &errorSize, sizeof errorSize);
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        const auto wireCode = static_cast<std::uint16_t>(code);
        std::memcpy(reply.data() + 24, &wireCode, sizeof wireCode);
        bool completed = false;
        auto step = [&] { completed = true; };

        const ResultCode result =
            connector.ProcessNkResult(kTemplate, wire::CallResult(0, reply.data()), step);
        ASSERT_EQ(result, RuxClientConnector::IpcToFdn(wireCode)) << code;
        ASSERT_TRUE(completed) << code;
        ASSERT_EQ(connector.LastError(), "") << code;
    }
}

}  // namespace
}  // namespace message_bus

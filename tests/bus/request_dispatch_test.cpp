// The request dispatch as a client on the wire sees it: reply layouts, error
// replies with the core's codes, and malformed requests refused with code 8
// before they take effect.
#include "dispatch/request_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/bus_protocol.h"
#include "watchdog.h"

namespace message_bus::service {
namespace {

namespace wire = message_bus::wire;

using ServeFunction = std::int32_t (*)(BusCore&, rux::host::PeerId, const void*, void*);

// Interface id written into every header built here; replies are expected to echo it.
constexpr std::uint16_t kRiid = 3;
// Every call is served as coming from this one peer.
constexpr rux::host::PeerId kPeer = 1;

// The bytes of a received reply.
struct Reply {
    // What the serve function returned: 0 when it wrote a reply, normal or error, into the buffer,
    // and negative when it could write none.
    std::int32_t transportResult;
    std::vector<unsigned char> bytes;

    template <typename T>
    T At(std::size_t offset) const {
        T value{};
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    // Header layout as the tests read it: riid at offset 0, method at 2, a signed size at 4, and
    // 24 bytes in all.
    std::uint16_t Riid() const { return At<std::uint16_t>(0); }
    std::uint16_t Method() const { return At<std::uint16_t>(2); }
    std::int32_t Size() const { return At<std::int32_t>(4); }
    // A negative size field marks an error reply.
    bool IsError() const { return Size() < 0; }
    // Code and Id share offset 24, the first byte after the header; which one applies depends on
    // IsError.
    std::uint16_t Code() const { return At<std::uint16_t>(24); }
    std::int64_t Id() const { return At<std::int64_t>(24); }
};

template <typename Request>
Request MakeRequest(std::uint16_t method) {
    Request request{};
    // The size field is the request's own size; the malformed cases change it afterwards to be
    // shorter or longer than their method's.
    request.header = wire::MakeHeader(kRiid, method, sizeof request);
    return request;
}

wire::TextRequest TextRequest(wire::CtlMethod method, const std::string& text) {
    auto request = MakeRequest<wire::TextRequest>(static_cast<std::uint16_t>(method));
    // WriteText copies the text with its zero byte into the fixed text field.
    wire::WriteText(request.text, text);
    return request;
}

class RequestDispatchTest : public ::testing::Test {
protected:
    // Serves `size` bytes from `request` into a response buffer offering
    // `capacity` bytes, prepared as the client prepares it.
    Reply Call(ServeFunction serve, const void* request, std::size_t capacity) {
        // The buffer is never smaller than a header, so the header copy below stays inside it
        // whatever capacity a case offers.
        std::vector<unsigned char> response(std::max<std::size_t>(capacity, wire::kHeaderSize), 0);
        NkMessageHeader header;
        // The response header starts as a copy of the request's, so the riid and method match;
        // only the size is replaced by the capacity offered.
        std::memcpy(&header, request, sizeof header);
        header.size = static_cast<std::int32_t>(capacity);
        std::memcpy(response.data(), &header, sizeof header);
        const std::int32_t result = serve(core, kPeer, request, response.data());
        return {result, std::move(response)};
    }

    template <typename Request>
    Reply Ctl(const Request& request, std::size_t capacity = sizeof(wire::IdResponse)) {
        return Call(&ServeCtl, &request, capacity);
    }

    std::int64_t RegisterPublisher(const std::string& topic) {
        const Reply reply = Ctl(TextRequest(wire::CtlMethod::RegisterPublisher, topic));
        EXPECT_FALSE(reply.IsError());
        return reply.Id();
    }

    std::int64_t RegisterSubscriber(const std::string& topic) {
        // The name is always "sub"; the topic argument is used only for the Subscribe step.
        const Reply registered = Ctl(TextRequest(wire::CtlMethod::RegisterSubscriber, "sub"));
        auto subscribe = MakeRequest<wire::SubscribeRequest>(
            static_cast<std::uint16_t>(wire::CtlMethod::Subscribe));
        subscribe.subscriberId = registered.Id();
        wire::WriteText(subscribe.topic, topic);
        EXPECT_FALSE(Ctl(subscribe).IsError());
        auto finish = MakeRequest<wire::FinishSubscriberRequest>(
            static_cast<std::uint16_t>(wire::CtlMethod::FinishSubscriber));
        finish.subscriberId = registered.Id();
        // 1 marks the subscriber as complete; the malformed cases show that only 0 and 1 are
        // accepted.
        finish.allSubscribed = 1;
        const Reply finished = Ctl(finish);
        EXPECT_FALSE(finished.IsError());
        // The id to wait on comes from the finish reply, not from the registration reply.
        return finished.Id();
    }

    Reply Push(std::int64_t publisherId, std::int64_t bundleId) {
        auto push =
            MakeRequest<wire::PushRequest>(static_cast<std::uint16_t>(wire::ProviderMethod::Push));
        push.publisherId = publisherId;
        push.bundleId = bundleId;
        return Call(&ServeProvider, &push, sizeof(wire::IdResponse));
    }

    // 1056 bytes by default: the 24-byte header, a 1024-byte topic field starting at 24, and an
    // 8-byte bundle id at 1048.
    Reply Wait(std::int64_t subscriberId, std::size_t capacity = sizeof(wire::WaitResponse)) {
        auto wait =
            MakeRequest<wire::IdRequest>(static_cast<std::uint16_t>(wire::SubsMethod::Wait));
        wait.id = subscriberId;
        return Call(&ServeSubs, &wait, capacity);
    }

    // Bounds each test's run time.
    testing_support::Watchdog watchdog;
    BusCore core;
};

TEST_F(RequestDispatchTest, NormalRepliesEchoTheHeaderAndCarryTheirFields) {
    const Reply registered = Ctl(TextRequest(wire::CtlMethod::RegisterPublisher, "news"));
    EXPECT_EQ(registered.transportResult, 0);
    EXPECT_EQ(registered.Riid(), kRiid);
    EXPECT_EQ(registered.Method(), 0);
    // 32 bytes: the 24-byte header followed by the 8-byte id at offset 24.
    EXPECT_EQ(registered.Size(), 32);
    EXPECT_GT(registered.Id(), 0);

    const std::int64_t subscriber = RegisterSubscriber("news");
    EXPECT_GT(subscriber, 0);
    // Eight distinct bytes, so a bundle id that comes back truncated or with its bytes moved does
    // not compare equal.
    const Reply pushed = Push(registered.Id(), 0x1122334455667788);
    EXPECT_EQ(pushed.transportResult, 0);
    EXPECT_EQ(pushed.Size(), 32);

    const Reply delivered = Wait(subscriber);
    EXPECT_EQ(delivered.transportResult, 0);
    EXPECT_EQ(delivered.Riid(), kRiid);
    EXPECT_EQ(delivered.Method(), 0);
    // Traced: 24 + 1024 = 1048 is where the bundle id starts, and 1048 + 8 = 1056 is the size.
    EXPECT_EQ(delivered.Size(), 1056);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(delivered.bytes.data() + 24)), "news");
    EXPECT_EQ(delivered.At<std::int64_t>(1048), 0x1122334455667788);
}

TEST_F(RequestDispatchTest, ATopicOfTheLongestLengthIsDeliveredWhole) {
    // kMaxTextLength characters plus the zero byte fill the text field, so the delivered topic
    // must come back with none of them cut.
    const std::string topic(wire::kMaxTextLength, 't');
    const std::int64_t publisher = RegisterPublisher(topic);
    const std::int64_t subscriber = RegisterSubscriber(topic);
    ASSERT_FALSE(Push(publisher, 1).IsError());
    const Reply delivered = Wait(subscriber);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(delivered.bytes.data() + 24)), topic);
}

TEST_F(RequestDispatchTest, ErrorRepliesCarryTheCodeAtOffset24) {
    const std::int64_t publisher = RegisterPublisher("t");
    // Ids start at 1 (see the end of MalformedRequestsAreRefusedWithCode8), so publisher + 100 was
    // never issued, and the expected reply carries code 5.
    const Reply unknownPush = Push(publisher + 100, 1);
    EXPECT_EQ(unknownPush.transportResult, 0);
    EXPECT_TRUE(unknownPush.IsError());
    EXPECT_EQ(unknownPush.Riid(), kRiid);
    // The reply echoes the push request's method, 0.
    EXPECT_EQ(unknownPush.Method(), 0);
    EXPECT_EQ(unknownPush.Code(), 5);

    // A publisher id used for Wait: no subscriber was registered in this test, so that id is
    // unknown on the subscriber side.
    const Reply unknownWait = Wait(publisher);
    EXPECT_TRUE(unknownWait.IsError());
    EXPECT_EQ(unknownWait.Code(), 5);

    auto finish = MakeRequest<wire::FinishSubscriberRequest>(
        static_cast<std::uint16_t>(wire::CtlMethod::FinishSubscriber));
    finish.subscriberId = 12345;
    const Reply unknownFinish = Ctl(finish);
    EXPECT_TRUE(unknownFinish.IsError());
    // 3 echoes the FinishSubscriber request's method value.
    EXPECT_EQ(unknownFinish.Method(), 3);
    EXPECT_EQ(unknownFinish.Code(), 5);
}

TEST_F(RequestDispatchTest, MalformedRequestsAreRefusedWithCode8) {
    auto registration = TextRequest(wire::CtlMethod::RegisterPublisher, "t");
    const auto emptyTopic = TextRequest(wire::CtlMethod::RegisterPublisher, "");
    const auto emptyName = TextRequest(wire::CtlMethod::RegisterSubscriber, "");
    auto withoutZero = registration;
    // Filling the whole text field leaves no zero byte for the text to end at.
    std::memset(withoutZero.text, 'x', sizeof withoutZero.text);
    auto shortRegistration = registration;
    // The size field claims one byte less than the struct.
    shortRegistration.header.size -= 1;
    auto subscribe =
        MakeRequest<wire::SubscribeRequest>(static_cast<std::uint16_t>(wire::CtlMethod::Subscribe));
    std::memset(subscribe.topic, 'x', sizeof subscribe.topic);
    auto finish = MakeRequest<wire::FinishSubscriberRequest>(
        static_cast<std::uint16_t>(wire::CtlMethod::FinishSubscriber));
    // Neither of the two accepted values, 0 and 1.
    finish.allSubscribed = 2;
    auto seventhCtlMethod = MakeRequest<wire::IdRequest>(6);
    // push carries publisher id 0, never issued; it is only the template for shortPush.
    auto push = MakeRequest<wire::PushRequest>(0);
    auto shortPush = push;
    // 32 bytes is an IdRequest's size (24 + 8), 8 short of a push's 40 (24 + 8 + 8).
    shortPush.header.size = 32;
    auto secondProviderMethod = MakeRequest<wire::PushRequest>(1);
    auto wait = MakeRequest<wire::IdRequest>(0);
    auto longWait = MakeRequest<wire::PushRequest>(0);  // 40 bytes
    auto secondSubsMethod = MakeRequest<wire::IdRequest>(1);
    // A request one byte longer than its method's size, within its buffer.
    std::vector<unsigned char> longRegistration(sizeof registration + 1, 0);
    std::memcpy(longRegistration.data(), &registration, sizeof registration);
    const std::int32_t longSize = sizeof registration + 1;
    // The size field at offset 4 is patched to the longer size, so reading the extra byte stays
    // inside this buffer.
    std::memcpy(longRegistration.data() + 4, &longSize, sizeof longSize);

    struct Case {
        const char* what;
        ServeFunction serve;
        const void* request;
        std::size_t capacity;
    };
    // Each case gets a capacity that fits its reply; only the last two cases offer one byte too
    // few on purpose.
    const Case cases[] = {
        {"empty topic", &ServeCtl, &emptyTopic, 32},
        {"empty subscriber name", &ServeCtl, &emptyName, 32},
        {"text without its zero byte", &ServeCtl, &withoutZero, 32},
        {"request one byte short", &ServeCtl, &shortRegistration, 32},
        {"request one byte long", &ServeCtl, longRegistration.data(), 32},
        {"subscribed topic without its zero byte", &ServeCtl, &subscribe, 32},
        {"completion flag neither 0 nor 1", &ServeCtl, &finish, 32},
        {"unknown ctl method", &ServeCtl, &seventhCtlMethod, 32},
        {"push of the wrong size", &ServeProvider, &shortPush, 32},
        {"unknown provider method", &ServeProvider, &secondProviderMethod, 32},
        {"wait of the wrong size", &ServeSubs, &longWait, 1056},
        {"unknown subs method", &ServeSubs, &secondSubsMethod, 1056},
        {"wait whose response buffer is too small for a delivery", &ServeSubs, &wait, 1055},
        {"registration whose response buffer cannot take an id", &ServeCtl, &registration, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = Call(c.serve, c.request, c.capacity);
        EXPECT_EQ(reply.transportResult, 0);
        EXPECT_TRUE(reply.IsError());
        // If any case had registered a publisher, the id check after the loop would not get 1.
        EXPECT_EQ(reply.Code(), 8);
    }
    // None of them registered anything: the next id is the first one.
    EXPECT_EQ(RegisterPublisher("t"), 1);
}

TEST_F(RequestDispatchTest, AResponseBufferTooSmallForAnErrorReplyFailsTheCall) {
    const auto request = TextRequest(wire::CtlMethod::RegisterPublisher, "t");
    // 25 bytes: a header plus one byte leaves no room for the two-byte code at offset 24, so the
    // call fails with -22 and nothing is registered, which the next line checks.
    EXPECT_EQ(Call(&ServeCtl, &request, 25).transportResult, -22);
    EXPECT_EQ(RegisterPublisher("t"), 1);
}

TEST_F(RequestDispatchTest, AFullQueueRefusesThePushWithCode4) {
    // A core of its own with a queue of one bundle, separate from the fixture's core.
    BusCore small(BusSettings{.queueLimit = 1});
    std::int64_t publisher = 0;
    std::int64_t registration = 0;
    std::int64_t subscriber = 0;
    ASSERT_EQ(small.RegisterPublisher(kPeer, "t", publisher), BusStatus::Ok);
    ASSERT_EQ(small.RegisterSubscriber(kPeer, "s", registration), BusStatus::Ok);
    ASSERT_EQ(small.Subscribe(registration, "t"), BusStatus::Ok);
    ASSERT_EQ(small.FinishSubscriber(registration, true, subscriber), BusStatus::Ok);

    auto push = MakeRequest<wire::PushRequest>(0);
    push.publisherId = publisher;
    wire::IdResponse response{};
    response.header = wire::MakeHeader(kRiid, 0, sizeof response);
    // The response is reused. The first reply writes its own size, 32 = sizeof response, back into
    // the header, so the second call again offers the full 32 bytes.
    ASSERT_EQ(ServeProvider(small, kPeer, &push, &response), 0);
    ASSERT_GE(response.header.size, 0);
    // The subscriber never waits, so the first bundle still fills its queue of one, and this push
    // is refused with code 4.
    ASSERT_EQ(ServeProvider(small, kPeer, &push, &response), 0);
    EXPECT_LT(response.header.size, 0);
    EXPECT_EQ(wire::ErrorCode(&response), 4);
}

}  // namespace
}  // namespace message_bus::service

// The insight endpoint from the wire: each method's reply from a known
// core, and requests no tool would send (wrong sizes, texts without their
// zero byte, unknown methods, response buffers too small) refused with an
// error reply instead of being read past their end.
#include "insight/insight_service.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "insight/insight_protocol.h"

namespace message_bus::service {
namespace {

namespace wire = message_bus::wire;
namespace view = message_bus::insight;

constexpr std::uint16_t kRiid = 3;

// A response buffer as the platform prepares it: header with the capacity.
std::vector<unsigned char> ResponseBuffer(std::size_t capacity = 4096) {
    // The buffer starts zeroed, and its header's size field holds the capacity, which ServeInsight
    // reads as the room it may write into; ResponseBuffersTooSmallAreNeverOverrun depends on that
    // field rather than on the vector's real length.
    std::vector<unsigned char> buffer(capacity, 0);
    const NkMessageHeader header = wire::MakeHeader(kRiid, 0, capacity);
    std::memcpy(buffer.data(), &header, sizeof header);
    return buffer;
}

template <typename Request>
Request MakeRequest(view::Method method) {
    Request request{};
    // The size field is the request's own struct size, so the service's size check passes; the
    // malformed cases overwrite this field or the method afterwards.
    request.header = wire::MakeHeader(kRiid, static_cast<std::uint16_t>(method), sizeof(Request));
    return request;
}

class InsightServiceTest : public ::testing::Test {
protected:
    // The stat reply later reads queueLimit 1 back from this core, which is why the second push
    // below is refused.
    InsightServiceTest() : core(BusSettings{1}) {
        core.RegisterPublisher(1, "news", publisher);
        std::int64_t registration = 0;
        // RegisterSubscriber gives only a registration id; the subscriber id that the replies
        // report comes from FinishSubscriber. Owner 7 is the one pidOf maps to 4242.
        core.RegisterSubscriber(7, "stalled", registration);
        core.Subscribe(registration, "news");
        core.Subscribe(registration, "sport");
        core.FinishSubscriber(registration, true, subscriber);
        // This bundle is accepted and stays queued, because nothing ever waits for the subscriber.
        // That gives pushed 1 and queued 1, and the next push gives refused 1.
        core.Push(publisher, 1);
        core.Push(publisher, 2);  // refused: the queue holds one
        // These front-end figures become the stat reply's connections (3) and clients (2); the
        // core itself has no count of either.
        sources.clients = [] { return rux::host::RemoteServer::ClientCount{3, 2}; };
        // Only owner 7 has a pid; any other owner reports 0.
        sources.pidOf = [](OwnerId owner) { return owner == 7 ? std::int64_t{4242} : 0; };
    }

    template <typename Reply, typename Request>
    Reply Serve(const Request& request) {
        auto buffer = ResponseBuffer();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value; a failure is still recorded and the reply is read anyway.
        EXPECT_EQ(ServeInsight(core, sources, &request, buffer.data()), 0);
        EXPECT_FALSE(wire::IsErrorReply(buffer.data()));
        Reply reply;
        // Copied out with memcpy because the byte buffer gives no alignment guarantee for the
        // reply struct.
        std::memcpy(&reply, buffer.data(), sizeof reply);
        return reply;
    }

    BusCore core;
    InsightSources sources;
    std::int64_t publisher = 0;
    std::int64_t subscriber = 0;
};

TEST_F(InsightServiceTest, RepliesCarryTheCoreAndTheFrontEndFigures) {
    const auto stat = Serve<view::StatReply>(MakeRequest<view::StatRequest>(view::Method::Stat));
    EXPECT_EQ(stat.header.size, static_cast<std::int32_t>(sizeof stat));
    EXPECT_EQ(stat.connections, 3u);
    EXPECT_EQ(stat.clients, 2u);
    EXPECT_EQ(stat.publishers, 1u);
    EXPECT_EQ(stat.subscribers, 1u);
    // Two topics: news, known from both the publisher and the subscription, and sport, known from
    // the subscription only.
    EXPECT_EQ(stat.topics, 2u);
    EXPECT_EQ(stat.pushed, 1u);
    EXPECT_EQ(stat.refused, 1u);
    EXPECT_EQ(stat.queued, 1u);
    EXPECT_EQ(stat.queueLimit, 1u);
    EXPECT_EQ(stat.federation, 0u);

    auto topicRequest = MakeRequest<view::NextTopicRequest>(view::Method::NextTopic);
    auto topic = Serve<view::NextTopicReply>(topicRequest);
    // The request's cursor is left as zero-initialised and the first topic comes back, news, with
    // its one accepted and one refused push.
    ASSERT_EQ(topic.found, 1u);
    EXPECT_EQ(wire::ReadText(topic.topic), "news");
    EXPECT_EQ(topic.pushed, 1u);
    EXPECT_EQ(topic.refused, 1u);
    // sport is the later of the two topics, so no topic follows it and found is 0.
    wire::WriteText(topicRequest.after, "sport");
    EXPECT_EQ(Serve<view::NextTopicReply>(topicRequest).found, 0u);

    auto subscriberRequest = MakeRequest<view::NextSubscriberRequest>(view::Method::NextSubscriber);
    const auto found = Serve<view::NextSubscriberReply>(subscriberRequest);
    ASSERT_EQ(found.found, 1u);
    EXPECT_EQ(found.id, subscriber);
    EXPECT_EQ(found.pid, 4242);
    EXPECT_EQ(wire::ReadText(found.name), "stalled");
    EXPECT_EQ(found.queued, 1u);
    EXPECT_EQ(found.refused, 1u);
    // With the only subscriber's id as the cursor, the walk ends.
    subscriberRequest.afterId = subscriber;
    EXPECT_EQ(Serve<view::NextSubscriberReply>(subscriberRequest).found, 0u);

    auto topicOfRequest = MakeRequest<view::NextTopicOfRequest>(view::Method::NextTopicOf);
    topicOfRequest.subscriberId = subscriber;
    // NextTopicOf walks one subscriber's topics: after news comes sport, the only other one it
    // subscribed to.
    wire::WriteText(topicOfRequest.after, "news");
    const auto next = Serve<view::NextTopicOfReply>(topicOfRequest);
    ASSERT_EQ(next.found, 1u);
    EXPECT_EQ(wire::ReadText(next.topic), "sport");
}

TEST_F(InsightServiceTest, MalformedRequestsGetAnErrorReply) {
    auto unterminated = MakeRequest<view::NextTopicRequest>(view::Method::NextTopic);
    std::memset(unterminated.after, 'x', sizeof unterminated.after);
    auto unterminatedOf = MakeRequest<view::NextTopicOfRequest>(view::Method::NextTopicOf);
    std::memset(unterminatedOf.after, 'x', sizeof unterminatedOf.after);
    auto unknownSubscriber = MakeRequest<view::NextTopicOfRequest>(view::Method::NextTopicOf);
    unknownSubscriber.subscriberId = 999;
    // A NextTopic request that claims the size of a Stat request.
    auto shortTopic = MakeRequest<view::NextTopicRequest>(view::Method::NextTopic);
    // Only the header's size field shrinks; the struct passed is still a whole NextTopicRequest,
    // so a refusal comes from the size check and not from a short buffer.
    shortTopic.header.size = sizeof(view::StatRequest);
    auto unknownMethod = MakeRequest<view::StatRequest>(view::Method::Stat);
    // The test expects method 4 to be refused as unknown.
    unknownMethod.header.method = 4;

    struct Case {
        const char* what;
        const void* request;
        std::uint16_t code;
    };
    // Code 8 is expected for every request that cannot be read as sent, and code 5 for a
    // well-formed request naming a subscriber id that was never issued.
    const Case cases[] = {
        {"topic cursor without its zero byte", &unterminated, 8},
        {"subscriber topic cursor without its zero byte", &unterminatedOf, 8},
        {"request shorter than its method's", &shortTopic, 8},
        {"unknown method", &unknownMethod, 8},
        {"subscriber that does not exist", &unknownSubscriber, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto buffer = ResponseBuffer();
        // The transport result is 0 even for a refusal: the refusal travels as an error reply in
        // the buffer.
        ASSERT_EQ(ServeInsight(core, sources, c.request, buffer.data()), 0);
        ASSERT_TRUE(wire::IsErrorReply(buffer.data()));
        EXPECT_EQ(wire::ErrorCode(buffer.data()), c.code);
    }
}

TEST_F(InsightServiceTest, ResponseBuffersTooSmallAreNeverOverrun) {
    const auto request = MakeRequest<view::NextSubscriberRequest>(view::Method::NextSubscriber);
    // Room for an error reply but not for the reply: an error reply, and not
    // one byte beyond the offered capacity.
    auto small = ResponseBuffer(64);
    // resize appends 0xAB bytes past the 64 that are offered, while the header still says 64.
    // Those bytes show any write that goes beyond the capacity.
    small.resize(4096, 0xAB);
    ASSERT_EQ(ServeInsight(core, sources, &request, small.data()), 0);
    EXPECT_TRUE(wire::IsErrorReply(small.data()));
    EXPECT_EQ(wire::ErrorCode(small.data()), 8);
    // Streaming i reports the first offset that changed.
    for (std::size_t i = 64; i < small.size(); ++i) ASSERT_EQ(small[i], 0xAB) << i;

    // Not even room for an error reply: a transport error.
    auto tiny = ResponseBuffer(24);
    // 24 bytes hold the header and nothing more, so even an error reply does not fit, and
    // ServeInsight returns a negative transport result instead.
    EXPECT_LT(ServeInsight(core, sources, &request, tiny.data()), 0);
}

}  // namespace
}  // namespace message_bus::service

// Topics as subjects, the federated message's payload and URLs in the log:
// every topic the local bus accepts maps to a subject and back, only the
// canonical form decodes, and a payload decodes only when every field is one
// a sender could have written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "federation/federated_message.h"
#include "federation/subject_codec.h"
#include "federation/url_redaction.h"

namespace message_bus::federation {
namespace {

std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

TEST(SubjectCodecTest, EveryTopicTheBusAcceptsBecomesOneTokenAndComesBack) {
    std::string everyByte;
    for (int c = 1; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
    const std::vector<std::string> topics = {"news",
                                             "a.b",
                                             "*",
                                             ">",
                                             "with space",
                                             "tab\there",
                                             "100%",
                                             "%41",
                                             "fleet/rig-7_x",
                                             everyByte,
                                             std::string(1022, '.'),
                                             std::string(1022, 'z'),
                                             std::string(1, '\xff')};
    for (const std::string& topic : topics) {
        const std::string subject = TopicToSubject("messagebus", topic);
        ASSERT_FALSE(subject.empty()) << topic;
        const std::string token = subject.substr(std::string("messagebus.").size());
        // One token: no separator, no wildcard, no whitespace or control byte.
        for (const char c : token) {
            EXPECT_TRUE(c > ' ' && c < 127 && c != '.' && c != '*' && c != '>') << int(c);
        }
        EXPECT_EQ(SubjectToTopic("messagebus", subject), topic);
    }
    EXPECT_EQ(TopicToSubject("mb.fleet", "a.b c"), "mb.fleet.a%2Eb%20c");
}

TEST(SubjectCodecTest, TopicsTheBusRefusesHaveNoSubject) {
    EXPECT_EQ(TopicToSubject("mb", ""), "");
    EXPECT_EQ(TopicToSubject("mb", std::string(1023, 'a')), "");
    EXPECT_EQ(TopicToSubject("mb", std::string("a\0b", 3)), "");
}

TEST(SubjectCodecTest, OnlyCanonicalSubjectsUnderThePrefixDecode) {
    const char* refused[] = {
        "mb",          // no topic
        "mb.",         // empty topic
        "other.news",  // another prefix
        "mbx.news",    // prefix not followed by a dot
        "mb.a.b",      // a second token
        "mb.a%2e",     // lower-case hex
        "mb.%41",      // an escaped byte that stands as is
        "mb.%00",      // a zero byte
        "mb.%4",       // cut escape
        "mb.%",        // cut escape
        "mb.a*",       // a wildcard
        "mb.a b",      // whitespace
    };
    for (const char* subject : refused)
        EXPECT_EQ(SubjectToTopic("mb", subject), std::nullopt) << subject;
    std::string tooLong = "mb.";
    for (int i = 0; i < 1023; ++i) tooLong += "%2E";
    EXPECT_EQ(SubjectToTopic("mb", tooLong), std::nullopt);
}

TEST(SubjectCodecTest, PrefixesAreDotSeparatedPlainTokens) {
    for (const char* good : {"messagebus", "mb.fleet-1", "a_b.c"})
        EXPECT_TRUE(IsValidSubjectPrefix(good)) << good;
    for (const char* bad : {"", ".", "a.", ".a", "a..b", "a*", "a>", "a b", "a%"}) {
        EXPECT_FALSE(IsValidSubjectPrefix(bad)) << bad;
    }
    EXPECT_FALSE(IsValidSubjectPrefix(std::string(65, 'a')));
}

FederatedMessage Sample() {
    return FederatedMessage{"rig-7.lab",     0x0123456789abcdefull, -42, 7, 5, -9000000000ll,
                            "news/\x01\xff", 1765000000123456789ll};
}

TEST(FederatedMessageTest, EncodesLittleEndianAndDecodesWhatItEncoded) {
    std::string payload;
    ASSERT_TRUE(EncodeFederatedMessage(Sample(), payload));
    ASSERT_EQ(payload.size(), kMessageHeaderBytes + 9 + 7);
    EXPECT_EQ(payload.substr(0, 4), "MBF2");
    EXPECT_EQ(static_cast<unsigned char>(payload[4]), 0xef);   // run, lowest byte first
    EXPECT_EQ(static_cast<unsigned char>(payload[44]), 0x15);  // sent, lowest byte first
    EXPECT_EQ(static_cast<unsigned char>(payload[52]), 9);     // host name length
    EXPECT_EQ(static_cast<unsigned char>(payload[55]), 0);     // not signed
    EXPECT_EQ(payload.substr(kMessageHeaderBytes), "rig-7.labnews/\x01\xff");

    const auto decoded = DecodeFederatedMessage(Bytes(payload));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->originHost, "rig-7.lab");
    EXPECT_EQ(decoded->run, 0x0123456789abcdefull);
    EXPECT_EQ(decoded->publisherId, -42);
    EXPECT_EQ(decoded->sequence, 7u);
    EXPECT_EQ(decoded->oldest, 5u);
    EXPECT_EQ(decoded->bundleId, -9000000000ll);
    EXPECT_EQ(decoded->topic, "news/\x01\xff");
    EXPECT_EQ(decoded->sentNs, 1765000000123456789ll);
    EXPECT_TRUE(decoded->signature.empty());

    // A signature comes last, after the bytes it covers.
    FederatedMessage signedMessage = Sample();
    signedMessage.signature.assign(kSignatureBytes, 's');
    std::string signedPayload;
    ASSERT_TRUE(EncodeFederatedMessage(signedMessage, signedPayload));
    EXPECT_EQ(signedPayload.substr(0, payload.size()).replace(55, 1, std::string(1, '\0')),
              payload);
    const auto decodedSigned = DecodeFederatedMessage(Bytes(signedPayload));
    ASSERT_TRUE(decodedSigned);
    EXPECT_EQ(decodedSigned->signature, signedMessage.signature);
    EXPECT_EQ(SignedPart(Bytes(signedPayload), *decodedSigned).size(), payload.size());
}

TEST(FederatedMessageTest, FieldsOutOfRangeAreNotEncoded) {
    std::vector<FederatedMessage> bad(10, Sample());
    bad[0].originHost = "";
    bad[1].originHost = "has space";
    bad[2].topic = "";
    bad[3].topic = std::string(1023, 't');
    bad[4].sequence = 0;
    bad[5].oldest = 0;
    bad[6].oldest = 8;  // newer than the bundle itself
    bad[7].sentNs = 0;
    bad[8].sentNs = -1;
    bad[9].signature = std::string(32, 's');  // not an Ed25519 signature
    for (const auto& message : bad) {
        std::string payload = "kept";
        EXPECT_FALSE(EncodeFederatedMessage(message, payload));
        EXPECT_EQ(payload, "kept");
    }
}

TEST(FederatedMessageTest, PayloadsNoSenderWritesDoNotDecode) {
    std::string good;
    ASSERT_TRUE(EncodeFederatedMessage(Sample(), good));
    const auto with = [&](std::size_t offset, char byte) {
        std::string changed = good;
        changed[offset] = byte;
        return changed;
    };
    const std::string cases[] = {
        "",
        "MBF2",
        good.substr(0, good.size() - 1),                   // one byte short
        good + "x",                                        // one byte more
        with(3, '1'),                                      // another version
        with(0, 'X'),                                      // not ours at all
        with(20, 0).replace(21, 7, std::string(7, '\0')),  // sequence 0
        with(28, 0).replace(29, 7, std::string(7, '\0')),  // oldest 0
        with(28, 8),                                       // oldest after sequence 7
        with(44, 0).replace(45, 7, std::string(7, '\0')),  // sent 0
        with(51, '\x80'),                                  // sent before the epoch
        with(52, 0),                                       // no host name
        with(53, 0).replace(54, 1, std::string(1, '\0')),  // no topic
        with(55, 32) + std::string(32, 's'),               // signature of another length
        with(55, 64) + std::string(63, 's'),               // signature one byte short
        with(kMessageHeaderBytes, ' '),                    // host name with a space
        with(good.size() - 1, '\0'),                       // topic with a zero byte
    };
    for (const std::string& payload : cases) {
        EXPECT_EQ(DecodeFederatedMessage(Bytes(payload)), std::nullopt) << payload.size();
    }
}

TEST(UrlRedactionTest, CredentialsNeverReachTheLog) {
    EXPECT_EQ(RedactUrl("nats://user:secret@host:4222"), "nats://***@host:4222");
    EXPECT_EQ(RedactUrl("tls://token@127.0.0.1:4443/path"), "tls://***@127.0.0.1:4443/path");
    EXPECT_EQ(RedactUrl("nats://a:b@c@host:1"), "nats://***@host:1");
    EXPECT_EQ(RedactUrl("nats://127.0.0.1:4222"), "nats://127.0.0.1:4222");
    EXPECT_EQ(RedactUrl("nats://host:1/x@y"), "nats://host:1/x@y");
    EXPECT_EQ(RedactUrls({"nats://u:p@a:1", "nats://b:2"}), "nats://***@a:1, nats://b:2");
}

}  // namespace
}  // namespace message_bus::federation

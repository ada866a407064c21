// The wire helpers shared by the connector and the bus service: the text rule
// of request fields, the reading of a reply's text, and the folding of one
// exchange into a call result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/bus_protocol.h"

namespace message_bus::wire {
namespace {

// A text field alone in a heap block of exactly its size, so that ASan
// reports any access past the field's last byte.
struct LoneField {
    TextField bytes{};
};

std::string Text(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

struct TextRuleCase {
    const char* name;
    std::string text;
    std::size_t expectedLength;  // bytes of `text` the field carries
};

TEST(TextRule, CopiesUpToTheFirstZeroByteAndAtMost1022BytesAndLeavesTheRestZero) {
    const TextRuleCase cases[] = {
        {"empty", "", 0},
        {"one byte", "x", 1},
        {"1022 bytes, whole", Text(1022), 1022},
        {"1023 bytes, cut", Text(1023), 1022},
        {"5000 bytes, cut", Text(5000), 1022},
        {"embedded zero", std::string("ab\0cd", 5), 2},
        {"zero first", std::string("\0cd", 3), 0},
        {"zero just past the limit", Text(1022) + std::string(1, '\0') + "x", 1022},
    };
    for (const TextRuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto field = std::make_unique<LoneField>();
        WriteText(field->bytes, c.text);

        EXPECT_EQ(std::memcmp(field->bytes, c.text.data(), c.expectedLength), 0);
        EXPECT_TRUE(std::all_of(field->bytes + c.expectedLength, field->bytes + kTextFieldSize,
                                [](char byte) { return byte == '\0'; }));
    }
}

TEST(TextRule, AnEmptyViewWithoutStorageLeavesTheFieldZero) {
    const auto field = std::make_unique<LoneField>();
    WriteText(field->bytes, std::string_view{});
    EXPECT_TRUE(std::all_of(std::begin(field->bytes), std::end(field->bytes),
                            [](char byte) { return byte == '\0'; }));
}

TEST(ReplyText, EndsAtTheFirstZeroByte) {
    const auto field = std::make_unique<LoneField>();
    EXPECT_EQ(ReadText(field->bytes), "");

    std::memcpy(field->bytes, "news\0stale", 10);
    EXPECT_EQ(ReadText(field->bytes), "news");
}

TEST(ReplyText, WithoutAZeroByteIsTheWhole1024BytesAndNothingPastThem) {
    const auto field = std::make_unique<LoneField>();
    std::memset(field->bytes, 'w', kTextFieldSize);
    const std::string_view text = ReadText(field->bytes);
    EXPECT_EQ(text.size(), kTextFieldSize);
    EXPECT_EQ(text, std::string(kTextFieldSize, 'w'));
}

// A reply as the transport leaves it in the response buffer.
std::array<unsigned char, 32> Reply(std::int32_t size, std::int64_t payload) {
    std::array<unsigned char, 32> reply{};
    std::memcpy(reply.data() + 4, &size, sizeof size);
    std::memcpy(reply.data() + 24, &payload, sizeof payload);
    return reply;
}

std::array<unsigned char, 32> ErrorReply(std::uint16_t code) {
    // Only the sign bit marks an error reply; the rest of the size is the
    // capacity the client offered.
    return Reply(static_cast<std::int32_t>(0x80000000u | 32u), code);
}

struct CallResultCase {
    const char* name;
    std::int32_t transportResult;
    std::array<unsigned char, 32> reply;
    std::int32_t expected;
};

TEST(CallResult, FoldsTransportResultAndReplyHeaderIntoOneNumber) {
    const CallResultCase cases[] = {
        {"normal reply", 0, Reply(32, 0), 0},
        {"normal reply, payload ignored", 0, Reply(32, 0x4000'0005), 0},
        {"error reply code 0 is not success", 0, ErrorReply(0), -16384},
        {"error reply code 1", 0, ErrorReply(1), -49152},
        {"error reply code 3", 0, ErrorReply(3), -114688},
        {"error reply code 10", 0, ErrorReply(10), -344064},
        {"error reply code 11", 0, ErrorReply(11), -376832},
        {"error reply code 65535", 0, ErrorReply(0xFFFF), -(65535 * 32768 + 16384)},
        {"error reply with size -1", 0, Reply(-1, 2), -(2 * 32768 + 16384)},
        {"failed call, buffer ignored", -74, ErrorReply(3), -74},
        {"failed call over a normal reply", -107, Reply(32, 0), -107},
        {"odd transport result", 1, Reply(32, 0), 1},
    };
    for (const CallResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallResult(c.transportResult, c.reply.data()), c.expected);
    }
}

TEST(CallResult, ReadsTheErrorCodeAsTwoBytesOnly) {
    // Bytes 26 onwards of an error reply are not part of the code.
    auto reply = ErrorReply(7);
    reply[26] = 0xFF;
    reply[31] = 0x80;
    EXPECT_EQ(CallResult(0, reply.data()), -(7 * 32768 + 16384));
}

}  // namespace
}  // namespace message_bus::wire

// Wire format of the bus service: three interfaces, eight methods, one
// fixed-size request and one fixed-size response per method. Integers travel
// in host byte order. Shared by the client's connector and the bus service.
//
// Every message starts with the 24-byte NkMessageHeader (rux/ipc.h):
//
//   0        2        4                8                               24
//   +--------+--------+----------------+-------------------------------+
//   | riid   | method | size (i32)     | reserved, zero                |
//   +--------+--------+----------------+-------------------------------+
//
// A reply whose size is negative is an error reply; its code is the u16 at
// offset 24. Text fields are 1024 bytes, zero-terminated, and a request never
// carries more than 1022 text bytes, so a field's last two bytes are zero.
#pragma once

#include <rux/ipc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace message_bus::wire {

inline constexpr std::size_t kHeaderSize = NK_HEADER_SIZE;
inline constexpr std::size_t kTextFieldSize = 1024;
inline constexpr std::size_t kMaxTextLength = kTextFieldSize - 2;

enum class Interface : std::uint8_t { Ctl, Provider, Subs };

inline constexpr std::size_t kCtlMethodCount = 6;
inline constexpr std::size_t kProviderMethodCount = 1;
inline constexpr std::size_t kSubsMethodCount = 1;

enum class CtlMethod : std::uint16_t {
    RegisterPublisher = 0,
    RegisterSubscriber = 1,
    Subscribe = 2,
    FinishSubscriber = 3,
    UnRegisterPublisher = 4,
    UnregisterSubscriber = 5,
};
enum class ProviderMethod : std::uint16_t { Push = 0 };
enum class SubsMethod : std::uint16_t { Wait = 0 };

using TextField = char[kTextFieldSize];

// ctl 0 RegisterPublisher, ctl 1 RegisterSubscriber: one text.
//   24 text[1024]                                              = 1048 bytes
struct TextRequest {
    NkMessageHeader header;
    TextField text;
};

// ctl 2 Subscribe.
//   24 subscriberId i64 | 32 topic[1024]                       = 1056 bytes
struct SubscribeRequest {
    NkMessageHeader header;
    std::int64_t subscriberId;
    TextField topic;
};

// ctl 3 FinishSubscriber.
//   24 subscriberId i64 | 32 flag u8 | 33 padding[7]           = 40 bytes
struct FinishSubscriberRequest {
    NkMessageHeader header;
    std::int64_t subscriberId;
    std::uint8_t allSubscribed;
    std::uint8_t padding[7];
};

// ctl 4 UnRegisterPublisher, ctl 5 UnregisterSubscriber, subs 0 Wait: one id.
//   24 id i64                                                  = 32 bytes
struct IdRequest {
    NkMessageHeader header;
    std::int64_t id;
};

// provider 0 Push.
//   24 publisherId i64 | 32 bundleId i64                       = 40 bytes
struct PushRequest {
    NkMessageHeader header;
    std::int64_t publisherId;
    std::int64_t bundleId;
};

// Response of every ctl method and of Push. An id for RegisterPublisher,
// RegisterSubscriber and FinishSubscriber; not read otherwise.
//   24 id i64 (or the error code u16)                          = 32 bytes
struct IdResponse {
    NkMessageHeader header;
    std::int64_t id;
};

// Response of subs 0 Wait.
//   24 topic[1024] | 1048 bundleId i64                         = 1056 bytes
struct WaitResponse {
    NkMessageHeader header;
    TextField topic;
    std::int64_t bundleId;
};

static_assert(sizeof(NkMessageHeader) == kHeaderSize);
static_assert(sizeof(TextRequest) == 1048 && offsetof(TextRequest, text) == 24);
static_assert(sizeof(SubscribeRequest) == 1056 && offsetof(SubscribeRequest, topic) == 32);
static_assert(sizeof(FinishSubscriberRequest) == 40 &&
              offsetof(FinishSubscriberRequest, allSubscribed) == 32);
static_assert(sizeof(IdRequest) == 32 && offsetof(IdRequest, id) == 24);
static_assert(sizeof(PushRequest) == 40 && offsetof(PushRequest, bundleId) == 32);
static_assert(sizeof(IdResponse) == 32 && offsetof(IdResponse, id) == 24);
static_assert(sizeof(WaitResponse) == 1056 && offsetof(WaitResponse, bundleId) == 1048);

// The largest message of any method, in either direction.
inline constexpr std::size_t kMaxMessageSize = sizeof(WaitResponse);

// Offset of the error code in an error reply.
inline constexpr std::size_t kErrorCodeOffset = kHeaderSize;

// Text rule: copies `text` up to its first zero byte, at most 1022 bytes, into
// a field that is already zero.
inline void WriteText(TextField& field, std::string_view text) {
    std::size_t length = text.size() < kMaxTextLength ? text.size() : kMaxTextLength;
    // An empty view may have no storage at all, which memchr and memcpy must
    // not be given even for zero bytes.
    if (length == 0) return;
    if (const void* zero = std::memchr(text.data(), '\0', length)) {
        length = static_cast<std::size_t>(static_cast<const char*>(zero) - text.data());
    }
    std::memcpy(field, text.data(), length);
}

// The text of a received field: its bytes up to the first zero byte, or all
// 1024 bytes if it has none. Never reads past the field.
inline std::string_view ReadText(const TextField& field) {
    const void* zero = std::memchr(field, '\0', kTextFieldSize);
    const std::size_t length =
        zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - field)
                        : kTextFieldSize;
    return {field, length};
}

// Whether a received reply is an error reply, and its code.
inline bool IsErrorReply(const void* reply) {
    NkMessageHeader header;
    std::memcpy(&header, reply, sizeof header);
    return header.size < 0;
}

inline std::uint16_t ErrorCode(const void* reply) {
    std::uint16_t code = 0;
    std::memcpy(&code, static_cast<const unsigned char*>(reply) + kErrorCodeOffset, sizeof code);
    return code;
}

// Folds one exchange into a call result: the transport result if the call
// failed, minus (code * 32768 + 16384) for an error reply, else 0.
inline std::int32_t CallResult(std::int32_t transportResult, const void* reply) {
    if (transportResult != 0) return transportResult;
    if (!IsErrorReply(reply)) return 0;
    const std::uint32_t encoded =
        (static_cast<std::uint32_t>(ErrorCode(reply)) << 15) ^ 0xFFFFC000u;
    return static_cast<std::int32_t>(encoded);
}

// Header of a request or of a prepared response buffer.
inline NkMessageHeader MakeHeader(std::uint16_t riid, std::uint16_t method, std::size_t size) {
    NkMessageHeader header{};
    header.riid = riid;
    header.method = method;
    header.size = static_cast<std::int32_t>(size);
    return header;
}

}  // namespace message_bus::wire

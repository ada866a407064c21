// One request of the bus service's interfaces and the buffer its reply goes
// into, shared by the dispatch of the client library's interfaces and the
// insight interface: reading a request of exactly its message's size,
// sending a reply, failing with an error reply, reading a text field.
#pragma once

#include <rux/ipc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/bus_status.h"
#include "protocol/bus_protocol.h"

namespace message_bus::service::detail {

namespace wire = message_bus::wire;

constexpr std::int32_t kInvalidMessage = -22;  // EINVAL: not even an error reply fits
constexpr std::uint32_t kErrorReplyFlag = 0x80000000u;
constexpr std::size_t kShortErrorReplySize = wire::kErrorCodeOffset + sizeof(std::uint16_t);
constexpr std::size_t kErrorReplySize = sizeof(wire::IdResponse);

// One request and the buffer its reply goes into. Both may be unaligned, so
// every field is copied in and out with memcpy.
class Exchange {
public:
    Exchange(const void* request, void* response)
        : request_(request), response_(static_cast<unsigned char*>(response)) {
        std::memcpy(&header_, request, sizeof header_);
        NkMessageHeader offered;
        std::memcpy(&offered, response, sizeof offered);
        capacity_ = offered.size > 0 ? static_cast<std::size_t>(offered.size) : 0;
    }

    bool CanReply() const { return capacity_ >= kShortErrorReplySize; }
    // Whether even a full error reply fits (interfaces that never send the
    // short form ask this instead).
    bool CanReplyInFull() const { return capacity_ >= kErrorReplySize; }
    bool Fits(std::size_t replySize) const { return capacity_ >= replySize; }
    std::uint16_t Method() const { return header_.method; }
    std::uint16_t Riid() const { return header_.riid; }

    // Copies the request into `message` if it has exactly that message's size.
    template <typename Message>
    bool Read(Message& message) const {
        if (header_.size != static_cast<std::int32_t>(sizeof(Message))) return false;
        std::memcpy(&message, request_, sizeof message);
        return true;
    }

    // The caller has made sure that the reply fits.
    template <typename Reply>
    std::int32_t Send(Reply& reply) {
        reply.header = wire::MakeHeader(header_.riid, header_.method, sizeof(Reply));
        std::memcpy(response_, &reply, sizeof reply);
        return 0;
    }

    // Sends `reply`, or fails the request when the reply does not fit.
    template <typename Reply>
    std::int32_t SendOrFail(Reply& reply) {
        if (!Fits(sizeof(Reply))) return Fail(BusStatus::InvalidRequest);
        return Send(reply);
    }

    std::int32_t SendId(BusStatus status, std::int64_t id) {
        if (status != BusStatus::Ok) return Fail(status);
        wire::IdResponse reply{};
        reply.id = id;
        return Send(reply);
    }

    std::int32_t Fail(BusStatus status) {
        const std::size_t length =
            capacity_ >= kErrorReplySize ? kErrorReplySize : kShortErrorReplySize;
        wire::IdResponse reply{};
        reply.header = wire::MakeHeader(header_.riid, header_.method, 0);
        reply.header.size = static_cast<std::int32_t>(kErrorReplyFlag | length);
        const std::uint16_t code = ToCode(status);
        std::memcpy(reinterpret_cast<unsigned char*>(&reply) + wire::kErrorCodeOffset, &code,
                    sizeof code);
        std::memcpy(response_, &reply, length);
        return 0;
    }

private:
    const void* request_;
    unsigned char* response_;
    NkMessageHeader header_{};
    std::size_t capacity_;
};

// The text of a received field, which must hold its terminating zero byte.
inline bool TextOf(const wire::TextField& field, std::string_view& text) {
    const void* zero = std::memchr(field, '\0', wire::kTextFieldSize);
    if (zero == nullptr) return false;
    text =
        std::string_view(field, static_cast<std::size_t>(static_cast<const char*>(zero) - field));
    return true;
}

}  // namespace message_bus::service::detail

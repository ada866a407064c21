/*
 * Encodes and decodes the fixed little-endian layout of a federated bundle. Encoding checks every
 * field before it appends anything, then writes the 56-byte header followed by the host, topic and
 * signature bytes. Decoding checks the size and the length fields before reading anything, then
 * rejects any value the encoder would have refused. SignedPart relies on a decoded message to find
 * the signature at the end of the payload.
 */
#include "federation/federated_message.h"

#include <cstring>

#include "federation/subject_codec.h"

namespace message_bus::federation {

namespace {

constexpr char kMagic[4] = {'M', 'B', 'F', '2'};

// Writes the low `bytes` bytes of `value`, lowest first, so the layout is the same on every host;
// for example, 0x0102 with 2 bytes appends 0x02 and then 0x01.
void PutLittleEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads `bytes` bytes at `offset`, lowest first; the caller must already have checked that they
// lie inside `in`.
std::uint64_t GetLittleEndian(std::span<const std::byte> in, std::size_t offset, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(in[offset + static_cast<std::size_t>(i)]) << (8 * i);
    }
    return value;
}

bool IsValidTopic(std::string_view topic) {
    return !topic.empty() && topic.size() <= kMaxTopicBytes &&
           topic.find('\0') == std::string_view::npos;
}

// A signature is either absent (0 bytes) or exactly kSignatureBytes long.
bool IsValidSignatureLength(std::size_t bytes) { return bytes == 0 || bytes == kSignatureBytes; }

}  // namespace

bool IsValidHostName(std::string_view name) {
    if (name.empty() || name.size() > kMaxHostNameBytes) return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

bool EncodeFederatedMessage(const FederatedMessage& message, std::string& out) {
    // Every check runs before `out` is touched, so a refused message leaves `out` as it was;
    // oldest must lie between 1 and sequence.
    if (!IsValidHostName(message.originHost) || !IsValidTopic(message.topic) ||
        message.sequence == 0 || message.oldest == 0 || message.oldest > message.sequence ||
        message.sentNs <= 0 || !IsValidSignatureLength(message.signature.size())) {
        return false;
    }
    out.reserve(out.size() + kMessageHeaderBytes + message.originHost.size() +
                message.topic.size() + message.signature.size());
    out.append(kMagic, sizeof kMagic);
    PutLittleEndian(out, message.run, 8);
    // Signed ids are written as their two's-complement bits, and the decoder casts them back.
    PutLittleEndian(out, static_cast<std::uint64_t>(message.publisherId), 8);
    PutLittleEndian(out, message.sequence, 8);
    PutLittleEndian(out, message.oldest, 8);
    PutLittleEndian(out, static_cast<std::uint64_t>(message.bundleId), 8);
    PutLittleEndian(out, static_cast<std::uint64_t>(message.sentNs), 8);
    // The host name is at most 255 bytes, so its length fits in the single length byte.
    PutLittleEndian(out, message.originHost.size(), 1);
    PutLittleEndian(out, message.topic.size(), 2);
    PutLittleEndian(out, message.signature.size(), 1);
    out.append(message.originHost);
    out.append(message.topic);
    out.append(message.signature);
    return true;
}

std::optional<FederatedMessage> DecodeFederatedMessage(std::span<const std::byte> payload) {
    if (payload.size() < kMessageHeaderBytes ||
        std::memcmp(payload.data(), kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    // The header is the 4-byte magic plus six 8-byte fields, which ends at 52; the host length is
    // at 52, the topic length at 53 to 54 and the signature length at 55.
    const auto hostBytes = static_cast<std::size_t>(GetLittleEndian(payload, 52, 1));
    const auto topicBytes = static_cast<std::size_t>(GetLittleEndian(payload, 53, 2));
    const auto signatureBytes = static_cast<std::size_t>(GetLittleEndian(payload, 55, 1));
    // The total size must match exactly: for example, H=5, T=3 and S=0 need 56+5+3+0 = 64 bytes,
    // and one byte more or less is refused.
    if (!IsValidSignatureLength(signatureBytes) ||
        payload.size() != kMessageHeaderBytes + hostBytes + topicBytes + signatureBytes) {
        return std::nullopt;
    }

    FederatedMessage message;
    message.run = GetLittleEndian(payload, 4, 8);
    message.publisherId = static_cast<std::int64_t>(GetLittleEndian(payload, 12, 8));
    message.sequence = GetLittleEndian(payload, 20, 8);
    message.oldest = GetLittleEndian(payload, 28, 8);
    message.bundleId = static_cast<std::int64_t>(GetLittleEndian(payload, 36, 8));
    message.sentNs = static_cast<std::int64_t>(GetLittleEndian(payload, 44, 8));
    const auto* text = reinterpret_cast<const char*>(payload.data()) + kMessageHeaderBytes;
    message.originHost.assign(text, hostBytes);
    message.topic.assign(text + hostBytes, topicBytes);
    message.signature.assign(text + hostBytes + topicBytes, signatureBytes);
    // Values are checked only after they are read, by the same rules the encoder applies, so any
    // decoded message passes the encoder's checks.
    if (message.sequence == 0 || message.oldest == 0 || message.oldest > message.sequence ||
        message.sentNs <= 0 || !IsValidHostName(message.originHost) ||
        !IsValidTopic(message.topic)) {
        return std::nullopt;
    }
    return message;
}

std::span<const std::byte> SignedPart(std::span<const std::byte> payload,
                                      const FederatedMessage& decoded) {
    // The signature is the last S bytes, so this drops them; for an unsigned payload S is 0 and
    // the whole payload is returned.
    return payload.first(payload.size() - decoded.signature.size());
}

}  // namespace message_bus::federation

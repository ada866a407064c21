// The payload of one bundle on the federation's subjects, the same on every
// host whatever its byte order (little-endian fields):
//
//   offset  width  field
//   0       4      magic "MBF2" (format version 2)
//   4       8      run: random id of the origin daemon's run
//   12      8      publisher id at the origin (signed)
//   20      8      sequence of the bundle among its publisher's, from 1
//   28      8      oldest: the publisher's oldest sequence not yet stored by
//                  JetStream when the bundle was sent, 1 to sequence
//   36      8      bundleId (signed)
//   44      8      sent: the origin's clock when it sent the bundle,
//                  nanoseconds since the Unix epoch, 1 or more
//   52      1      length H of the origin's host name, 1 to 255
//   53      2      length T of the topic, 1 to 1022
//   55      1      length S of the signature: 0 (unsigned) or 64 (Ed25519)
//   56      H      origin host name
//   56+H    T      topic
//   56+H+T  S      signature by the origin host's key of bytes 0 to 56+H+T
//
// Bundles older than `oldest` are in the stream before this one; those from
// `oldest` on may come after it (sent again after a failure), so a receiver
// that meets a publisher first with this bundle waits for them. `sent` lets
// a receiver refuse copies of bundles sent before it asked for the topic
// (replays); the signature covers it.
//
// A payload decodes only when its size is exactly 56 + H + T + S and every
// field holds a value its sender could have written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace message_bus::federation {

inline constexpr std::size_t kMessageHeaderBytes = 56;
inline constexpr std::size_t kMaxHostNameBytes = 255;
inline constexpr std::size_t kSignatureBytes = 64;

struct FederatedMessage {
    std::string originHost;
    std::uint64_t run = 0;
    std::int64_t publisherId = 0;
    std::uint64_t sequence = 0;
    std::uint64_t oldest = 0;
    std::int64_t bundleId = 0;
    std::string topic;
    std::int64_t sentNs = 1;  // the origin's clock, nanoseconds since the Unix epoch
    std::string signature{};  // empty, or kSignatureBytes of Ed25519 signature
};

// Whether `name` can name a host of the federation: 1 to 255 bytes of
// letters, digits, '.', '-' and '_'.
bool IsValidHostName(std::string_view name);

// Appends the payload of `message` to `out`; false (nothing appended) when a
// field is out of range. To sign, give kSignatureBytes of placeholder in
// `signature` and replace them (see message_trust.h).
bool EncodeFederatedMessage(const FederatedMessage& message, std::string& out);

// The message a payload holds; nothing when it does not decode.
std::optional<FederatedMessage> DecodeFederatedMessage(std::span<const std::byte> payload);

// The bytes a payload's signature covers: all but the signature itself.
// Only for a payload that decodes.
std::span<const std::byte> SignedPart(std::span<const std::byte> payload,
                                      const FederatedMessage& decoded);

}  // namespace message_bus::federation

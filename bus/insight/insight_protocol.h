// Wire format of the bus service's insight interface: a read-only
// fourth interface beside ctl, provider and subs, which it leaves untouched.
// The daemon offers it under the endpoint kInsightEndpoint of the same
// connection names; `mbus topics`, `subscribers`, `stat` and `top` read it.
//
// Messages are fixed-size, integers in host byte order, texts in 1024-byte
// zero-terminated fields, and every message starts with the 24-byte
// NkMessageHeader, exactly as in the other three interfaces. Lists are read
// one entry per exchange with a cursor (the last name or id seen), so the
// service keeps no state between exchanges and a listing sees entries that
// come and go meanwhile at most once. Error replies are those of the other
// interfaces: size field negative, u16 code at offset 24.
#pragma once

#include <rux/ipc.h>

#include <cstddef>
#include <cstdint>

#include "protocol/bus_protocol.h"

namespace message_bus::insight {

inline constexpr char kInsightEndpoint[] = "vx.MessageBusComponent.insight";
inline constexpr char kInsightInterface[] = "vx.MessageBusInsight";

enum class Method : std::uint16_t {
    Stat = 0,
    NextTopic = 1,
    NextSubscriber = 2,
    NextTopicOf = 3,
};

// Stat, request: the header alone.                             = 24 bytes
struct StatRequest {
    NkMessageHeader header;
};

// Stat, reply.
//   24 uptimeMs u64 | 32 connections u64 | 40 clients u64 | 48 publishers u64
//   56 subscribers u64 | 64 topics u64 | 72 pushed u64 | 80 delivered u64
//   88 refused u64 | 96 queued u64 | 104 queueLimit u64
//   112 federation u8 (0: not federated, 1 connecting, 2 up, 3 down, 4 refused)
//   113 padding[7] | 120 federationBuffered u64 | 128 federationSent u64
//   136 federationReceived u64 | 144 federationDuplicates u64
//   152 federationUndecodable u64 | 160 federationRun u64
//   168 federationLostInbound u64 | 176 federationLostOutbound u64
//   184 federationStreamsLost u64 | 192 federationHost[1024]      = 1216 bytes
struct StatReply {
    NkMessageHeader header;
    std::uint64_t uptimeMs;
    std::uint64_t connections;  // client connections open now
    std::uint64_t clients;      // client processes behind them
    std::uint64_t publishers;
    std::uint64_t subscribers;
    std::uint64_t topics;
    std::uint64_t pushed;
    std::uint64_t delivered;
    std::uint64_t refused;
    std::uint64_t queued;
    std::uint64_t queueLimit;
    std::uint8_t federation;
    std::uint8_t padding[7];
    std::uint64_t federationBuffered;      // pushed here, not yet stored by the federation
    std::uint64_t federationSent;          // stored by the federation
    std::uint64_t federationReceived;      // from other hosts, queued here
    std::uint64_t federationDuplicates;    // redeliveries and republished copies dropped
    std::uint64_t federationUndecodable;   // foreign, garbled or forged messages dropped
    std::uint64_t federationRun;           // this start of the daemon
    std::uint64_t federationLostInbound;   // bundles of other hosts that never came
    std::uint64_t federationLostOutbound;  // accepted here, never stored by the federation
    std::uint64_t federationStreamsLost;   // times the stream was found gone and made again
    wire::TextField federationHost;        // this host's name in the federation
};

// NextTopic, request: the topic after which to continue; empty for the first.
//   24 after[1024]                                             = 1048 bytes
struct NextTopicRequest {
    NkMessageHeader header;
    wire::TextField after;
};

// NextTopic, reply. `found` 0: no topic follows, the other fields are zero.
//   24 found u8 | 25 padding[7] | 32 publishers u64 | 40 subscribers u64
//   48 pushed u64 | 56 refused u64 | 64 topic[1024]            = 1088 bytes
struct NextTopicReply {
    NkMessageHeader header;
    std::uint8_t found;
    std::uint8_t padding[7];
    std::uint64_t publishers;
    std::uint64_t subscribers;
    std::uint64_t pushed;
    std::uint64_t refused;
    wire::TextField topic;
};

// NextSubscriber, request: the id after which to continue; 0 for the first.
//   24 afterId i64                                             = 32 bytes
struct NextSubscriberRequest {
    NkMessageHeader header;
    std::int64_t afterId;
};

// NextSubscriber, reply. `found` 0: no subscriber follows.
//   24 found u8 | 25 padding[7] | 32 id i64 | 40 pid i64 (0: unknown)
//   48 queued u64 | 56 delivered u64 | 64 refused u64 | 72 name[1024]
//                                                              = 1096 bytes
struct NextSubscriberReply {
    NkMessageHeader header;
    std::uint8_t found;
    std::uint8_t padding[7];
    std::int64_t id;
    std::int64_t pid;
    std::uint64_t queued;
    std::uint64_t delivered;
    std::uint64_t refused;
    wire::TextField name;
};

// NextTopicOf, request: a subscriber's topic after `after` (empty: the first).
// An error reply with code 5 when the subscriber is not active (any more).
//   24 subscriberId i64 | 32 after[1024]                       = 1056 bytes
struct NextTopicOfRequest {
    NkMessageHeader header;
    std::int64_t subscriberId;
    wire::TextField after;
};

// NextTopicOf, reply. `found` 0: no topic follows.
//   24 found u8 | 25 padding[7] | 32 topic[1024]               = 1056 bytes
struct NextTopicOfReply {
    NkMessageHeader header;
    std::uint8_t found;
    std::uint8_t padding[7];
    wire::TextField topic;
};

static_assert(sizeof(StatRequest) == 24);
static_assert(sizeof(StatReply) == 1216 && offsetof(StatReply, uptimeMs) == 24 &&
              offsetof(StatReply, queueLimit) == 104 && offsetof(StatReply, federation) == 112 &&
              offsetof(StatReply, federationBuffered) == 120 &&
              offsetof(StatReply, federationUndecodable) == 152 &&
              offsetof(StatReply, federationRun) == 160 &&
              offsetof(StatReply, federationStreamsLost) == 184 &&
              offsetof(StatReply, federationHost) == 192);
static_assert(sizeof(NextTopicRequest) == 1048 && offsetof(NextTopicRequest, after) == 24);
static_assert(sizeof(NextTopicReply) == 1088 && offsetof(NextTopicReply, publishers) == 32 &&
              offsetof(NextTopicReply, topic) == 64);
static_assert(sizeof(NextSubscriberRequest) == 32 &&
              offsetof(NextSubscriberRequest, afterId) == 24);
static_assert(sizeof(NextSubscriberReply) == 1096 && offsetof(NextSubscriberReply, pid) == 40 &&
              offsetof(NextSubscriberReply, name) == 72);
static_assert(sizeof(NextTopicOfRequest) == 1056 && offsetof(NextTopicOfRequest, after) == 32);
static_assert(sizeof(NextTopicOfReply) == 1056 && offsetof(NextTopicOfReply, topic) == 32);

// The largest reply, which every response buffer of this interface can hold.
inline constexpr std::size_t kMaxReplySize = sizeof(StatReply);
static_assert(kMaxReplySize >= sizeof(NextSubscriberReply) &&
              kMaxReplySize >= sizeof(NextTopicReply) && kMaxReplySize >= sizeof(NextTopicOfReply));

}  // namespace message_bus::insight

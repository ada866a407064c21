// A daemon's link to the federation: bundles pushed here go to the
// federation's JetStream stream through a bounded outbound buffer, and the
// bundles of other hosts on the topics that local subscribers have come back
// through one durable consumer per topic and are queued for them.
//
// The link never blocks the local service: it connects, sets up the stream
// and follows NATS through disconnections on threads of its own, and a push
// only waits for a place in the outbound buffer (refused when there is
// none). A bundle from another host is acknowledged to JetStream only once
// it is queued for every local subscriber of its topic; when a queue has no
// room it is taken later, whole.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/bus_core.h"
#include "core/federation_hooks.h"
#include "federation/federation_settings.h"
#include "federation/federation_status.h"
#include "federation/inbound_sequencer.h"
#include "federation/outbound_buffer.h"

namespace message_bus::federation {

class FederationLink final : public service::FederationHooks {
public:
    // `core` must outlive the link. Nothing happens before Start.
    FederationLink(FederationSettings settings, service::BusCore& core);
    ~FederationLink() override;

    FederationLink(const FederationLink&) = delete;
    FederationLink& operator=(const FederationLink&) = delete;

    void Start();
    // Gives the outbound buffer up to `flush` to empty while the link is up,
    // then closes the link. Idempotent.
    void Stop(std::chrono::milliseconds flush = std::chrono::seconds(5));

    FederationStatus Status() const;
    std::uint64_t Run() const { return run_; }

    bool OfferOutbound(const std::shared_ptr<const std::string>& topic, std::int64_t publisherId,
                       std::int64_t bundleId) override;
    void PublisherRemoved(std::int64_t publisherId) override;
    void TopicInterest(const std::string& topic, bool subscribed) override;

    // One message from a topic consumer: what the link does with it.
    struct TopicConsumer;
    void HandleInbound(TopicConsumer& consumer, natsMsg* message);
    void HandlePublishAck(natsMsg* message, bool stored);
    void HandleConnectionEvent(natsConnection* connection, const char* event);
    void HandleConsumerRetired(TopicConsumer* consumer);

private:
    using Clock = std::chrono::steady_clock;

    void RunLink();
    void RunSender();
    bool Connect();
    void Reconcile();
    bool AddConsumer(const std::string& topic, std::chrono::system_clock::time_point since);
    void RemoveConsumer(const std::string& topic);
    void CloseConnection();
    void SetState(LinkState state);
    bool Usable() const { return usable_.load(std::memory_order_acquire); }
    // Logs `problem` (at error level, or warning for a server that cannot be
    // reached, which may well come) unless it is the one logged last.
    void ReportProblem(const std::string& problem, bool unreachable = false);
    enum class Dropped {
        NotDecoding,
        OtherTopic,
        ForgedOrigin,
        Unsigned,
        UnknownHost,
        BadSignature,
        Replayed,
    };
    static constexpr std::size_t kDroppedKinds = 7;
    void CountUndecodable(Dropped kind);

    const FederationSettings settings_;
    service::BusCore& core_;
    const std::uint64_t run_;
    OutboundBuffer outbound_;
    InboundSequencer sequencer_;

    // Owned by the link thread; read by the sender once `usable_` is set.
    natsConnection* connection_ = nullptr;
    jsCtx* jetStream_ = nullptr;
    std::map<std::string, std::unique_ptr<TopicConsumer>> consumers_;
    std::string lastProblem_;
    Clock::time_point lastPrune_{};

    std::atomic<bool> usable_{false};  // connected and the stream is ready
    std::atomic<bool> streamReady_{false};
    std::atomic<bool> rewind_{false};
    std::atomic<LinkState> state_{LinkState::Connecting};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> duplicates_{0};
    std::atomic<std::uint64_t> undecodable_{0};
    std::atomic<std::uint64_t> droppedByKind_[kDroppedKinds] = {};
    // When this run started, on the clock bundles carry (see FederatedMessage::sentNs).
    const std::int64_t runStartNs_;

    // Topics with local subscribers, since when; guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::chrono::system_clock::time_point> wanted_;
    bool stopping_ = false;
    bool closed_ = false;
    std::set<TopicConsumer*> retiring_;  // unsubscribed, handler may still run

    std::thread linkThread_;
    std::thread senderThread_;
    bool started_ = false;
};

}  // namespace message_bus::federation

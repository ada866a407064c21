// A daemon's link to the federation: bundles pushed here go to the
// federation's JetStream stream through a bounded outbound buffer, and the
// bundles of other hosts on the topics that local subscribers have come back
// through one durable consumer per topic and are queued for them.
//
// The link never blocks the local service: it connects, claims its host
// name, sets up the stream and follows NATS through disconnections on
// threads of its own, and a push only waits for a place in the outbound
// buffer (refused when there is none). A bundle from another host is
// acknowledged to JetStream only once it is queued for every local
// subscriber of its topic; when a queue has no room it is taken later, whole.
//
// Host names: a daemon answers, on a subject of its host name, that the name
// is held while it is connected; a daemon that gets that answer stays out of
// the federation (no consumers, no bundles) and asks again later.
//
// Every loss the link cannot prevent (a bundle of another host that never
// comes, the stream gone with the servers' store, bundles not sent when the
// daemon stops) is counted in Status() and logged.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    void HandleClaimRequest(natsMsg* message);

private:
    using Clock = std::chrono::steady_clock;
    // The stream's last sequence, as seen by `at`.
    struct StreamSample {
        Clock::time_point at;
        std::uint64_t lastSequence = 0;
    };
    enum class Claim { Held, Taken, Unknown };

    void RunLink();
    void RunSender();
    bool Connect();
    // Asks whether another live daemon holds this host name.
    Claim AskForHostName();
    bool ClaimHostName();
    // Samples the stream and notices when it is gone or made again.
    void CheckStream();
    void StreamLost(const std::string& what);
    // Makes again the consumers the servers deleted while the link was down.
    void CheckConsumers();
    void Reconcile();
    bool AddConsumer(const std::string& topic, Clock::time_point since);
    // `deleteDurable`: the topic is no longer wanted here: also delete its
    // consumer on the servers and forget the streams it met (it is ours
    // and still there).
    void RemoveConsumer(const std::string& topic, bool deleteDurable);
    void DropAllConsumers(bool deleteDurables);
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
    // The pause before a bundle taken back comes again, in milliseconds.
    std::int64_t RedeliveryDelay(TopicConsumer& consumer, Clock::time_point now);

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
    natsSubscription* claimSubscription_ = nullptr;
    std::string claimSubject_;
    bool verifyClaim_ = false;      // reconnected: another daemon may have taken the name meanwhile
    bool verifyConsumers_ = false;  // reconnected: the servers may have deleted idle consumers
    std::deque<StreamSample> samples_;  // of the stream as it is now, oldest first
    Clock::time_point lastSample_{};
    std::int64_t streamCreated_ = 0;    // when the stream in use was made (0: not known yet)
    bool streamRemade_ = false;         // the stream in use replaced one that was lost
    std::set<std::string> lostTopics_;  // their consumers went with the stream: start anew

    std::atomic<bool> usable_{false};  // connected, host name held and the stream is ready
    std::atomic<bool> claimed_{false};
    std::atomic<bool> streamReady_{false};
    std::atomic<bool> checkStream_{false};
    std::atomic<bool> rewind_{false};
    std::atomic<bool> publishFailed_{false};
    std::atomic<LinkState> state_{LinkState::Connecting};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> duplicates_{0};
    std::atomic<std::uint64_t> undecodable_{0};
    std::atomic<std::uint64_t> droppedByKind_[kDroppedKinds] = {};
    std::atomic<std::uint64_t> lostInbound_{0};
    std::atomic<std::uint64_t> lostOutbound_{0};
    std::atomic<std::uint64_t> streamsLost_{0};
    // When this run started, on the clock bundles carry (see FederatedMessage::sentNs).
    const std::int64_t runStartNs_;

    // Topics with local subscribers, since when; guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Clock::time_point> wanted_;
    bool stopping_ = false;
    bool closed_ = false;
    bool reconnected_ = false;
    std::set<TopicConsumer*> retiring_;  // unsubscribed, handler may still run

    std::thread linkThread_;
    std::thread senderThread_;
    bool started_ = false;
};

}  // namespace message_bus::federation

// A small bus service with state, answering the scripted platform's transport
// for tests that need one: publishers and subscribers get ids, a push goes to
// every subscriber of its topic, and a Wait blocks until a delivery is queued
// for its subscriber or the subscriber is unregistered (then: error reply).
//
// It also keeps a journal, one line per event in the order they happened:
// "unregister <id>" for every UnregisterSubscriber request, and whatever the
// test notes. Tests read it to see the order in which threads did things.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "protocol/bus_protocol.h"

namespace fake {

// Interface ids under which the bus answers; the test offers the same ones
// through the platform's service locator.
struct BusRiids {
    std::uint16_t ctl = 1;
    std::uint16_t provider = 2;
    std::uint16_t subs = 3;
};

class ScriptedBus {
public:
    // Code of the error reply for an id the bus does not know (any more).
    static constexpr std::uint16_t kUnknownId = 5;

    // One bus per process, never destroyed: runner threads may still be
    // blocked in it while the process exits.
    static ScriptedBus& Get();

    // Forgets every subscriber (pending waits fail), publisher, interceptor
    // and journal line. Ids keep counting up, so an old id is never reused.
    void Reset(BusRiids riids = {});

    // The platform responder that hands every exchange to Answer().
    Responder AsResponder();
    // Offers the bus through the platform's service locator under the
    // connection name "bus", and answers the platform's transport.
    void OfferThrough(Platform& platform);

    // Answers one exchange: through the interceptor of its method if there
    // is one, else as the bus.
    std::int32_t Answer(const Exchange& exchange, void* response);
    // Answers as the bus, ignoring interceptors (for interceptors that let
    // the bus do its work first).
    std::int32_t Handle(const Exchange& exchange, void* response);

    // From now on `interceptor` answers every request of `method`.
    void Intercept(message_bus::wire::CtlMethod method, Responder interceptor);

    // Direct access, as if another client had made the call.
    std::int64_t AddSubscriber(std::set<std::string> topics = {});
    void AddSubscriberAs(std::int64_t subscriberId, std::set<std::string> topics = {});
    void Deliver(std::int64_t subscriberId, const std::string& topic, std::int64_t bundleId);
    void Unregister(std::int64_t subscriberId);

    // Waits (at most `limit`) until `count` Wait calls for the id are blocked.
    bool AwaitWaiting(std::int64_t subscriberId, std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

    void Note(std::string line);
    std::vector<std::string> Journal() const;
    // Waits (at most `limit`) until `line` is in the journal.
    bool AwaitNote(const std::string& line,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    struct Delivery {
        std::string topic;
        std::int64_t bundleId;
    };
    // One blocked Wait call. Deliveries go to the longest waiting call first.
    struct Waiter {
        std::optional<Delivery> delivery;
        bool ended = false;
    };
    struct Subscriber {
        std::set<std::string> topics;
        bool finished = false;  // FinishSubscriber accepted it
        std::deque<Delivery> queue;
        std::deque<Waiter*> waiters;
    };

    ScriptedBus() = default;

    std::int32_t HandleCtl(const Exchange& exchange, void* response);
    std::int32_t HandlePush(const Exchange& exchange, void* response);
    std::int32_t HandleWait(const Exchange& exchange, void* response);
    // Caller holds mutex_.
    void DeliverLocked(Subscriber& subscriber, Delivery delivery);
    void UnregisterLocked(std::int64_t subscriberId);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    BusRiids riids_;
    std::int64_t nextId_ = 1;
    std::map<std::int64_t, std::string> publishers_;
    std::map<std::int64_t, Subscriber> subscribers_;
    std::map<std::uint16_t, Responder> interceptors_;
    std::vector<std::string> journal_;
};

}  // namespace fake

/*
 * Implements the scripted bus as one process-wide object whose state is all guarded by mutex_. One
 * condition variable, changed_, is notified on every change and wakes every kind of waiter. An
 * exchange enters through Answer, which first lets an interceptor registered for that ctl method
 * answer; otherwise Handle dispatches on the riid to HandleCtl, HandlePush or HandleWait. A push
 * either goes straight to the longest-blocked Wait or is queued. A Wait blocks on a Waiter on its
 * own stack until it gets a delivery or is marked ended. The direct methods and the journal let
 * tests act as other clients and see the order of events.
 */
#include "scripted_bus.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace fake {

namespace {

namespace wire = message_bus::wire;

// strnlen is bounded by the end of the request, so text without a NUL stops at the last byte; an
// offset past the end gives "".
std::string TextAt(const Exchange& exchange, std::size_t offset) {
    if (offset >= exchange.request.size()) return {};
    const char* text = reinterpret_cast<const char*>(exchange.request.data() + offset);
    return std::string(text, strnlen(text, exchange.request.size() - offset));
}

std::int64_t IdAt24(const Exchange& exchange) { return exchange.Int64At(wire::kHeaderSize); }

// This is the one error reply for any id, riid or method the bus does not know.
std::int32_t Unknown(const Exchange& exchange, void* response) {
    return ReplyError(ScriptedBus::kUnknownId)(exchange, response);
}

}  // namespace

ScriptedBus& ScriptedBus::Get() {
    // The object is allocated once and never deleted, so no static destructor runs while runner
    // threads are still blocked in it at exit.
    static ScriptedBus* const bus = new ScriptedBus();
    return *bus;
}

// Blocked waiters are marked ended before the maps are cleared, and notify_all wakes them to
// return an error. nextId_ is deliberately left as it is.
void ScriptedBus::Reset(BusRiids riids) {
    std::lock_guard lock(mutex_);
    for (auto& [id, subscriber] : subscribers_) {
        for (Waiter* waiter : subscriber.waiters) waiter->ended = true;
    }
    subscribers_.clear();
    publishers_.clear();
    interceptors_.clear();
    journal_.clear();
    riids_ = riids;
    changed_.notify_all();
}

Responder ScriptedBus::AsResponder() {
    return [this](const Exchange& exchange, void* response) { return Answer(exchange, response); };
}

void ScriptedBus::OfferThrough(Platform& platform) {
    // The riids are copied under the lock, so the platform is filled in without holding mutex_.
    BusRiids riids;
    {
        std::lock_guard lock(mutex_);
        riids = riids_;
    }
    platform.connections["bus"] = 3;
    platform.riids = {{"vx.MessageBusComponent.ctl", riids.ctl},
                      {"vx.MessageBusComponent.provider", riids.provider},
                      {"vx.MessageBusComponent.subs", riids.subs}};
    platform.responder = AsResponder();
}

std::int32_t ScriptedBus::Answer(const Exchange& exchange, void* response) {
    // The interceptor is copied out under the lock and called after the lock is released. That
    // lets it call Handle or other bus methods, which lock mutex_ again, without deadlock. Only
    // the ctl riid is intercepted.
    Responder interceptor;
    {
        std::lock_guard lock(mutex_);
        if (exchange.Riid() == riids_.ctl) {
            const auto found = interceptors_.find(exchange.Method());
            if (found != interceptors_.end()) interceptor = found->second;
        }
    }
    return interceptor ? interceptor(exchange, response) : Handle(exchange, response);
}

std::int32_t ScriptedBus::Handle(const Exchange& exchange, void* response) {
    const std::uint16_t riid = exchange.Riid();
    BusRiids riids;
    {
        std::lock_guard lock(mutex_);
        riids = riids_;
    }
    // Each handler takes the lock itself, so none is held across the dispatch.
    if (riid == riids.ctl) return HandleCtl(exchange, response);
    if (riid == riids.provider) return HandlePush(exchange, response);
    if (riid == riids.subs) return HandleWait(exchange, response);
    return Unknown(exchange, response);
}

void ScriptedBus::Intercept(wire::CtlMethod method, Responder interceptor) {
    std::lock_guard lock(mutex_);
    interceptors_[static_cast<std::uint16_t>(method)] = std::move(interceptor);
}

std::int32_t ScriptedBus::HandleCtl(const Exchange& exchange, void* response) {
    std::lock_guard lock(mutex_);
    // For RegisterPublisher, the same bytes that hold an id for other methods hold the publisher's
    // topic instead.
    const std::int64_t id = IdAt24(exchange);
    switch (static_cast<wire::CtlMethod>(exchange.Method())) {
        case wire::CtlMethod::RegisterPublisher: {
            // Publishers and subscribers share one counter, so their ids never collide: for
            // example, publisher 1 and then subscriber 2.
            const std::int64_t publisherId = nextId_++;
            publishers_[publisherId] = TextAt(exchange, wire::kHeaderSize);
            return ReplyId(publisherId)(exchange, response);
        }
        case wire::CtlMethod::RegisterSubscriber: {
            const std::int64_t subscriberId = nextId_++;
            // operator[] creates an unfinished subscriber with no topics. Pushes skip it until
            // FinishSubscriber marks it finished.
            subscribers_[subscriberId];
            return ReplyId(subscriberId)(exchange, response);
        }
        case wire::CtlMethod::Subscribe: {
            const auto found = subscribers_.find(id);
            if (found == subscribers_.end()) return Unknown(exchange, response);
            found->second.topics.insert(TextAt(exchange, offsetof(wire::SubscribeRequest, topic)));
            return ReplyId(0)(exchange, response);
        }
        case wire::CtlMethod::FinishSubscriber: {
            const auto found = subscribers_.find(id);
            if (found == subscribers_.end()) return Unknown(exchange, response);
            // An allSubscribed of 0 withdraws the subscriber: it is removed and answered with -1.
            // Otherwise it becomes finished and is answered with its own id.
            if (exchange.Field<std::uint8_t>(
                    offsetof(wire::FinishSubscriberRequest, allSubscribed)) == 0) {
                UnregisterLocked(id);
                return ReplyId(-1)(exchange, response);
            }
            found->second.finished = true;
            return ReplyId(id)(exchange, response);
        }
        case wire::CtlMethod::UnRegisterPublisher:
            if (publishers_.erase(id) == 0) return Unknown(exchange, response);
            return ReplyId(0)(exchange, response);
        case wire::CtlMethod::UnregisterSubscriber:
            // The journal line is written before the existence check, so a request for an unknown
            // id is journaled too.
            journal_.push_back("unregister " + std::to_string(id));
            changed_.notify_all();
            if (subscribers_.count(id) == 0) return Unknown(exchange, response);
            UnregisterLocked(id);
            return ReplyId(0)(exchange, response);
    }
    // A method value outside the enum falls out of the switch to here.
    return Unknown(exchange, response);
}

std::int32_t ScriptedBus::HandlePush(const Exchange& exchange, void* response) {
    std::lock_guard lock(mutex_);
    const auto publisher = publishers_.find(IdAt24(exchange));
    if (publisher == publishers_.end()) return Unknown(exchange, response);
    const std::int64_t bundleId = exchange.Int64At(offsetof(wire::PushRequest, bundleId));
    for (auto& [id, subscriber] : subscribers_) {
        // A publisher has the one topic it registered with. A push that reaches no subscriber
        // still gets a success reply.
        if (subscriber.finished && subscriber.topics.count(publisher->second) != 0) {
            DeliverLocked(subscriber, {publisher->second, bundleId});
        }
    }
    return ReplyId(0)(exchange, response);
}

std::int32_t ScriptedBus::HandleWait(const Exchange& exchange, void* response) {
    std::unique_lock lock(mutex_);
    const auto found = subscribers_.find(IdAt24(exchange));
    if (found == subscribers_.end()) return Unknown(exchange, response);
    Subscriber& subscriber = found->second;
    // The subscriber keeps this Waiter's address only while it is in its waiters list.
    // DeliverLocked pops the address, and unregistering or Reset marks the waiter ended and drops
    // the list, so no pointer outlives this call.
    Waiter waiter;
    // A queued delivery is taken at once, oldest first, without blocking.
    if (!subscriber.queue.empty()) {
        waiter.delivery = std::move(subscriber.queue.front());
        subscriber.queue.pop_front();
    } else {
        // Delivered to, or ended by, another thread; `subscriber` may be gone
        // by then, `waiter` is not.
        subscriber.waiters.push_back(&waiter);
        // This wakes AwaitWaiting, which counts the blocked waiters.
        changed_.notify_all();
        changed_.wait(lock, [&waiter] { return waiter.delivery.has_value() || waiter.ended; });
    }
    // A waiter that woke ended, with no delivery, gets the unknown-id error. `subscriber` is not
    // touched after the wait, since it may be gone by then.
    if (!waiter.delivery) return Unknown(exchange, response);
    return ReplyWait(waiter.delivery->topic, waiter.delivery->bundleId)(exchange, response);
}

void ScriptedBus::DeliverLocked(Subscriber& subscriber, Delivery delivery) {
    // If no Wait is blocked, the delivery is queued for the next one; otherwise the front waiter,
    // the one that has waited longest, receives it.
    if (subscriber.waiters.empty()) {
        subscriber.queue.push_back(std::move(delivery));
        return;
    }
    subscriber.waiters.front()->delivery = std::move(delivery);
    subscriber.waiters.pop_front();
    changed_.notify_all();
}

void ScriptedBus::UnregisterLocked(std::int64_t subscriberId) {
    const auto found = subscribers_.find(subscriberId);
    if (found == subscribers_.end()) return;
    for (Waiter* waiter : found->second.waiters) waiter->ended = true;
    subscribers_.erase(found);
    changed_.notify_all();
}

std::int64_t ScriptedBus::AddSubscriber(std::set<std::string> topics) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // The mutex is not recursive, so the id is taken in one locked step and AddSubscriberAs
        // locks again to insert the subscriber.
        id = nextId_++;
    }
    AddSubscriberAs(id, std::move(topics));
    return id;
}

void ScriptedBus::AddSubscriberAs(std::int64_t subscriberId, std::set<std::string> topics) {
    std::lock_guard lock(mutex_);
    // This creates or overwrites the entry as finished, so it receives pushes without
    // FinishSubscriber; an existing queue and waiters are kept.
    Subscriber& subscriber = subscribers_[subscriberId];
    subscriber.topics = std::move(topics);
    subscriber.finished = true;
}

void ScriptedBus::Deliver(std::int64_t subscriberId, const std::string& topic,
                          std::int64_t bundleId) {
    std::lock_guard lock(mutex_);
    const auto found = subscribers_.find(subscriberId);
    // A delivery to an unknown id is dropped without an error.
    if (found != subscribers_.end()) DeliverLocked(found->second, {topic, bundleId});
}

void ScriptedBus::Unregister(std::int64_t subscriberId) {
    std::lock_guard lock(mutex_);
    UnregisterLocked(subscriberId);
}

bool ScriptedBus::AwaitWaiting(std::int64_t subscriberId, std::size_t count,
                               std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked again on every notify; the call returns false if `limit` passes
    // first.
    return changed_.wait_for(lock, limit, [&] {
        const auto found = subscribers_.find(subscriberId);
        return found != subscribers_.end() && found->second.waiters.size() >= count;
    });
}

void ScriptedBus::Note(std::string line) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(line));
    changed_.notify_all();
}

std::vector<std::string> ScriptedBus::Journal() const {
    std::lock_guard lock(mutex_);
    // The journal is returned as a copy, so the caller reads it without holding the lock.
    return journal_;
}

bool ScriptedBus::AwaitNote(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // A journal entry must match the whole `line`, not just part of it.
    return changed_.wait_for(lock, limit, [&] {
        for (const std::string& entry : journal_) {
            if (entry == line) return true;
        }
        return false;
    });
}

}  // namespace fake

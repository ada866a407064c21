// The client facade: the process-wide MessageBusClient, connection start-up,
// registration, push, delivery, runner threads and their shutdown.
#include "messagebus/message_bus.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "client_log.h"

namespace message_bus {

namespace {

using rux::logger::LogLevel;

constexpr const char kLogPrefix[] = "[MessageBusClient]";
constexpr const char kNoConnection[] =
    "The message bus client has no connection to the corresponding service !";
constexpr const char kNoSubscriber[] = "The subscriber pointer is not initialized.";

// Who the current thread is, if it is a runner thread. Lives on the runner's
// stack; the pointer is trivially destructible, so reading it stays valid
// during exit-time destruction.
struct RunnerContext {
    const MessageBusClient* client = nullptr;
    long subscriberId = 0;
    // Set when the client was destroyed on this runner thread (the runner's
    // callback released its last share): the loop must not touch it again.
    bool clientDestroyed = false;
};

thread_local RunnerContext* currentRunner = nullptr;

bool IsOwnRunner(const MessageBusClient* client, long subscriberId) {
    return currentRunner != nullptr && currentRunner->client == client &&
           currentRunner->subscriberId == subscriberId;
}

ResultCode InitConnectionImpl(const std::string& name, std::shared_ptr<IProviderFactory>& factory,
                              ConnectionType type) {
    try {
        std::shared_ptr<MessageBusClient> client = MessageBusClient::Instance();
        if (!client) throw std::runtime_error("Unable to get the instance of the message bus client");
        client->InitConnection(name, type);
        factory = std::move(client);
        return ResultCode::Ok;
    } catch (const std::exception& error) {
        MB_LOG(LogLevel::Error, "{}: {}", kLogPrefix, error.what());
        return ResultCode::GeneralError;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry point

ResultCode InitConnection(const std::string& name, std::shared_ptr<IProviderFactory>& factory,
                          ConnectionType type) {
    if (type != ConnectionType::StaticThenDynamic) return InitConnectionImpl(name, factory, type);

    const ResultCode result = InitConnectionImpl(name, factory, ConnectionType::Static);
    if (result == ResultCode::Ok) return result;
    MB_LOG(LogLevel::Debug,
           "Unable to init static connection to messagebus(rc=[{}]), switching to dynamic IPC",
           ToInt(result));
    return InitConnectionImpl(name, factory, ConnectionType::Dynamic);
}

// ---------------------------------------------------------------------------
// Singleton, connection and factory

std::shared_ptr<MessageBusClient> MessageBusClient::Instance() {
    // A function-local static: created once even when two threads make the
    // first call at once, and destroyed with this library's statics.
    static std::shared_ptr<MessageBusClient> owner(new MessageBusClient());
    return owner;
}

void MessageBusClient::InitConnection(const std::string& name, ConnectionType type) {
    if (connected) return;
    if (connector.InitConnection(name, type) == ResultCode::Ok) {
        connected = true;
        return;
    }
    throw std::runtime_error(fmt::format(
        "Unable to open connection for the message bus service.ConnectionID is {0}. Error: {1}",
        name, connector.LastError()));
}

ResultCode MessageBusClient::CreateBusControl(std::shared_ptr<IProviderControl>& control) {
    control = Instance();
    return control ? ResultCode::Ok : ResultCode::GeneralError;
}

ResultCode MessageBusClient::CreateBus(std::shared_ptr<IProvider>& bus) {
    bus = Instance();
    return bus ? ResultCode::Ok : ResultCode::GeneralError;
}

ResultCode MessageBusClient::CreateCallbackWaiter(std::shared_ptr<IWaiter>& waiter) {
    waiter = Instance();
    return waiter ? ResultCode::Ok : ResultCode::GeneralError;
}

ResultCode MessageBusClient::CreateSubscriberRunner(std::shared_ptr<ISubscriberRunner>& runner) {
    runner = Instance();
    return runner ? ResultCode::Ok : ResultCode::GeneralError;
}

MessageBusClient::~MessageBusClient() {
    if (connected) {
        std::lock_guard lock(runnersMutex);
        for (RunnerEntry& entry : runners) {
            try {
                connector.UnregisterSubscriber(entry.subscriberId);
            } catch (const std::exception& error) {
                // The runner may never end: joining it could hang the exit.
                MB_LOG(LogLevel::Error, "{}: {}", kLogPrefix, error.what());
                continue;
            }
            try {
                if (entry.thread.get_id() == std::this_thread::get_id()) {
                    // The runner released the last share of the client: it
                    // cannot join itself, and must not touch the client once
                    // this destructor has returned.
                    if (currentRunner != nullptr && currentRunner->client == this) {
                        currentRunner->clientDestroyed = true;
                    }
                    MB_LOG(LogLevel::Error,
                           "{}: runner of subscriber id ({}) destroys the client and is not joined",
                           kLogPrefix, entry.subscriberId);
                    continue;
                }
                if (entry.thread.joinable()) entry.thread.join();
            } catch (const std::exception& error) {
                MB_LOG(LogLevel::Error, "{}: {}", kLogPrefix, error.what());
            }
        }
    }
    // A thread that is still joinable here (its unregistration threw, or it
    // is the calling thread) would end the process when the registry is
    // destroyed; let it go instead.
    for (RunnerEntry& entry : runners) {
        if (entry.thread.joinable()) entry.thread.detach();
    }
}

// ---------------------------------------------------------------------------
// Common guards

bool MessageBusClient::CheckConnected() {
    if (connected) return true;
    SetLastError(kNoConnection);
    return false;
}

ResultCode MessageBusClient::Fail(ResultCode code) {
    SetLastError(connector.LastError());
    return code;
}

void MessageBusClient::SetLastError(std::string text) {
    std::lock_guard lock(lastErrorMutex);
    lastError = std::move(text);
}

std::string MessageBusClient::LastError() const {
    std::lock_guard lock(lastErrorMutex);
    return lastError;
}

// ---------------------------------------------------------------------------
// Registration and push

ResultCode MessageBusClient::RegisterPublisher(const std::string& topic, long& publisherId) {
    if (!CheckConnected()) return ResultCode::GeneralError;
    const ResultCode result = connector.RegisterPublisher(topic, publisherId);
    return result == ResultCode::Ok ? result : Fail(result);
}

ResultCode MessageBusClient::UnregisterPublisher(long publisherId) {
    if (!CheckConnected()) return ResultCode::GeneralError;
    const ResultCode result = connector.UnregisterPublisher(publisherId);
    return result == ResultCode::Ok ? result : Fail(result);
}

ResultCode MessageBusClient::Push(long publisherId, long bundleId) {
    if (!CheckConnected()) return ResultCode::GeneralError;
    const ResultCode result = connector.Push(publisherId, bundleId);
    return result == ResultCode::Ok ? result : Fail(result);
}

ResultCode MessageBusClient::RegisterSubscriber(const std::string& subscriberName,
                                                const std::set<std::string>& topics,
                                                long& subscriberId) {
    if (!CheckConnected()) return ResultCode::GeneralError;

    long registrationId = -1;
    const ResultCode started = connector.StartSubs(subscriberName, registrationId);
    if (started != ResultCode::Ok) return Fail(started);

    // Topics go out in ascending order; the first failure ends the list, and
    // FinishSubs tells the service whether every topic was taken.
    ResultCode subscribed = ResultCode::Ok;
    for (const std::string& topic : topics) {
        subscribed = connector.Subscribe(registrationId, topic);
        if (subscribed != ResultCode::Ok) {
            Fail(subscribed);
            break;
        }
    }

    const ResultCode finished =
        connector.FinishSubs(registrationId, subscribed == ResultCode::Ok, subscriberId);
    if (finished != ResultCode::Ok) return Fail(finished);
    return subscribed;
}

// ---------------------------------------------------------------------------
// Delivery

ResultCode MessageBusClient::Wait(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) {
    if (!CheckConnected()) return ResultCode::GeneralError;
    // Checked before waiting: a delivery taken for nobody would be lost.
    if (!subscriber) {
        SetLastError(kNoSubscriber);
        return ResultCode::InvalidArgument;
    }

    std::string topic;
    long bundleId = 0;
    const ResultCode result = connector.Wait(subscriberId, topic, bundleId);
    if (result != ResultCode::Ok) return Fail(result);

    if (subscriber->OnMessage(topic, bundleId) != ResultCode::Ok) {
        MB_LOG(LogLevel::Error, "{}: OnMessage with topic {} and bundleId {} failed", kLogPrefix,
               topic, bundleId);
    }
    return ResultCode::Ok;
}

void MessageBusClient::WaitLoop(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) {
    RunnerContext* const runner = IsOwnRunner(this, subscriberId) ? currentRunner : nullptr;
    std::string topic;
    long bundleId = 0;
    while (connector.Wait(subscriberId, topic, bundleId) == ResultCode::Ok) {
        try {
            if (subscriber->OnMessage(topic, bundleId) != ResultCode::Ok) {
                MB_LOG(LogLevel::Error, "{}: OnMessage with topic {} and bundleId {} failed",
                       kLogPrefix, topic, bundleId);
            }
        } catch (const std::exception& error) {
            // Nothing above this thread could handle it: a throwing callback
            // is a failed delivery, and the runner goes on.
            MB_LOG(LogLevel::Error, "{}: {}", kLogPrefix, error.what());
        }
        // The callback may have released the last share of the client.
        if (runner != nullptr && runner->clientDestroyed) break;
    }
    MB_LOG(LogLevel::Info, "{}: WaitLoop for subscriber id ({}) and topic {} stopped", kLogPrefix,
           subscriberId, topic);
}

ResultCode MessageBusClient::Run(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) {
    if (!CheckConnected()) return ResultCode::GeneralError;
    if (!subscriber) {
        SetLastError(kNoSubscriber);
        return ResultCode::InvalidArgument;
    }
    if (IsOwnRunner(this, subscriberId)) {
        // The destructor holds the registry lock while it waits for this
        // very runner to end; a runner that starts itself again could wait
        // for that lock for ever.
        MB_LOG(LogLevel::Error, "{}: Run for subscriber id ({}) called from its own runner",
               kLogPrefix, subscriberId);
        return ResultCode::GeneralError;
    }

    try {
        std::lock_guard lock(runnersMutex);
        RunnerEntry& entry = runners.emplace_back(RunnerEntry{subscriberId, std::thread()});
        try {
            entry.thread = std::thread([this, subscriberId, runnerSubscriber = subscriber]() mutable {
                RunnerContext context{this, subscriberId};
                currentRunner = &context;
                WaitLoop(subscriberId, runnerSubscriber);
                // Releasing the subscriber may release the last share of the
                // client, whose destructor then runs here and must see this
                // thread as a runner.
                runnerSubscriber.reset();
                currentRunner = nullptr;
            });
        } catch (...) {
            runners.pop_back();
            throw;
        }
    } catch (const std::exception& error) {
        MB_LOG(LogLevel::Error, "{}: {}", kLogPrefix, error.what());
        return ResultCode::GeneralError;
    }
    return ResultCode::Ok;
}

ResultCode MessageBusClient::UnregisterSubscriber(long subscriberId) {
    if (!CheckConnected()) return ResultCode::GeneralError;
    if (IsOwnRunner(this, subscriberId)) {
        // Joining would wait for the calling thread itself.
        MB_LOG(LogLevel::Error,
               "{}: UnregisterSubscriber for subscriber id ({}) called from its own runner",
               kLogPrefix, subscriberId);
        return ResultCode::GeneralError;
    }

    const ResultCode result = connector.UnregisterSubscriber(subscriberId);
    if (result != ResultCode::Ok) Fail(result);

    // The entry leaves the registry before the join, so the lock is not held
    // while waiting: the runner's callback may itself be calling Run or
    // UnregisterSubscriber for another subscriber.
    std::list<RunnerEntry> stopping;
    {
        std::lock_guard lock(runnersMutex);
        const auto entry = std::find_if(runners.begin(), runners.end(),
                                        [subscriberId](const RunnerEntry& candidate) {
                                            return candidate.subscriberId == subscriberId;
                                        });
        if (entry == runners.end()) return result;
        stopping.splice(stopping.end(), runners, entry);
    }
    try {
        if (stopping.front().thread.joinable()) stopping.front().thread.join();
    } catch (const std::exception& error) {
        MB_LOG(LogLevel::Error, "{}: {}", kLogPrefix, error.what());
        // Back to the front, ahead of any later runner of this subscriber:
        // the destructor deals with it.
        std::lock_guard lock(runnersMutex);
        runners.splice(runners.begin(), stopping);
        return ResultCode::GeneralError;
    }
    return result;
}

}  // namespace message_bus

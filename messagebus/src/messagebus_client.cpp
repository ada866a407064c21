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
// The function that the records of stopping runners at destruction name.
constexpr const char kDestructor[] = "~MessageBusClient";

// Who the current thread is, if it is a runner thread. Lives on the runner's
// stack; the pointer is trivially destructible, so reading it stays valid
// during exit-time destruction.
struct RunnerContext {
    const MessageBusClient* client = nullptr;
    void* entry = nullptr;  // the runner's registry entry
    long subscriberId = 0;
    // Set when the runner's callback unregistered the runner's own
    // subscriber: the loop ends once the callback returns.
    bool stopRequested = false;
    // Set when the client was destroyed on this runner thread (the runner's
    // callback released its last share): the loop must not touch it again.
    bool clientDestroyed = false;
};

thread_local RunnerContext* currentRunner = nullptr;

// The context of the calling thread if it is a runner of `client`.
RunnerContext* RunnerOf(const MessageBusClient* client) {
    return currentRunner != nullptr && currentRunner->client == client ? currentRunner : nullptr;
}

// The registry entry of the runner that `context` describes, or null.
template <typename Entry>
Entry* EntryOf(const RunnerContext* context) {
    return context != nullptr ? static_cast<Entry*>(context->entry) : nullptr;
}

ResultCode InitConnectionImpl(const std::string& name, std::shared_ptr<IProviderFactory>& factory,
                              ConnectionType type) {
    try {
        std::shared_ptr<MessageBusClient> client = MessageBusClient::Instance();
        if (!client)
            throw std::runtime_error("Unable to get the instance of the message bus client");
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
    static std::shared_ptr<MessageBusClient> owner(new MessageBusClient(), &Release);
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
    StopRunners();
    // A thread that is still joinable here (it could not be stopped) would
    // end the process when the registry is destroyed; let it go instead.
    for (RunnerEntry& entry : runners) {
        if (entry.thread.joinable()) entry.thread.detach();
    }
}

void MessageBusClient::Release(MessageBusClient* client) {
    // A runner left running may still use the client's connector and
    // registry: the client then stays in memory for the rest of the process.
    if (client->StopRunners()) delete client;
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

ResultCode MessageBusClient::Wait(long subscriberId,
                                  const std::shared_ptr<ISubscriber>& subscriber) {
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
    RunnerContext* runner = RunnerOf(this);
    if (runner != nullptr && runner->subscriberId != subscriberId) runner = nullptr;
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
        // The callback may have stopped this runner, or released the last
        // share of the client.
        if (runner != nullptr && (runner->stopRequested || runner->clientDestroyed)) break;
    }
    MB_LOG(LogLevel::Info, "{}: WaitLoop for subscriber id ({}) and topic {} stopped", kLogPrefix,
           subscriberId, topic);
}

void MessageBusClient::RunnerThread(RunnerEntry& entry, std::shared_ptr<ISubscriber> subscriber) {
    RunnerContext context{this, &entry, entry.subscriberId};
    currentRunner = &context;
    WaitLoop(context.subscriberId, subscriber);
    // Releasing the subscriber may release the last share of the client,
    // whose destructor then runs here and must see this thread as a runner.
    subscriber.reset();
    if (!context.clientDestroyed) {
        std::lock_guard lock(runnersMutex);
        entry.ended = true;
    }
    currentRunner = nullptr;
}

ResultCode MessageBusClient::Run(long subscriberId,
                                 const std::shared_ptr<ISubscriber>& subscriber) {
    if (!CheckConnected()) return ResultCode::GeneralError;
    if (!subscriber) {
        SetLastError(kNoSubscriber);
        return ResultCode::InvalidArgument;
    }
    JoinEndedReleasedRunners();

    try {
        std::lock_guard lock(runnersMutex);
        RunnerEntry& entry = runners.emplace_back(subscriberId);
        try {
            entry.thread =
                std::thread(&MessageBusClient::RunnerThread, this, std::ref(entry), subscriber);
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

    const ResultCode result = connector.UnregisterSubscriber(subscriberId);
    if (result != ResultCode::Ok) Fail(result);
    JoinEndedReleasedRunners();

    RunnerContext* const self = RunnerOf(this);
    RunnerEntry* const selfEntry = EntryOf<RunnerEntry>(self);
    if (self != nullptr && self->subscriberId == subscriberId) {
        // Called by the runner's own callback: it cannot wait for itself.
        // Its loop ends when the callback returns; the thread leaves the
        // registry now and is joined once it has ended.
        self->stopRequested = true;
        std::lock_guard lock(runnersMutex);
        const auto own =
            std::find_if(runners.begin(), runners.end(),
                         [self](const RunnerEntry& entry) { return &entry == self->entry; });
        if (own != runners.end()) releasedRunners.splice(releasedRunners.end(), runners, own);
        return result;
    }

    // The entry leaves the registry before the join, so the lock is not held
    // while waiting: the runner's callback may itself be calling Run or
    // UnregisterSubscriber.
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
        if (!JoinUnlessCircular(stopping.front(), selfEntry)) {
            // That runner waits, directly or through others, for the calling
            // one: it ends on its own, as its subscriber is unregistered.
            std::lock_guard lock(runnersMutex);
            releasedRunners.splice(releasedRunners.end(), stopping);
        }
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

// ---------------------------------------------------------------------------
// Runner shutdown

bool MessageBusClient::JoinUnlessCircular(RunnerEntry& entry, RunnerEntry* waiter) {
    if (waiter != nullptr) {
        std::lock_guard lock(runnersMutex);
        for (const RunnerEntry* next = &entry; next != nullptr; next = next->joining) {
            if (next == waiter) return false;
        }
        waiter->joining = &entry;
    }
    struct ClearJoining {
        MessageBusClient& client;
        RunnerEntry* waiter;
        ClearJoining(MessageBusClient& owner, RunnerEntry* joiner)
            : client(owner), waiter(joiner) {}
        ClearJoining(const ClearJoining&) = delete;
        ClearJoining& operator=(const ClearJoining&) = delete;
        ~ClearJoining() {
            if (waiter == nullptr) return;
            std::lock_guard lock(client.runnersMutex);
            waiter->joining = nullptr;
        }
    } clear{*this, waiter};
    if (entry.thread.joinable()) entry.thread.join();
    return true;
}

void MessageBusClient::JoinEndedReleasedRunners() {
    std::list<RunnerEntry> ended;
    {
        std::lock_guard lock(runnersMutex);
        for (auto entry = releasedRunners.begin(); entry != releasedRunners.end();) {
            const auto next = std::next(entry);
            if (entry->ended) ended.splice(ended.end(), releasedRunners, entry);
            entry = next;
        }
    }
    // Each has only its last steps left, none of which touches the client.
    for (RunnerEntry& entry : ended) {
        if (entry.thread.joinable()) entry.thread.join();
    }
}

bool MessageBusClient::StopRunners() {
    if (!connected) return true;  // Run needs a connection: there are no runners
    // The last share of the client may be released on one of its runners.
    RunnerContext* const self = RunnerOf(this);
    RunnerEntry* const selfEntry = EntryOf<RunnerEntry>(self);
    bool allStopped = true;
    std::list<RunnerEntry> leftRunning;
    // One entry at a time, registered runners (oldest first) before released
    // ones: a callback may still start a runner while others are stopped.
    for (;;) {
        std::list<RunnerEntry> stopping;
        bool registered = true;
        {
            std::lock_guard lock(runnersMutex);
            if (!runners.empty()) {
                stopping.splice(stopping.end(), runners, runners.begin());
            } else if (!releasedRunners.empty()) {
                stopping.splice(stopping.end(), releasedRunners, releasedRunners.begin());
                registered = false;
            } else {
                break;
            }
        }
        RunnerEntry& entry = stopping.front();
        if (registered) {
            try {
                connector.UnregisterSubscriber(entry.subscriberId);
            } catch (const std::exception& error) {
                // The runner may never end: joining it could hang the exit.
                MB_LOG_AS(kDestructor, LogLevel::Error, "{}: {}", kLogPrefix, error.what());
                leftRunning.splice(leftRunning.end(), stopping);
                allStopped = false;
                continue;
            }
        }
        if (&entry == selfEntry) {
            // This runner released the last share of the client: it cannot
            // join itself, and touches the client no more once this returns.
            self->clientDestroyed = true;
            MB_LOG_AS(kDestructor, LogLevel::Error,
                      "{}: runner of subscriber id ({}) destroys the client and is not joined",
                      kLogPrefix, entry.subscriberId);
            entry.thread.detach();
            continue;
        }
        try {
            if (JoinUnlessCircular(entry, selfEntry)) continue;
            MB_LOG_AS(
                kDestructor, LogLevel::Error,
                "{}: runner of subscriber id ({}) waits for the runner that destroys the client",
                kLogPrefix, entry.subscriberId);
        } catch (const std::exception& error) {
            MB_LOG_AS(kDestructor, LogLevel::Error, "{}: {}", kLogPrefix, error.what());
        }
        leftRunning.splice(leftRunning.end(), stopping);
        allStopped = false;
    }
    if (!leftRunning.empty()) {
        std::lock_guard lock(runnersMutex);
        runners.splice(runners.begin(), leftRunning);
    }
    return allStopped;
}

}  // namespace message_bus

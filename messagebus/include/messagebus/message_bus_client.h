/// @file
/// The process-wide bus client: one object behind every public interface.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "messagebus/detail/rux_client_connector.h"
#include "messagebus/export.h"
#include "messagebus/interfaces.h"

namespace message_bus {

/// The one object per process behind all five interfaces. Applications
/// normally reach it through InitConnection and the interfaces; the members
/// below that belong to no interface are for the library's own use and for
/// tools that need the client's last error text.
class MESSAGEBUS_API MessageBusClient final : public IProviderFactory,
                                              public IProviderControl,
                                              public IProvider,
                                              public ISubscriberRunner,
                                              public IWaiter {
public:
    /// A share of the process-wide client, created on the first call. The
    /// process keeps its own share until exit, so the client outlives every
    /// share that the application releases.
    static std::shared_ptr<MessageBusClient> Instance();

    /// Stops every runner (unregisters its subscriber, then joins it, oldest
    /// first), waits for the runners that unregistered themselves, and lets no
    /// exception escape.
    ~MessageBusClient() override;

    MessageBusClient(const MessageBusClient&) = delete;
    MessageBusClient& operator=(const MessageBusClient&) = delete;

    /// Connects to the bus service unless already connected; throws
    /// std::runtime_error on failure. Understands Static and Dynamic only
    /// (message_bus::InitConnection handles StaticThenDynamic).
    /// @param name the connection name of a Static connection
    /// @param type how to reach the service
    void InitConnection(const std::string& name, ConnectionType type);

    // IProviderFactory: each hands out a share of the process-wide client.
    ResultCode CreateBusControl(std::shared_ptr<IProviderControl>& control) override;
    ResultCode CreateBus(std::shared_ptr<IProvider>& bus) override;
    ResultCode CreateCallbackWaiter(std::shared_ptr<IWaiter>& waiter) override;
    ResultCode CreateSubscriberRunner(std::shared_ptr<ISubscriberRunner>& runner) override;

    // IProviderControl. UnregisterSubscriber called by a runner's callback
    // for the runner's own subscriber id ends that runner once the callback
    // returns, without waiting for it.
    ResultCode RegisterPublisher(const std::string& topic, long& publisherId) override;
    ResultCode RegisterSubscriber(const std::string& subscriberName,
                                  const std::set<std::string>& topics, long& subscriberId) override;
    ResultCode UnregisterPublisher(long publisherId) override;
    ResultCode UnregisterSubscriber(long subscriberId) override;

    // IProvider
    ResultCode Push(long publisherId, long bundleId) override;

    // IWaiter
    ResultCode Wait(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) override;

    // ISubscriberRunner
    ResultCode Run(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber) override;

    /// Delivers to `subscriber` until a wait for `subscriberId` fails. The body
    /// of every runner thread.
    /// @param subscriberId the subscriber to wait for
    /// @param subscriber   receives the deliveries
    void WaitLoop(long subscriberId, const std::shared_ptr<ISubscriber>& subscriber);

    /// Text of the most recent failure of a registration, push or delivery
    /// operation. Not cleared by a later success.
    /// @return the text, empty if none was recorded
    std::string LastError() const;

private:
    struct RunnerEntry {
        explicit RunnerEntry(long id) : subscriberId(id) {}
        long subscriberId;
        std::thread thread;
        // Both guarded by runnersMutex, both written by the runner's thread.
        RunnerEntry* joining = nullptr;  // the runner this one's thread waits for
        bool ended = false;              // the thread is done with the client
    };

    MESSAGEBUS_LOCAL MessageBusClient() = default;

    // Releases the last share: stops the runners, then deletes the client,
    // unless a runner could not be stopped and may still use it.
    MESSAGEBUS_LOCAL static void Release(MessageBusClient* client);

    MESSAGEBUS_LOCAL bool CheckConnected();
    MESSAGEBUS_LOCAL ResultCode Fail(ResultCode code);
    MESSAGEBUS_LOCAL void SetLastError(std::string text);

    MESSAGEBUS_LOCAL void RunnerThread(RunnerEntry& entry, std::shared_ptr<ISubscriber> subscriber);
    MESSAGEBUS_LOCAL bool StopRunners();
    MESSAGEBUS_LOCAL bool JoinUnlessCircular(RunnerEntry& entry, RunnerEntry* waiter);
    MESSAGEBUS_LOCAL void JoinEndedReleasedRunners();

    std::list<RunnerEntry> runners;
    std::mutex runnersMutex;
    // Runners taken out of the registry without being joined: those that
    // unregistered their own subscriber, and those whose join would have
    // closed a circle of runners waiting for each other. They end on their
    // own; the next Run or UnregisterSubscriber joins those that have ended,
    // and the destructor waits for all of them. Guarded by runnersMutex.
    std::list<RunnerEntry> releasedRunners;
    std::atomic<bool> connected{false};  // set once, never cleared
    RuxClientConnector connector;
    mutable std::mutex lastErrorMutex;
    std::string lastError;
};

}  // namespace message_bus

/*
 * Implements the child-process roles of the reliability tests: each parses key=value arguments,
 * connects a BusClient, registers with the daemon and prints one stdout line per event. The
 * publisher encodes its index and sequence into each bundle and keeps a digest of what the service
 * accepted. The subscriber's Checker folds each delivery into an Observed shared with the role's
 * thread, which waits on its condition variable for the first delivery, the end markers or the
 * runner's release. BusRoles maps role names to these functions for RunTestsOrRole.
 */
#include "bus_roles.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bundle_stream.h"
#include "bus_client.h"

namespace reliability {

namespace {

using message_bus::ResultCode;
using Clock = std::chrono::steady_clock;

std::mutex printMutex;

// The lock keeps lines from the runner thread and the main thread whole; flushing matters because
// stdout is a pipe, which stdio would otherwise block-buffer.
void Print(const std::string& line) {
    std::lock_guard lock(printMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Code(ResultCode code) { return std::to_string(message_bus::ToInt(code)); }

// Returns on end of file or a read error; the bytes are discarded, so the parent signals by
// closing the pipe, not by what it writes.
void BlockUntilInputCloses() {
    char ignored;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
}

class Args {
public:
    // Arguments without '=' are ignored, a repeated key keeps its last value, and only the first
    // '=' splits, so "a=b=c" gives key a the value "b=c".
    explicit Args(const std::vector<std::string>& args) {
        for (const std::string& arg : args) {
            const auto equals = arg.find('=');
            if (equals != std::string::npos)
                values_[arg.substr(0, equals)] = arg.substr(equals + 1);
        }
    }
    std::string Get(const std::string& key, const std::string& otherwise = {}) const {
        const auto found = values_.find(key);
        return found == values_.end() ? otherwise : found->second;
    }
    long Number(const std::string& key, long otherwise = 0) const {
        const std::string text = Get(key);
        // An absent or empty value gives the default; text that is not a number makes std::stol
        // throw.
        return text.empty() ? otherwise : std::stol(text);
    }
    // Splits on commas: an empty value gives no items, "a,,b" gives a, an empty item and b.
    std::vector<std::string> List(const std::string& key) const {
        std::vector<std::string> items;
        std::istringstream text(Get(key));
        std::string item;
        while (std::getline(text, item, ',')) items.push_back(item);
        return items;
    }

private:
    std::map<std::string, std::string> values_;
};

// ---------------------------------------------------------------------------
// publisher

int PublisherRole(const std::vector<std::string>& raw) {
    const Args args(raw);
    const int index = static_cast<int>(args.Number("index"));
    const std::string mode = args.Get("mode", "retry");
    BusClient client;
    // Exit code 3 means the connection failed and 4 the registration, the same in every role.
    if (client.Connect(args.Get("connection")) != ResultCode::Ok) return 3;
    long id = -1;
    if (client.control->RegisterPublisher(args.Get("topic"), id) != ResultCode::Ok) return 4;
    Print("registered");

    // Static: the thread that sets it may outlive this function.
    static std::atomic<bool> stop{false};
    // In endless mode pushing starts at once and a detached thread sets stop when stdin closes; in
    // the other modes the role blocks here first, so the parent decides when pushing starts.
    if (mode == "endless") {
        // Runs until the process ends; stdin closing is the signal to stop.
        std::thread([] {
            BlockUntilInputCloses();
            stop = true;
        }).detach();
    } else {
        BlockUntilInputCloses();
    }

    Digests accepted;
    long refused = 0;
    // A full queue refuses the push as a whole: pushing it again later
    // keeps each subscriber's stream complete and in order.
    const auto pushUntilTaken = [&](std::uint32_t sequence) {
        // Retries only on kQueueFull, pausing 50, 100, 200 and so on up to 2000 microseconds; any
        // other result, success or failure, is returned at once.
        ResultCode result = client.bus->Push(id, Bundle(index, sequence));
        for (auto pause = std::chrono::microseconds(50); result == kQueueFull;
             pause = std::min(pause * 2, std::chrono::microseconds(2000))) {
            // Every refusal counts, so one bundle refused three times adds 3.
            ++refused;
            std::this_thread::sleep_for(pause);
            result = client.bus->Push(id, Bundle(index, sequence));
        }
        return result;
    };

    const long count = args.Number("count");
    // In endless mode only stop or a failed push ends the loop; otherwise sequences run 1 to
    // count.
    for (std::uint32_t sequence = 1; mode == "endless" ? !stop.load() : sequence <= count;
         ++sequence) {
        ResultCode result = ResultCode::Ok;
        // In once mode a refused sequence is skipped and never enters the accepted digest, so the
        // digest holds exactly what the service took.
        if (mode == "once") {
            result = client.bus->Push(id, Bundle(index, sequence));
            if (result == kQueueFull) {
                ++refused;
                continue;
            }
        } else {
            result = pushUntilTaken(sequence);
        }
        // A failure other than a full queue ends the role: it reports the push, probes whether
        // registering and unregistering still answer, and exits 0 without the end marker or the
        // accepted report.
        if (result != ResultCode::Ok) {
            // Each call first, then its text: the operands of + are not evaluated in order.
            Print("push " + Code(result) + " " + BusClient::LastError());
            // The probe's new id goes to ignored; only the original id is unregistered.
            long ignored = -1;
            const ResultCode registered =
                client.control->RegisterPublisher(args.Get("topic"), ignored);
            Print("register " + Code(registered) + " " + BusClient::LastError());
            const ResultCode unregistered = client.control->UnregisterPublisher(id);
            Print("unregister " + Code(unregistered) + " " + BusClient::LastError());
            return 0;
        }
        // Only taken bundles enter the digest; the end marker never does.
        accepted[index].Add(sequence);
        if (sequence == 1 && mode == "endless") Print("pushing");
    }
    // The refusals of the bundles themselves are reported, not the end marker's.
    const long bundlesRefused = refused;
    // The end marker goes through the retry path in every mode, once included, so each subscriber
    // can count its end.
    const ResultCode ended = pushUntilTaken(kEndMarker);
    Print("accepted" + Describe(accepted) + " refused " + std::to_string(bundlesRefused) + " end " +
          Code(ended));
    // Unregisters only after the report line and prints the result whether or not it succeeded.
    Print("unregistered " + Code(client.control->UnregisterPublisher(id)));
    return 0;
}

// ---------------------------------------------------------------------------
// subscriber

// What a subscriber received, kept beyond the life of the subscriber object.
struct Observed {
    // Guards each field below: the runner thread writes them in OnMessage and in the Checker's
    // destructor while the role's thread reads them.
    std::mutex mutex;
    // Notified after each delivery and on release, waking waits for first, ends or released.
    std::condition_variable changed;
    // Keyed by publisher index; end markers are not added.
    Digests digests;
    // Deliveries whose publisher index is out of range or whose topic differs from that
    // publisher's topic.
    long wrongTopic = 0;
    // End markers from any publisher, counted together.
    long ends = 0;
    bool first = false;
    // Set by the Checker's destructor, so the role's waits end even if the awaited deliveries
    // never come.
    bool released = false;
};

// Runs on the runner's thread; Observed is held by shared pointer so the role can still read it
// after the runner lets the Checker go.
class Checker final : public message_bus::ISubscriber {
public:
    Checker(std::shared_ptr<Observed> observed, std::vector<std::string> publisherTopics,
            std::chrono::microseconds delay)
        : observed_(std::move(observed)),
          publisherTopics_(std::move(publisherTopics)),
          delay_(delay) {}

    ~Checker() override {
        {
            // Setting released under the lock before notifying means a waiter that just tested its
            // predicate cannot miss the wake.
            std::lock_guard lock(observed_->mutex);
            observed_->released = true;
        }
        observed_->changed.notify_all();
        Print("runner ended");
    }

    ResultCode OnMessage(const std::string& topic, long bundleId) override {
        const int publisher = PublisherOf(bundleId);
        const std::uint32_t sequence = SequenceOf(bundleId);
        {
            std::lock_guard lock(observed_->mutex);
            // An index beyond the list, e.g. index 2 with publishers=a,b, counts as wrong, yet its
            // sequence still enters digests[2].
            if (publisher < 0 || static_cast<std::size_t>(publisher) >= publisherTopics_.size() ||
                topic != publisherTopics_[static_cast<std::size_t>(publisher)]) {
                ++observed_->wrongTopic;
            }
            if (sequence == kEndMarker) {
                ++observed_->ends;
            } else {
                observed_->digests[publisher].Add(sequence);
            }
            observed_->first = true;
        }
        observed_->changed.notify_all();
        // The delay comes after unlocking and notifying, so it only holds up the return to the
        // runner while the role's thread can still read Observed.
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        return ResultCode::Ok;
    }

private:
    std::shared_ptr<Observed> observed_;
    std::vector<std::string> publisherTopics_;
    std::chrono::microseconds delay_;
};

int SubscriberRole(const std::vector<std::string>& raw) {
    const Args args(raw);
    // Any value other than stdin or exit, such as unregister, skips the stdin wait and unregisters
    // at once.
    const std::string end = args.Get("end", "stdin");
    // 0, the default, means the role does not wait for end markers.
    const long ends = args.Number("ends");
    BusClient client;
    if (client.Connect(args.Get("connection")) != ResultCode::Ok) return 3;
    const auto topics = args.List("topics");
    long id = -1;
    if (client.control->RegisterSubscriber(args.Get("name"), {topics.begin(), topics.end()}, id) !=
        ResultCode::Ok) {
        return 4;
    }
    Print("subscribed");
    const auto observed = std::make_shared<Observed>();
    // Exit 5 means the runner did not start; the role keeps only Observed, the Checker goes to the
    // runner.
    if (client.runner->Run(
            id, std::make_shared<Checker>(observed, args.List("publishers"),
                                          std::chrono::microseconds(args.Number("delay_us")))) !=
        ResultCode::Ok) {
        return 5;
    }
    {
        std::unique_lock lock(observed->mutex);
        // Also wakes on released, so a runner that ends before any delivery cannot leave the role
        // blocked; "first" is printed either way.
        observed->changed.wait(lock, [&] { return observed->first || observed->released; });
    }
    Print("first");
    if (end == "exit") return 0;  // the client's exit-time destructor stops the runner
    if (ends > 0) {
        std::unique_lock lock(observed->mutex);
        observed->changed.wait(lock, [&] { return observed->ends >= ends || observed->released; });
        // "complete" is printed only when the count was reached, not when the wait ended on
        // release.
        if (observed->ends >= ends) Print("complete");
    }
    if (end == "stdin") BlockUntilInputCloses();

    // Times the unregister call in milliseconds, reported on the unregistered line.
    const auto started = Clock::now();
    const ResultCode unregistered = client.control->UnregisterSubscriber(id);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    Print("unregistered " + Code(unregistered) + " " + std::to_string(took.count()) + " " +
          (unregistered == ResultCode::Ok ? std::string() : BusClient::LastError()));
    // Locked because a runner thread still running writes the same fields.
    std::lock_guard lock(observed->mutex);
    Print("report" + Describe(observed->digests) +
          " wrong=" + std::to_string(observed->wrongTopic));
    return 0;
}

// ---------------------------------------------------------------------------
// waiter and exchange

class Discard final : public message_bus::ISubscriber {
public:
    // Accepts and drops any delivery; the waiter role only needs to learn how Wait ends.
    ResultCode OnMessage(const std::string&, long) override { return ResultCode::Ok; }
};

int WaiterRole(const std::vector<std::string>& raw) {
    const Args args(raw);
    BusClient client;
    if (client.Connect(args.Get("connection")) != ResultCode::Ok) return 3;
    long id = -1;
    if (client.control->RegisterSubscriber("waiter", {args.Get("topic")}, id) != ResultCode::Ok)
        return 4;
    Print("waiting");
    // Blocks this thread until the Wait returns; its code and the client's error text go to the
    // parent.
    const ResultCode waited = client.waiter->Wait(id, std::make_shared<Discard>());
    Print("wait " + Code(waited) + " " + BusClient::LastError());
    return 0;
}

int IdleRole(const std::vector<std::string>& raw) {
    const Args args(raw);
    BusClient client;
    if (client.Connect(args.Get("connection")) != ResultCode::Ok) return 3;
    const auto topics = args.List("topics");
    long id = -1;
    if (client.control->RegisterSubscriber("idle", {topics.begin(), topics.end()}, id) !=
        ResultCode::Ok) {
        return 4;
    }
    Print("subscribed");
    // No runner or waiter is started, so deliveries to this subscriber are never taken; it returns
    // without unregistering.
    BlockUntilInputCloses();
    return 0;
}

// matched_ refers to the caller's local, which the caller reads after Wait returns.
class Expecting final : public message_bus::ISubscriber {
public:
    explicit Expecting(long expected, bool& matched) : expected_(expected), matched_(matched) {}
    ResultCode OnMessage(const std::string&, long bundleId) override {
        // Assigned, not combined, so if several bundles arrive the last one decides.
        matched_ = bundleId == expected_;
        return ResultCode::Ok;
    }

private:
    long expected_;
    bool& matched_;
};

int ExchangeRole(const std::vector<std::string>& raw) {
    const Args args(raw);
    BusClient client;
    if (client.Connect(args.Get("connection")) != ResultCode::Ok) return 3;
    long publisher = -1;
    long subscriber = -1;
    const std::string topic = args.Get("topic");
    // Publisher and subscriber share the topic, so each push comes back to this process's own
    // subscriber.
    if (client.control->RegisterPublisher(topic, publisher) != ResultCode::Ok ||
        client.control->RegisterSubscriber("exchange", {topic}, subscriber) != ResultCode::Ok) {
        return 4;
    }
    const long count = args.Number("count", 1);
    // Bundle ids here are plain 1 to count, not publisher-encoded; each is pushed and taken by one
    // Wait before the next, so the delivered id must equal the one just pushed.
    for (long bundle = 1; bundle <= count; ++bundle) {
        bool matched = false;
        // The checks stop at the first failure; exit 5 covers a failed push, a failed Wait or a
        // mismatch, with the bundle number printed.
        if (client.bus->Push(publisher, bundle) != ResultCode::Ok ||
            client.waiter->Wait(subscriber, std::make_shared<Expecting>(bundle, matched)) !=
                ResultCode::Ok ||
            !matched) {
            Print("failed at " + std::to_string(bundle) + " " + BusClient::LastError());
            return 5;
        }
    }
    // Exit 6 if either unregister fails; when the subscriber's fails, the publisher is not
    // unregistered.
    if (client.control->UnregisterSubscriber(subscriber) != ResultCode::Ok ||
        client.control->UnregisterPublisher(publisher) != ResultCode::Ok) {
        return 6;
    }
    Print("served " + std::to_string(count));
    return 0;
}

}  // namespace

const std::map<std::string, testing_support::TestRole>& BusRoles() {
    // Built once on first call; the keys are the names that follow the role flag.
    static const std::map<std::string, testing_support::TestRole> roles{
        {"publisher", PublisherRole}, {"subscriber", SubscriberRole},
        {"waiter", WaiterRole},       {"exchange", ExchangeRole},
        {"idle", IdleRole},
    };
    return roles;
}

std::vector<std::string> RoleArgs(const std::map<std::string, std::string>& values) {
    std::vector<std::string> args;
    // Keys come out in sorted map order; a value containing '=' survives, since Args splits at the
    // first '='.
    for (const auto& [key, value] : values) args.push_back(key + "=" + value);
    return args;
}

std::string LineStartingWith(testing_support::ChildProcess& child, const std::string& prefix,
                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A timeout or the end of the child's output returns empty at once; lines read before the
        // match are consumed and lost.
        if (!child.ReadLine(line, left)) return {};
        // rfind from position 0 tests only for a prefix.
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
}

}  // namespace reliability

// mbus top: a live view of a running bus service. On a terminal it redraws
// the screen about once a second with rates, queue depths and refusals per
// topic and per subscriber, until `q` or Ctrl-C; otherwise it prints plain
// key=value lines, one block per refresh, for logs and scripts.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "insight_client.h"
#include "report_text.h"

namespace mbus {

namespace {

using Clock = std::chrono::steady_clock;

// The defaults (the "messagebus" connection, 1 second, unlimited refreshes) hold unless the
// command line overrides them.
struct TopOptions {
    std::string connection = "messagebus";
    double interval = 1.0;
    long count = 0;  // refreshes; 0: until q or Ctrl-C
};

// This flag is written from a signal handler, which is why it is a volatile sig_atomic_t. Pause
// reads it between waits.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void RequestStop(int) { stopRequested = 1; }

// One reading of the service, and the rates against the one before.
struct Sample {
    // The time is taken before the three queries, and the rates divide by the difference between
    // two such times.
    Clock::time_point taken;
    StatReport stat;
    std::vector<TopicReport> topics;
    std::vector<SubscriberReport> subscribers;
};

// Rates are keyed by topic name and by subscriber id, so each row of the later sample can find its
// own rate.
struct Rates {
    double pushed = 0;
    double delivered = 0;
    std::map<std::string, double> topicPushed;
    std::map<std::int64_t, double> subscriberDelivered;
};

// A counter of 1500 now and 1000 before, over 0.5 s, gives 1000 per second. A counter lower than
// before, or no elapsed time, gives 0 instead of an unsigned wrap or a division by zero.
double PerSecond(std::uint64_t now, std::uint64_t before, double seconds) {
    return now >= before && seconds > 0 ? static_cast<double>(now - before) / seconds : 0.0;
}

// An entry is filled for every topic and subscriber of `now`, which lets PlainLines and Screen
// read them with at(). A topic or subscriber absent from `before` is counted from 0, because
// operator[] inserts a zero.
Rates RatesBetween(const Sample& before, const Sample& now) {
    const double seconds = std::chrono::duration<double>(now.taken - before.taken).count();
    Rates rates;
    rates.pushed = PerSecond(now.stat.pushed, before.stat.pushed, seconds);
    rates.delivered = PerSecond(now.stat.delivered, before.stat.delivered, seconds);
    std::map<std::string, std::uint64_t> topicsBefore;
    for (const auto& t : before.topics) topicsBefore[t.topic] = t.pushed;
    for (const auto& t : now.topics) {
        rates.topicPushed[t.topic] = PerSecond(t.pushed, topicsBefore[t.topic], seconds);
    }
    std::map<std::int64_t, std::uint64_t> subscribersBefore;
    for (const auto& s : before.subscribers) subscribersBefore[s.id] = s.delivered;
    for (const auto& s : now.subscribers) {
        rates.subscriberDelivered[s.id] = PerSecond(s.delivered, subscribersBefore[s.id], seconds);
    }
    return rates;
}

// The queries stop at the first one that fails, and its message is returned. An empty optional
// means all three succeeded.
std::optional<std::string> Read(InsightClient& client, Sample& sample) {
    sample.taken = Clock::now();
    if (auto error = client.Stat(sample.stat)) return error;
    if (auto error = client.Topics(sample.topics)) return error;
    return client.Subscribers(sample.subscribers, false);
}

// One "total" line comes first, then one line per topic and one per subscriber. The name is the
// last field, so spaces in a name do not shift the fields before it.
std::string PlainLines(const Sample& s, const Rates& r) {
    std::string out = fmt::format(
        "total pushed/s={:.1f} delivered/s={:.1f} refused={} queued={} publishers={} "
        "subscribers={} connections={}\n",
        r.pushed, r.delivered, s.stat.refused, s.stat.queued, s.stat.publishers, s.stat.subscribers,
        s.stat.connections);
    for (const auto& t : s.topics) {
        out += fmt::format(
            "topic pushed/s={:.1f} refused={} publishers={} subscribers={} topic={}\n",
            r.topicPushed.at(t.topic), t.refused, t.publishers, t.subscribers, Printable(t.topic));
    }
    for (const auto& sub : s.subscribers) {
        out += fmt::format("subscriber id={} delivered/s={:.1f} queued={} refused={} name={}\n",
                           sub.id, r.subscriberDelivered.at(sub.id), sub.queued, sub.refused,
                           Printable(sub.name));
    }
    return out;
}

std::string Screen(const std::string& connection, const Sample& s, const Rates& r) {
    // Each refresh repaints the whole screen from the top left, so rows of topics or subscribers
    // that have gone leave nothing behind.
    std::string out = "\x1b[H\x1b[2J";  // home, clear
    out += fmt::format(
        "mbus top: {}   up {:.0f} s   {} connections   q or Ctrl-C quits\n"
        "pushed {:.1f}/s   delivered {:.1f}/s   refused {}   queued {} (limit {})\n\n",
        Printable(connection), s.stat.uptimeSeconds, s.stat.connections, r.pushed, r.delivered,
        s.stat.refused, s.stat.queued, s.stat.queueLimit);
    // The name columns start at the widths of their headers, "TOPIC" (5) and "SUBSCRIBER" (10),
    // and grow to the widest printable name.
    std::size_t width = 5;
    for (const auto& t : s.topics) width = std::max(width, Printable(t.topic).size());
    out += fmt::format("{:<{}}  {:>10}  {:>10}  {:>4}  {:>4}\n", "TOPIC", width, "PUSHED/S",
                       "REFUSED", "PUB", "SUB");
    for (const auto& t : s.topics) {
        out += fmt::format("{:<{}}  {:>10.1f}  {:>10}  {:>4}  {:>4}\n", Printable(t.topic), width,
                           r.topicPushed.at(t.topic), t.refused, t.publishers, t.subscribers);
    }
    width = 10;
    for (const auto& sub : s.subscribers) width = std::max(width, Printable(sub.name).size());
    out += fmt::format("\n{:>6}  {:<{}}  {:>12}  {:>8}  {:>10}\n", "ID", "SUBSCRIBER", width,
                       "DELIVERED/S", "QUEUED", "REFUSED");
    for (const auto& sub : s.subscribers) {
        out += fmt::format("{:>6}  {:<{}}  {:>12.1f}  {:>8}  {:>10}\n", sub.id, Printable(sub.name),
                           width, r.subscriberDelivered.at(sub.id), sub.queued, sub.refused);
    }
    return out;
}

// The terminal of stdin in single-key mode without echo, restored on exit.
class KeyMode {
public:
    KeyMode() {
        // When stdin is not a terminal, or its settings cannot be read, nothing is changed and
        // Active stays false. In that case `q` is never polled.
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        // With ICANON off, keys arrive without Enter. VMIN and VTIME of 0 make read return at
        // once, even when no key is waiting.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~KeyMode() {
        // Only settings that were actually changed are restored.
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;

    bool Active() const { return active_; }

private:
    termios saved_{};
    bool active_ = false;
};

// Waits up to `interval` seconds; false when the user asked to quit.
bool Pause(double interval, bool keys) {
    // The loop re-measures what is left after each wake, because poll returns early on any key or
    // on a signal. With `keys` false, poll watches no descriptor and simply sleeps.
    const auto until = Clock::now() + std::chrono::duration<double>(interval);
    while (stopRequested == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // The remaining time is truncated to whole milliseconds, so a remainder under 1 ms counts
        // as done.
        if (left <= 0) return true;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, keys ? 1 : 0, static_cast<int>(left));
        if (ready > 0 && (input.revents & POLLIN) != 0) {
            char key = 0;
            if (read(STDIN_FILENO, &key, 1) == 1 && (key == 'q' || key == 'Q')) return false;
        }
    }
    // This is reached only after Ctrl-C or SIGTERM set the flag.
    return false;
}

int RunTop(const TopOptions& options) {
    // The first reading is taken before the loop, so the very first refresh already shows rates.
    // Each pass then waits, reads, prints, and makes the new reading the baseline.
    InsightClient client;
    if (auto error = client.Connect(options.connection)) {
        ReportError("top", *error);
        return 1;
    }
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    struct sigaction action {};
    action.sa_handler = RequestStop;  // no SA_RESTART: poll returns at once
    // Ctrl-C and SIGTERM only set the flag instead of ending the process, so the loop exits
    // normally and KeyMode's destructor restores the terminal.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // `q` works whenever stdin is a terminal, also with the output in a file.
    KeyMode keys;

    Sample before;
    if (auto error = Read(client, before)) {
        ReportError("top", *error);
        return 1;
    }
    // --count limits the number of refreshes printed, not readings taken. Zero means no limit.
    for (long refresh = 0; options.count == 0 || refresh < options.count; ++refresh) {
        if (!Pause(options.interval, keys.Active())) break;
        Sample now;
        if (auto error = Read(client, now)) {
            if (terminal) std::fputs("\n", stdout);
            ReportError("top", *error);
            return 1;
        }
        const Rates rates = RatesBetween(before, now);
        const std::string text =
            terminal ? Screen(options.connection, now, rates) : PlainLines(now, rates);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        // The new reading becomes the baseline for the next rates.
        before = std::move(now);
    }
    return 0;
}

}  // namespace

void AddTopCommand(CLI::App& app, int& status) {
    // The options live in a shared_ptr because the callback runs inside parse(), after this
    // function has returned. CLI11 stores the parsed values into those fields before the callback
    // calls RunTop.
    auto options = std::make_shared<TopOptions>();
    CLI::App* top = app.add_subcommand(
        "top", "Watch a running messagebusd: rates, queues and refusals, refreshed every second");
    top->add_option("--connection", options->connection,
                    "Static connection name of the bus service")
        ->type_name("NAME")
        ->capture_default_str()
        ->check(cli::ValidName());
    top->add_option("--interval", options->interval,
                    "Seconds between refreshes, 0.1 to 3600 (default: 1)")
        ->type_name("SECONDS")
        ->check(kRefreshInterval);
    top->add_option("--count", options->count, "Exit after N refreshes (default: at q or Ctrl-C)")
        ->type_name("N")
        ->check(kCount);
    top->callback([options, &status] { status = RunTop(*options); });
}

}  // namespace mbus

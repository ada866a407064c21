// Host logger: one line per record on stderr, or a sink the application
// installs. The root logger is created on first use and never destroyed, so
// code that runs during exit-time destruction can still log.
#include "rux/logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

namespace rux::logger {

struct RUXLogger::State {
    std::atomic<int> threshold{static_cast<int>(LogLevel::Warning)};
    std::mutex sinkMutex;
    std::shared_ptr<const LogSink> sink;  // null: the stderr sink
};

namespace {

constexpr std::array<const char*, 6> kLevelNames = {"trace",   "debug", "info",
                                                    "warning", "error", "critical"};

class RootLoggerImpl final : public RUXLogger {};

void WriteToStderr(const LogRecord& record) {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d} [{}] {}:{} {}: {}\n", utc, micros,
                                   RUXLogger::LevelName(record.level), record.file, record.line,
                                   record.function, record.message);
    // One write per record keeps lines of concurrent threads whole.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace

RUXLogger::RUXLogger() : state_(new State) {
    const char* env = std::getenv("RUX_LOG_LEVEL");
    if (env == nullptr) return;
    LogLevel level{};
    if (ParseLevel(env, level)) {
        state_->threshold.store(static_cast<int>(level));
        return;
    }
    // A mistyped level would otherwise go unnoticed: say so once, on stderr
    // (no sink can be installed before the logger exists), and keep the default.
    std::string message = fmt::format(
        "RUX_LOG_LEVEL '{}' is not a level; the accepted values are 0 to 5 or trace, debug, "
        "info, warning, error, critical; using warning",
        env);
    std::string& text = message;
    WriteToStderr(LogRecord{LogLevel::Warning, __FILE__, __LINE__, __func__, text});
}

RUXLogger::~RUXLogger() { delete state_; }

RUXLogger& RUXLogger::RootLogger() {
    // Deliberately leaked: it must outlive every static destructor that logs.
    static RUXLogger* const root = new RootLoggerImpl();
    return *root;
}

bool RUXLogger::IsEnabled(LogLevel level) const {
    return static_cast<int>(level) >= state_->threshold.load(std::memory_order_relaxed);
}

void RUXLogger::LogImpl(LogLevel level, const char* file, int line, const char* function,
                        std::string& message) {
    if (!IsEnabled(level)) return;
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(state_->sinkMutex);
        sink = state_->sink;
    }
    const LogRecord record{level, file != nullptr ? file : "?", line,
                           function != nullptr ? function : "?", message};
    if (sink) {
        (*sink)(record);
    } else {
        WriteToStderr(record);
    }
}

void RUXLogger::SetThreshold(LogLevel level) { state_->threshold.store(static_cast<int>(level)); }

LogLevel RUXLogger::Threshold() const { return static_cast<LogLevel>(state_->threshold.load()); }

LogSink RUXLogger::SetSink(LogSink sink) {
    std::shared_ptr<const LogSink> next =
        sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(state_->sinkMutex);
    std::shared_ptr<const LogSink> previous = std::exchange(state_->sink, std::move(next));
    return previous ? *previous : LogSink{};
}

const char* RUXLogger::LevelName(LogLevel level) {
    const auto index = static_cast<size_t>(level);
    return index < kLevelNames.size() ? kLevelNames[index] : "unknown";
}

bool RUXLogger::ParseLevel(const std::string& text, LogLevel& level) {
    for (size_t i = 0; i < kLevelNames.size(); ++i) {
        if (text == kLevelNames[i] || text == std::to_string(i)) {
            level = static_cast<LogLevel>(i);
            return true;
        }
    }
    return false;
}

}  // namespace rux::logger

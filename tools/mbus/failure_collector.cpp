/*
 * Redirects the root logger for as long as an instance lives. The constructor lowers the threshold
 * to Warning if it was above, and installs a sink that stores warnings and errors instead of
 * printing them. The destructor restores the previous sink and threshold. FirstMessage returns the
 * first stored text.
 */
#include "failure_collector.h"

#include <string_view>
#include <utility>

namespace mbus {

using rux::logger::LogLevel;
using rux::logger::RUXLogger;

FailureCollector::FailureCollector() : threshold_(RUXLogger::RootLogger().Threshold()) {
    if (threshold_ > LogLevel::Warning) RUXLogger::RootLogger().SetThreshold(LogLevel::Warning);
    previous_ = RUXLogger::RootLogger().SetSink([this](const rux::logger::LogRecord& record) {
        if (record.level < LogLevel::Warning) return;
        std::lock_guard lock(mutex_);
        messages_.push_back(record.message);
    });
}

FailureCollector::~FailureCollector() {
    RUXLogger::RootLogger().SetSink(std::move(previous_));
    RUXLogger::RootLogger().SetThreshold(threshold_);
}

std::string FailureCollector::FirstMessage() const {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return {};
    // The platform's records start with the tag of their source.
    constexpr std::string_view kTag = "[rux-ipc] ";
    std::string text = messages_.front();
    if (text.rfind(kTag, 0) == 0) text.erase(0, kTag.size());
    return text;
}

}  // namespace mbus

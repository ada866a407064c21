/*
 * Installs a root-logger sink that copies each record into a mutex-guarded list, and on
 * destruction removes the sink and restores the earlier threshold.
 */
#include "log_capture.h"

namespace testing_support {

using rux::logger::RUXLogger;

LogCapture::LogCapture(rux::logger::LogLevel threshold)
    : previousThreshold_(RUXLogger::RootLogger().Threshold()) {
    RUXLogger::RootLogger().SetThreshold(threshold);
    // The sink captures this, so the destructor must detach it first; the lock covers records
    // logged from other threads.
    RUXLogger::RootLogger().SetSink([this](const rux::logger::LogRecord& record) {
        std::lock_guard lock(mutex_);
        records_.push_back(
            {record.level, record.file, record.line, record.function, record.message});
    });
}

LogCapture::~LogCapture() {
    RUXLogger::RootLogger().SetSink(nullptr);
    RUXLogger::RootLogger().SetThreshold(previousThreshold_);
}

std::vector<CapturedRecord> LogCapture::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> messages;
    for (const auto& record : Records()) messages.push_back(record.message);
    return messages;
}

}  // namespace testing_support

// Collects the records the library hands to the root logger while it lives.
#pragma once

#include <rux/logger.h>

#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

struct CapturedRecord {
    rux::logger::LogLevel level;
    std::string file;
    int line;
    std::string function;
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(rux::logger::LogLevel threshold = rux::logger::LogLevel::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> Records() const;
    std::vector<std::string> Messages() const;

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
    rux::logger::LogLevel previousThreshold_;
};

}  // namespace testing_support

// Collects what the library and the platform log while the tool connects,
// so that a failure is reported in the tool's own one line instead of as
// log records.
#pragma once

#include <rux/logger.h>

#include <mutex>
#include <string>
#include <vector>

namespace mbus {

// Keeps the warnings and errors logged during its life, so that the tool can
// report the first (the cause) in its own one-line message. They are
// collected even when RUX_LOG_LEVEL would drop them, and not printed.
class FailureCollector {
public:
    FailureCollector();
    ~FailureCollector();
    FailureCollector(const FailureCollector&) = delete;
    FailureCollector& operator=(const FailureCollector&) = delete;

    // The first record's text without the tag of its source; empty if none.
    std::string FirstMessage() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    rux::logger::LogLevel threshold_;
    rux::logger::LogSink previous_;
};

}  // namespace mbus

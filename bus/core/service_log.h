// Logging of the bus service through the platform's logger. A record is
// composed only when its level is enabled, so disabled records cost one query.
#pragma once

#include <fmt/format.h>
#include <rux/logger.h>

#include <string>

namespace message_bus::service::detail {

// A record that cannot be composed (out of memory) is dropped: a log line
// never turns an operation that has taken effect into a failure.
template <typename... Args>
void LogRecord(rux::logger::LogLevel level, const char* file, int line, const char* function,
               fmt::string_view format, const Args&... args) noexcept {
    try {
        std::string message = fmt::vformat(format, fmt::make_format_args(args...));
        rux::logger::RUXLogger::RootLogger().LogImpl(level, file, line, function, message);
    } catch (...) {
    }
}

}  // namespace message_bus::service::detail

#define BUS_LOG(level, ...)                                                                \
    do {                                                                                   \
        if (::rux::logger::RUXLogger::RootLogger().IsEnabled(level)) {                     \
            ::message_bus::service::detail::LogRecord(level, __FILE__, __LINE__, __func__, \
                                                      __VA_ARGS__);                        \
        }                                                                                  \
    } while (false)

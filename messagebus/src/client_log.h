// The one logging routine of the library. A record is composed only when the
// root logger has its level enabled: MB_LOG asks first, so a disabled level
// costs the query and nothing else (no argument is even evaluated).
#pragma once

#include <fmt/format.h>
#include <rux/logger.h>

#include <string>

namespace message_bus::detail {

using rux::logger::LogLevel;

template <typename... Args>
void LogRecord(rux::logger::RUXLogger& logger, LogLevel level, const char* file, int line,
               const char* function, fmt::string_view format, const Args&... args) {
    std::string message = fmt::vformat(format, fmt::make_format_args(args...));
    logger.LogImpl(level, file, line, function, message);
}

}  // namespace message_bus::detail

#define MB_LOG(level, ...) MB_LOG_AS(__func__, level, __VA_ARGS__)

// As MB_LOG, for a site in a helper that does the work of `function` and
// logs under its name.
#define MB_LOG_AS(function, level, ...)                                                     \
    do {                                                                                    \
        if (::rux::logger::RUXLogger::RootLogger().IsEnabled(level)) {                      \
            ::message_bus::detail::LogRecord(::rux::logger::RUXLogger::RootLogger(), level, \
                                             __FILE__, __LINE__, function, __VA_ARGS__);    \
        }                                                                                   \
    } while (false)

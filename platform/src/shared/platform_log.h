// Log records of the host stand-in itself, through the root logger. The text
// is composed only when the level is enabled.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "rux/logger.h"

namespace rux::host {

template <typename... Args>
void PlatformLog(logger::LogLevel level, const char* file, int line, const char* function,
                 fmt::format_string<Args...> format, Args&&... args) {
    auto& root = logger::RUXLogger::RootLogger();
    if (!root.IsEnabled(level)) return;
    std::string message = "[rux-ipc] " + fmt::format(format, std::forward<Args>(args)...);
    root.LogImpl(level, file, line, function, message);
}

}  // namespace rux::host

#define RUX_PLATFORM_LOG(level, ...) \
    ::rux::host::PlatformLog(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

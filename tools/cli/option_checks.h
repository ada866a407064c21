// Checks of command-line values shared by messagebusd and mbus. Each refuses
// a value with one short text that says what the value must be, with its
// range; CLI11 puts the option's name in front ("--queue-limit: ...").
//
//   app.add_option("--queue-limit", limit)->check(cli::IntegerInRange(1, 16777216));
#pragma once

#include <rux/host_services.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace cli {

// A whole number in decimal from `min` to `max`, nothing else around it. A
// value outside the 64-bit range is refused, never clamped.
inline CLI::Validator IntegerInRange(std::int64_t min, std::int64_t max) {
    const std::string range =
        "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, range](std::string& text) {
            std::int64_t value = 0;
            const char* first = text.data();
            const char* last = text.data() + text.size();
            const auto [end, error] = std::from_chars(first, last, value);
            if (text.empty() || error != std::errc() || end != last || value < min || value > max) {
                return "'" + text + "' is not " + range;
            }
            return std::string();
        },
        "");
}

// A number from `min` to `max`, fractions allowed.
inline CLI::Validator NumberInRange(double min, double max) {
    auto text = [](double value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.12g", value);
        return std::string(buffer);
    };
    const std::string range = "a number from " + text(min) + " to " + text(max);
    return CLI::Validator(
        [min, max, range](std::string& input) {
            char* end = nullptr;
            const double value = std::strtod(input.c_str(), &end);
            // strtod alone would also take leading spaces, "inf", "nan" and hex.
            const bool decimal = !input.empty() &&
                                 input.find_first_not_of("0123456789.eE+-") == std::string::npos &&
                                 *end == '\0';
            if (!decimal || !std::isfinite(value) || value < min || value > max) {
                return "'" + input + "' is not " + range;
            }
            return std::string();
        },
        "");
}

// A name that reaches look-ups and the file system (connection and server
// names), by the platform's rule.
inline CLI::Validator ValidName() {
    return CLI::Validator(
        [](std::string& name) {
            if (name.empty()) return std::string("must not be empty");
            return rux::host::IsValidName(name)
                       ? std::string()
                       : "'" + name +
                             "' is not a valid name (1 to 255 bytes, no '/', no '..', no control "
                             "characters)";
        },
        "");
}

// A directory, or a path where one can be made: it does not exist yet and
// its parent does.
inline CLI::Validator DirectoryOrCreatable() {
    return CLI::Validator(
        [](std::string& path) {
            if (path.empty()) return std::string("must not be empty");
            struct stat status {};
            if (::stat(path.c_str(), &status) == 0) {
                return S_ISDIR(status.st_mode) ? std::string()
                                               : "'" + path + "' exists and is not a directory";
            }
            const std::size_t slash = path.find_last_of('/');
            const std::string parent = slash == std::string::npos ? std::string(".")
                                       : slash == 0               ? std::string("/")
                                                                  : path.substr(0, slash);
            if (::stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
                return "'" + path + "' does not exist, and neither does its parent directory '" +
                       parent + "'";
            }
            return std::string();
        },
        "");
}

}  // namespace cli

// Checks of the tool's arguments, with messages that say in a few words what
// a value must look like (CLI11's own range checks print the whole range).
#pragma once

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace mbus {

// A whole number of at least 1 that fits a long.
inline const CLI::Validator kPositiveCount(
    [](std::string& text) {
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno == ERANGE || value < 1) {
            return "'" + text + "' is not a whole number of at least 1";
        }
        return std::string();
    },
    "");

// A number above 0, fractions allowed.
inline const CLI::Validator kPositiveRate(
    [](std::string& text) {
        errno = 0;
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || errno == ERANGE || !(value > 0)) {
            return "'" + text + "' is not a number above 0";
        }
        return std::string();
    },
    "");

// Topics and subscriber names: the bus service refuses empty ones.
inline const CLI::Validator kNonEmpty(
    [](std::string& text) { return text.empty() ? std::string("must not be empty") : std::string(); },
    "");

}  // namespace mbus

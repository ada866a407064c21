// Numbers on the benchmarks' command lines and in their children's report
// lines.
#pragma once

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace bench {

// `text` as a whole number of at least `least`; empty if it is not one.
inline std::optional<long> ParseNumber(std::string_view text, long least = 1) {
    long value = 0;
    const char* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || next != end || value < least) return std::nullopt;
    return value;
}

// Reads a report line "TAG FIELD..." into `fields`; false unless it starts
// with `tag` and every field could be read.
template <typename... Fields>
bool ParseReport(const std::string& line, std::string_view tag, Fields&... fields) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != tag) return false;
    return static_cast<bool>((in >> ... >> fields));
}

}  // namespace bench

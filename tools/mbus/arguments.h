// The ranges of the tool's numeric arguments (see cli/option_checks.h for
// the checks and their one-line messages).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "cli/option_checks.h"

namespace mbus {

// Bundle ids are 64-bit signed numbers on the wire; anything else is refused,
// never clamped.
inline const CLI::Validator kBundleId = cli::IntegerInRange(
    std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());

// Bundles to push or deliveries to wait for: at least 1, and ids up to the
// count must fit a bundle id.
inline const CLI::Validator kCount =
    cli::IntegerInRange(1, std::numeric_limits<std::int64_t>::max());

// Bundles per second: from one in a thousand seconds to more than any bus takes.
inline const CLI::Validator kRate = cli::NumberInRange(0.001, 1e9);

// mbus demo: a trillion bundles would run for days already.
inline const CLI::Validator kDemoBundles = cli::IntegerInRange(1, 1000000000000);

// mbus demo: subscribers and topics.
inline const CLI::Validator kDemoCount = cli::IntegerInRange(1, 1000);

// mbus top: seconds between refreshes.
inline const CLI::Validator kRefreshInterval = cli::NumberInRange(0.1, 3600);

// Topics and subscriber names: the bus service refuses empty ones.
inline const CLI::Validator kNonEmpty(
    [](std::string& text) {
        return text.empty() ? std::string("must not be empty") : std::string();
    },
    "");

}  // namespace mbus

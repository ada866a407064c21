// How much a reliability test does. The figures in the tests are what CI
// runs, in every build; MESSAGEBUS_SOAK=<factor> multiplies counts and
// deadlines (make soak). Which sanitizer a build has, for the figures that
// only a plain build can judge (memory).
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace reliability {

inline long SoakFactor() {
    const char* soak = std::getenv("MESSAGEBUS_SOAK");
    const long factor = soak != nullptr ? std::atol(soak) : 1;
    return factor > 1 ? factor : 1;
}

inline constexpr bool kThreadSanitizer =
#if defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

inline constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// `normal` as CI runs it, scaled for soak runs.
inline long Scaled(long normal) { return normal * SoakFactor(); }

inline std::chrono::seconds ScaledDeadline(std::chrono::seconds normal) {
    return normal * SoakFactor();
}

}  // namespace reliability

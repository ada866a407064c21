/*
 * Counts context switches, voluntary and involuntary together: for any process by summing the two
 * counters in each of its threads' /proc status files, for this process through getrusage.
 */
#include "context_switches.h"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

namespace {

// Lines without a colon are skipped; a file that cannot be opened adds nothing, so it gives 0.
std::int64_t ThreadSwitches(const std::filesystem::path& status) {
    std::ifstream in(status);
    std::int64_t total = 0;
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        if (name == "voluntary_ctxt_switches" || name == "nonvoluntary_ctxt_switches") {
            total += std::stoll(line.substr(colon + 1));
        }
    }
    return total;
}

}  // namespace

std::int64_t ContextSwitches(pid_t pid) {
    std::int64_t total = 0;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // With the error_code overload a vanished process yields no entries, so the total is 0 rather
    // than an exception.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        total += ThreadSwitches(task.path() / "status");
    }
    return total;
}

std::int64_t OwnContextSwitches() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace bench

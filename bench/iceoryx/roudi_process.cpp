#include "roudi_process.h"

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "bench_daemon.h"

namespace bench::iox_peer {

namespace {

constexpr char kReadyLine[] = "RouDi is ready for clients";

// One segment with one pool of 128-byte chunks: a chunk holds its header and
// the 8-byte sample. The benchmark has at most a queue's worth (256) in
// flight per publisher; the rest is headroom.
constexpr char kConfig[] = R"([general]
version = 1

[[segment]]

[[segment.mempool]]
size = 128
count = 4096
)";

std::string WhyNotReady(testing_support::ChildProcess& process) {
    // Ended, if it closed its output: reaped within a moment.
    const int status = process.Wait(std::chrono::seconds(1));
    if (status == -1) return "iox-roudi did not get ready in time";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "iox-roudi could not be started";
    return "iox-roudi ended at start (another RouDi running on this machine?)";
}

}  // namespace

std::optional<RoudiProcess> RoudiProcess::Start(const std::string& program, int cpu,
                                                std::chrono::milliseconds timeout,
                                                std::string& why) {
    char pattern[] = "/tmp/bench-iox-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        why = "mkdtemp failed";
        return std::nullopt;
    }
    const std::string directory = pattern;
    const std::string config = directory + "/roudi_config.toml";
    std::ofstream(config) << kConfig;
    // RouDi writes what it reserves to stderr whatever its log level: into a
    // file of its directory, shown only when it fails. The shell only sets
    // up the redirection and becomes RouDi; paths reach it as arguments.
    // Without monitoring: on a loaded machine a client whose keep-alive came
    // late was declared dead and its ports torn down under it (the publisher
    // then aborted on a mutex of the freed port); the benchmark's clients
    // end in order, and die with it.
    const std::string log = directory + "/roudi.log";
    auto process = std::make_unique<testing_support::ChildProcess>(StartPinned(
        "/bin/sh", cpu,
        {"-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", log, program, "--config-file", config,
         "--log-level", "warning", "--monitoring-mode", "off"}));
    if (!process->WaitForLine(kReadyLine, timeout)) {
        why = WhyNotReady(*process);
        process.reset();
        std::ifstream output(log);
        std::fprintf(stderr, "iox-roudi's output:\n%s\n",
                     std::string(std::istreambuf_iterator<char>(output), {}).c_str());
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        return std::nullopt;
    }
    return RoudiProcess(directory, std::move(process));
}

RoudiProcess::RoudiProcess(std::string directory,
                           std::unique_ptr<testing_support::ChildProcess> process)
    : directory_(std::move(directory)), process_(std::move(process)) {}

RoudiProcess::RoudiProcess(RoudiProcess&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), process_(std::move(other.process_)) {}

RoudiProcess::~RoudiProcess() {
    if (process_) {
        process_->Signal(SIGTERM);
        // Killed by the ChildProcess's destructor if still running then.
        process_->Wait(std::chrono::seconds(5));
        process_.reset();
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

}  // namespace bench::iox_peer

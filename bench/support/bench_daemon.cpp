/*
 * Starts messagebusd for the benchmarks and reads CPU clocks in nanoseconds. StartPinned briefly
 * pins the calling thread to one CPU so that the started child inherits that affinity, then puts
 * the saved affinity back. BenchDaemon builds the daemon's arguments from its own scratch runtime
 * directory, starts it through StartPinned, waits for its "ready" line, and only then takes its
 * CPU clock, which CpuNs reads through ReadClock.
 */
#include "bench_daemon.h"

#include <sched.h>

#include <filesystem>
#include <stdexcept>

#include "placement.h"

namespace bench {

namespace {

// Seconds and nanoseconds become one count, e.g. 2 s and 5 ns give 2000000005; 0 when the clock
// cannot be read.
std::int64_t ReadClock(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::vector<std::string> DaemonArgs(const std::string& runtimeDir,
                                    const std::string& connectionName,
                                    const std::vector<std::string>& extraArgs) {
    // The queue limit is fixed here; `extraArgs` come after these fixed arguments.
    std::vector<std::string> args{"--runtime-dir", runtimeDir,      "--connection",
                                  connectionName,  "--server-name", connectionName + ".server",
                                  "--queue-limit", "10000000"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
}

}  // namespace

testing_support::ChildProcess StartPinned(const std::string& program, int cpu,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment) {
    if (cpu == kAnyCpu) return testing_support::ChildProcess(program, args, environment);
    cpu_set_t saved;
    CPU_ZERO(&saved);
    if (::sched_getaffinity(0, sizeof saved, &saved) != 0) {
        throw std::runtime_error("sched_getaffinity failed");
    }
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    CPU_SET(cpu, &pinned);
    // Affinity is inherited by a started process, so pinning this thread for the moment of the
    // start pins the child; the saved set goes back right after.
    if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) {
        throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu));
    }
    testing_support::ChildProcess process(program, args, environment);
    ::sched_setaffinity(0, sizeof saved, &saved);
    return process;
}

std::string SelfExecutable() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("cannot find the benchmark's executable");
    return path.string();
}

// The initializer reads `runtimeDir_`, which works because it is declared before `process_` and so
// is constructed first.
BenchDaemon::BenchDaemon(const std::string& program, int cpu, const std::string& connectionName,
                         const std::vector<std::string>& extraArgs)
    : process_(
          StartPinned(program, cpu, DaemonArgs(runtimeDir_.Path(), connectionName, extraArgs))) {
    if (!process_.WaitForLine("ready")) throw std::runtime_error(program + " did not start");
    if (::clock_getcpuclockid(process_.Pid(), &clock_) != 0) {
        throw std::runtime_error("no CPU clock for the daemon");
    }
}

std::int64_t BenchDaemon::CpuNs() const { return ReadClock(clock_); }

std::int64_t ProcessCpuNs() { return ReadClock(CLOCK_PROCESS_CPUTIME_ID); }

std::int64_t ProcessCpuNs(pid_t pid) {
    clockid_t clock{};
    if (::clock_getcpuclockid(pid, &clock) != 0) return 0;
    return ReadClock(clock);
}

}  // namespace bench

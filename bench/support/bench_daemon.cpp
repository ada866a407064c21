#include "bench_daemon.h"

#include <sched.h>

#include <stdexcept>

namespace bench {

namespace {

// Starts the daemon with the calling thread pinned to `cpu`, so that the
// daemon and every thread it starts inherit the pinning; the calling
// thread's own pinning is restored afterwards.
testing_support::ChildProcess StartPinned(const std::string& program, int cpu,
                                          const std::vector<std::string>& args) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    if (::sched_getaffinity(0, sizeof saved, &saved) != 0) {
        throw std::runtime_error("sched_getaffinity failed");
    }
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    CPU_SET(cpu, &pinned);
    if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) {
        throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu));
    }
    testing_support::ChildProcess process(program, args);
    ::sched_setaffinity(0, sizeof saved, &saved);
    return process;
}

std::int64_t ReadClock(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

BenchDaemon::BenchDaemon(const std::string& program, int cpu, const std::string& connectionName)
    : process_(
          StartPinned(program, cpu,
                      {"--runtime-dir", runtimeDir_.Path(), "--connection", connectionName,
                       "--server-name", connectionName + ".server", "--queue-limit", "10000000"})) {
    if (!process_.WaitForLine("ready")) throw std::runtime_error(program + " did not start");
    if (::clock_getcpuclockid(process_.Pid(), &clock_) != 0) {
        throw std::runtime_error("no CPU clock for the daemon");
    }
}

std::int64_t BenchDaemon::CpuNs() const { return ReadClock(clock_); }

std::int64_t ProcessCpuNs() { return ReadClock(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace bench

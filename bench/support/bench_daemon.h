// messagebusd as the benchmarks run it: in a runtime directory of its own
// (which this process then uses too), pinned to one CPU or unpinned, with a
// queue limit that no benchmark reaches.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"

namespace bench {

// Starts `program` with `args` (and `environment` entries "NAME=value" on
// top of this process's) pinned to `cpu`, or unpinned for kAnyCpu, so that
// it and every thread it starts inherit the pinning; the calling thread's
// own pinning is restored afterwards.
testing_support::ChildProcess StartPinned(const std::string& program, int cpu,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment = {});

// This benchmark's own executable, to start it again in another role.
std::string SelfExecutable();

class BenchDaemon {
public:
    // Starts `program` pinned to `cpu` (see StartPinned) with `extraArgs`
    // and waits until it serves `connectionName`. Throws std::runtime_error
    // when it does not come up.
    BenchDaemon(const std::string& program, int cpu, const std::string& connectionName,
                const std::vector<std::string>& extraArgs = {});

    pid_t Pid() const { return process_.Pid(); }

    // CPU time that every thread of the daemon has used so far.
    std::int64_t CpuNs() const;

private:
    testing_support::ScratchRuntimeDir runtimeDir_;
    testing_support::ChildProcess process_;
    clockid_t clock_{};
};

// CPU time that every thread of this process has used so far.
std::int64_t ProcessCpuNs();
// CPU time that every thread of process `pid` has used so far; 0 when it
// cannot be read.
std::int64_t ProcessCpuNs(pid_t pid);

}  // namespace bench

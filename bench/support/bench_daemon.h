// messagebusd as the benchmarks run it: in a runtime directory of its own
// (which this process then uses too), pinned to one CPU, with a queue limit
// that no benchmark reaches.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "child_process.h"

namespace bench {

class BenchDaemon {
public:
    // Starts `program` pinned to `cpu` and waits until it serves
    // `connectionName`. Throws std::runtime_error when it does not come up.
    BenchDaemon(const std::string& program, int cpu, const std::string& connectionName);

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

}  // namespace bench

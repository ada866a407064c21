// Wake-ups of a process, counted by the kernel: every thread's voluntary
// (it slept and was woken) and involuntary (it was preempted) context
// switches, from /proc/PID/task/*/status.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace bench {

// The sum over the threads of process `pid` alive now; threads that ended
// take their counts with them, which an idle process does not notice.
std::int64_t ContextSwitches(pid_t pid);

// The sum over every thread of this process, ended ones included
// (getrusage).
std::int64_t OwnContextSwitches();

}  // namespace bench

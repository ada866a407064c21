// Runs the mbus tool (and the daemon) as the tests' child processes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace mbus_testing {

struct MbusRun {
    int exitStatus;  // 128 + signal when a signal ended it, -1 when it did not end in time
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// Runs `mbus args...` to its end and collects what it printed.
MbusRun RunMbus(const std::vector<std::string>& args,
                std::chrono::seconds timeout = std::chrono::seconds(30));

// Starts `mbus args...` alongside the test, with its stderr merged into the
// stdout that ReadLine reads.
testing_support::ChildProcess StartMbus(const std::vector<std::string>& args);

// The exit status in a wait status, as RunMbus reports it.
int ExitStatus(int waitStatus);

}  // namespace mbus_testing

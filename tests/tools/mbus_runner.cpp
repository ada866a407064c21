/*
 * Runs mbus through /bin/sh, so the shell can redirect stderr before exec turns it into mbus.
 * RunMbus sends stderr to a fresh temporary file, reads stdout lines until they end or the
 * deadline passes, waits for the child, then reads and deletes the file, so out and err come back
 * separately. StartMbus merges stderr into stdout for a child the test reads itself. ExitStatus
 * turns wait statuses into shell-style codes.
 */
#include "mbus_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace mbus_testing {

namespace {

// A shell that replaces itself with mbus after redirecting stderr.
std::vector<std::string> ShellArgs(const std::string& redirect,
                                   const std::vector<std::string>& args) {
    // "$0" becomes MBUS_PATH and "$@" the args, so the arguments reach mbus without word
    // splitting, and the redirection stays in place across exec.
    std::vector<std::string> all{"-c", "exec \"$0\" \"$@\" " + redirect, MBUS_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string FreshErrorFile() {
    // The pid and an atomic counter keep file names apart across test processes and calls.
    static std::atomic<int> counter{0};
    return ::testing::TempDir() + "mbus_stderr_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++);
}

std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Clamped at zero, so a deadline that has passed gives 0 ms, never a negative wait.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(left, std::chrono::steady_clock::duration::zero()));
}

}  // namespace

int ExitStatus(int waitStatus) {
    if (waitStatus == -1) return -1;
    // A signal-ended child reports 128 plus the signal number, so SIGTERM (15) gives 143.
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return WEXITSTATUS(waitStatus);
}

MbusRun RunMbus(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    const std::string errorFile = FreshErrorFile();
    MbusRun run{-1, {}, {}};
    {
        testing_support::ChildProcess child("/bin/sh", ShellArgs("2>'" + errorFile + "'", args));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (child.ReadLine(line, TimeLeft(deadline))) run.out.push_back(line);
        run.exitStatus = ExitStatus(child.Wait(TimeLeft(deadline)));
    }
    std::ifstream errors(errorFile);
    for (std::string line; std::getline(errors, line);) run.err.push_back(line);
    ::unlink(errorFile.c_str());
    return run;
}

testing_support::ChildProcess StartMbus(const std::vector<std::string>& args) {
    return testing_support::ChildProcess("/bin/sh", ShellArgs("2>&1", args));
}

}  // namespace mbus_testing

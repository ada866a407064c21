// Processes that a test starts and controls: a daemon, or the test binary
// itself in a "role" (a client or a server in a process of its own). Each
// child dies with the test process (parent-death signal) and is killed when
// its ChildProcess is destroyed, so nothing outlives a failed test. Children
// are started by fork and exec only, never by a bare fork, which keeps
// threads and sanitizers of the test process out of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
public:
    // Starts `program` with `args`; its stdout is readable through ReadLine,
    // its stdin is a pipe that CloseInput() closes, and its stderr is shared.
    // The environment is the test's, plus `extraEnvironment` ("NAME=value").
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnvironment = {});
    // The test binary itself in `role` (see RunTestsOrRole).
    static ChildProcess Role(const std::string& role, const std::vector<std::string>& args = {},
                             const std::vector<std::string>& extraEnvironment = {});
    ~ChildProcess();

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // The next line the child printed, without its newline; false at the end
    // of its output or when `timeout` passes first.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads lines until one equals `expected`; false if it never comes.
    bool WaitForLine(const std::string& expected,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void CloseInput();
    void Signal(int signal) const;
    // The wait status once the child ended, or -1 if it is still running
    // after `timeout` (it is then left running).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string buffered_;
};

// The main function of a test binary whose children run roles: with
// "--rux-test-role=<name>" as the first argument it runs that role with the
// remaining arguments and exits with its result; otherwise it runs the tests.
using TestRole = std::function<int(const std::vector<std::string>& args)>;
int RunTestsOrRole(int argc, char** argv, const std::map<std::string, TestRole>& roles);

// A fresh private runtime directory (RUX_IPC_DIR) for the life of the object,
// removed with everything in it afterwards.
class ScratchRuntimeDir {
public:
    ScratchRuntimeDir();
    ~ScratchRuntimeDir();
    ScratchRuntimeDir(const ScratchRuntimeDir&) = delete;
    ScratchRuntimeDir& operator=(const ScratchRuntimeDir&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testing_support

/*
 * Starts a child process with piped stdin and stdout, reads its output line by line under
 * deadlines, signals and reaps it, and lets a test binary run itself as a named role. ChildProcess
 * owns the pid and both pipe ends; moving transfers them, and destruction kills and reaps a child
 * still running. RunTestsOrRole dispatches on a leading role flag before falling back to the test
 * runner, and ScratchRuntimeDir gives each test a fresh RUX_IPC_DIR that children inherit through
 * the environment.
 */
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

constexpr char kRoleFlag[] = "--rux-test-role=";

// Reads /proc/self/exe, so role children run the same binary that is running now.
std::string SelfExecutable() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("cannot find the test executable");
    return path.string();
}

// The pointers point into texts, which must stay alive and unchanged until execve; the trailing
// null ends the array as exec requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnvironment) {
    // Everything exec needs is prepared before fork: between fork and exec
    // the child may only make async-signal-safe calls.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // An extra entry replaces an inherited one of the same name.
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    // Extra entries come first, then the inherited ones they do not replace.
    std::vector<std::string> envp(extraEnvironment);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const bool replaced =
            std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                        [&](const std::string& extra) { return nameOf(extra) == nameOf(*entry); });
        if (!replaced) envp.emplace_back(*entry);
    }
    auto argvPointers = Pointers(argv);
    auto envpPointers = Pointers(envp);

    int outputPipe[2];
    int inputPipe[2];
    // O_CLOEXEC keeps these ends out of any exec'd program; dup2 does not copy that flag, so the
    // copies on stdin and stdout survive the child's execve.
    if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(inputPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was armed, the child has already been
        // re-parented and exits 127 instead of running orphaned.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(inputPipe[0], STDIN_FILENO);
        ::dup2(outputPipe[1], STDOUT_FILENO);
        ::execve(program.c_str(), argvPointers.data(), envpPointers.data());
        ::_exit(127);
    }
    ::close(outputPipe[1]);
    ::close(inputPipe[0]);
    // The parent keeps only the read end of output and the write end of input, so the child sees
    // end of file once input_ is closed and the parent sees it when the child's stdout closes.
    output_ = outputPipe[0];
    input_ = inputPipe[1];
}

ChildProcess ChildProcess::Role(const std::string& role, const std::vector<std::string>& args,
                                const std::vector<std::string>& extraEnvironment) {
    // The flag goes first because RunTestsOrRole looks only at argv[1].
    std::vector<std::string> all{kRoleFlag + role};
    all.insert(all.end(), args.begin(), args.end());
    return ChildProcess(SelfExecutable(), all, extraEnvironment);
}

// Every handle of the moved-from object becomes -1, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      input_(std::exchange(other.input_, -1)),
      buffered_(std::move(other.buffered_)) {}

// SIGKILL followed by a blocking waitpid leaves neither a running child nor a zombie behind.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
    if (input_ >= 0) ::close(input_);
}

bool ChildProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Complete buffered lines go out first, without the newline; a partial line stays buffered
        // for the next call.
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed each round, so a child sending bytes without a newline still
        // ends at the deadline.
        if (left.count() <= 0 || output_ < 0) return false;
        pollfd ready{output_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        // An interrupted poll or read is retried with the time still left.
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char chunk[512];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the child closed stdout; a last line without a newline is then never
        // returned.
        if (n <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::WaitForLine(const std::string& expected, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Lines that do not equal expected exactly are discarded.
        if (left.count() <= 0 || !ReadLine(line, left)) return false;
        if (line == expected) return true;
    }
}

void ChildProcess::CloseInput() {
    if (input_ >= 0) ::close(input_);
    // Repeated calls do nothing more; the child sees end of file on stdin, which the roles take as
    // their signal.
    input_ = -1;
}

void ChildProcess::Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

// Polls every 5 ms with WNOHANG instead of blocking, so the timeout holds; once reaped, pid_ is -1
// and later Wait, Signal and the destructor do nothing.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // The raw wait status: 0 means exit code 0 without a signal.
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int RunTestsOrRole(int argc, char** argv, const std::map<std::string, TestRole>& roles) {
    // Compares only the flag's length without its terminating null, so any first argument starting
    // with the flag matches, e.g. "--rux-test-role=publisher".
    if (argc >= 2 && std::strncmp(argv[1], kRoleFlag, sizeof kRoleFlag - 1) == 0) {
        const auto role = roles.find(argv[1] + sizeof kRoleFlag - 1);
        // An unknown role exits 127, the same code as a failed exec.
        if (role == roles.end()) return 127;
        // The role gets only the arguments after the flag, not the program name.
        const std::vector<std::string> args(argv + 2, argv + argc);
        return role->second(args);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

ScratchRuntimeDir::ScratchRuntimeDir() {
    // mkdtemp replaces the Xs in place, so the array must be writable.
    char pattern[] = "/tmp/rux-ipc-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Overwriting RUX_IPC_DIR reaches every child started afterwards, since ChildProcess copies
    // environ.
    path_ = pattern;
    ::setenv("RUX_IPC_DIR", path_.c_str(), 1);
}

ScratchRuntimeDir::~ScratchRuntimeDir() {
    std::error_code ignored;
    // Errors are ignored, so a directory already gone does not make the destructor throw.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support

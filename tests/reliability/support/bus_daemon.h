// messagebusd as the reliability tests run it: started in the test's runtime
// directory (RUX_IPC_DIR, see ScratchRuntimeDir), watched through /proc, and
// stopped, killed or restarted by the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace reliability {

inline constexpr char kConnection[] = "bus.reliability";
inline constexpr char kServerName[] = "busd.reliability";

// The messagebusd of this build.
const char* MessagebusdPath();

// What a process costs, from /proc/<pid>/status and /proc/<pid>/fd.
struct ProcessFigures {
    long rssKb = 0;  // resident now
    long hwmKb = 0;  // resident at most so far
    int threads = 0;
    int openFiles = 0;
};

ProcessFigures ReadFigures(pid_t pid);

class BusDaemon {
public:
    // Starts messagebusd serving kConnection as kServerName, with `extraArgs`
    // and `extraEnvironment` ("NAME=value"), and waits until it is ready.
    explicit BusDaemon(std::vector<std::string> extraArgs = {},
                       std::vector<std::string> extraEnvironment = {});
    ~BusDaemon();

    BusDaemon(const BusDaemon&) = delete;
    BusDaemon& operator=(const BusDaemon&) = delete;

    bool Ready() const { return ready_; }
    pid_t Pid() const { return process_ ? process_->Pid() : -1; }
    ProcessFigures Figures() const { return ReadFigures(Pid()); }

    // Polls the figures until `done` holds for them or `timeout` passes;
    // returns the last figures read.
    ProcessFigures WaitForFigures(
        const std::function<bool(const ProcessFigures&)>& done,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // SIGKILL, then reaps it.
    void Kill();
    // SIGTERM, then the wait status (0 for a clean exit, which under the
    // leak checker also means no leak), or -1 if it did not end in time.
    int Stop();
    // A new daemon with the same arguments, after Kill or Stop.
    void Restart();

private:
    void Start();

    std::vector<std::string> args_;
    std::vector<std::string> environment_;
    std::optional<testing_support::ChildProcess> process_;
    bool ready_ = false;
};

}  // namespace reliability

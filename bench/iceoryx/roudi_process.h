// RouDi, iceoryx's daemon, as the benchmark runs it: started and stopped by
// the benchmark, with a configuration of its own in a private temporary
// directory (one small memory pool, enough for the benchmark's samples) and
// without its monitoring of clients' keep-alive messages.
// iceoryx allows one RouDi per machine: when another one runs, or this one
// does not come up in time, the benchmark is skipped, not hung.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace bench::iox_peer {

class RoudiProcess {
public:
    // Starts `program` pinned to `cpu` (kAnyCpu: unpinned) and waits until it
    // is ready for clients, at most `timeout`. Empty, with `why` saying what
    // happened, if it ended or did not get ready in time (it is then killed).
    static std::optional<RoudiProcess> Start(const std::string& program, int cpu,
                                             std::chrono::milliseconds timeout, std::string& why);

    // Stops RouDi with SIGTERM, which lets it remove its shared memory, and
    // kills it if it has not ended within a few seconds.
    ~RoudiProcess();
    RoudiProcess(RoudiProcess&& other) noexcept;
    RoudiProcess& operator=(RoudiProcess&&) = delete;
    RoudiProcess(const RoudiProcess&) = delete;
    RoudiProcess& operator=(const RoudiProcess&) = delete;

    pid_t Pid() const { return process_->Pid(); }

private:
    RoudiProcess(std::string directory, std::unique_ptr<testing_support::ChildProcess> process);

    std::string directory_;
    std::unique_ptr<testing_support::ChildProcess> process_;
};

}  // namespace bench::iox_peer

/*
 * Runs the daemon as a child with the fixed connection and server name plus the test's own
 * arguments, records whether it printed "ready", and reads its memory, thread and descriptor
 * figures from /proc. Restart drops the old ChildProcess, whose destructor kills and reaps it if
 * still running, then starts again with the stored arguments and environment.
 */
#include "bus_daemon.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "transport_choice.h"

namespace reliability {

const char* MessagebusdPath() { return MESSAGEBUSD_PATH; }

ProcessFigures ReadFigures(pid_t pid) {
    ProcessFigures figures;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        // A value that is not a number leaves 0; only the three keys below are kept.
        fields >> key >> value;
        if (key == "VmRSS:") figures.rssKb = value;
        if (key == "VmHWM:") figures.hwmKb = value;
        if (key == "Threads:") figures.threads = static_cast<int>(value);
    }
    std::error_code error;
    // Each entry in /proc/<pid>/fd is one open descriptor; an unreadable directory, e.g. Pid() -1
    // or a process already gone, leaves openFiles at 0 without throwing.
    for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++figures.openFiles;
    }
    return figures;
}

BusDaemon::BusDaemon(std::vector<std::string> extraArgs, std::vector<std::string> extraEnvironment)
    : args_(testing_support::WithDaemonTransport(
          {"--connection", kConnection, "--server-name", kServerName})),
      environment_(std::move(extraEnvironment)) {
    // The extra arguments go after the standard ones.
    args_.insert(args_.end(), extraArgs.begin(), extraArgs.end());
    Start();
}

BusDaemon::~BusDaemon() = default;  // the child is killed with its ChildProcess

void BusDaemon::Start() {
    process_.emplace(MessagebusdPath(), args_, environment_);
    ready_ = process_->WaitForLine("ready");
}

ProcessFigures BusDaemon::WaitForFigures(const std::function<bool(const ProcessFigures&)>& done,
                                         std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ProcessFigures figures = Figures();
    // Checks before the first sleep, so a condition already true returns at once.
    while (!done(figures) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        figures = Figures();
    }
    return figures;
}

void BusDaemon::Kill() {
    process_->Signal(SIGKILL);
    process_->Wait();
}

int BusDaemon::Stop() {
    process_->Signal(SIGTERM);
    // On -1 the child is still running and is left to the destructor's SIGKILL.
    return process_->Wait(std::chrono::seconds(30));
}

void BusDaemon::Restart() {
    process_.reset();
    Start();
}

}  // namespace reliability

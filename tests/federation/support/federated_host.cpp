/*
 * Runs one messagebusd daemon as a test host in its own temporary directory. The daemon's stderr
 * is appended to a log file there, which Log, LogLines and WaitForLog reread on each call. The
 * constructor builds the argument list once and Start launches it and waits for "ready"; Restart
 * reuses the same arguments and directory. RoleOn starts client processes whose environment points
 * them at this host's IPC directory.
 */
#include "federated_host.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bus_daemon.h"
#include "bus_roles.h"

namespace federation_testing {

FederatedHost::FederatedHost(std::string hostName, std::string urls,
                             std::vector<std::string> extraArgs)
    : hostName_(std::move(hostName)) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("messagebus-host-" + hostName_ + ".XXXXXX"))
            .string();
    // mkdtemp replaces the XXXXXX in place, so after this the pattern is the new, unique
    // directory's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    log_ = dir_ + "/daemon.log";
    args_ = {reliability::MessagebusdPath(), "--runtime-dir", dir_ + "/ipc", "--connection",
             kConnection};
    // With no URLs the federation flags are left out and the daemon serves only its local bus.
    if (!urls.empty()) args_.insert(args_.end(), {"--federation", urls, "--host-name", hostName_});
    args_.insert(args_.end(), extraArgs.begin(), extraArgs.end());
    Start();
}

FederatedHost::~FederatedHost() {
    // The process is ended first so the daemon is gone before its directory is removed; removal
    // errors are ignored.
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void FederatedHost::Start() {
    // The shell only sends the daemon's stderr to the log file, then is the daemon.
    std::vector<std::string> shellArgs{"-c", "exec \"$@\" 2>>\"$LOG_FILE\"", "sh"};
    shellArgs.insert(shellArgs.end(), args_.begin(), args_.end());
    process_.emplace("/bin/sh", shellArgs,
                     std::vector<std::string>{"LOG_FILE=" + log_, "RUX_LOG_LEVEL=info"});
    // ready_ stays false if no "ready" line comes within 30 seconds.
    ready_ = process_->WaitForLine("ready", std::chrono::seconds(30));
}

std::vector<std::string> FederatedHost::Environment() const {
    return {"RUX_IPC_DIR=" + dir_ + "/ipc"};
}

std::string FederatedHost::Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int FederatedHost::LogLines(const std::string& text) const {
    std::istringstream lines(Log());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

bool FederatedHost::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole log is reread every 50 ms. The deadline is checked only after a failed look, so a
    // line already present returns true even with a zero timeout.
    while (LogLines(text) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void FederatedHost::Kill() {
    process_->Signal(SIGKILL);
    process_->Wait();
}

int FederatedHost::Stop() {
    process_->Signal(SIGTERM);
    const int status = process_->Wait(std::chrono::seconds(30));
    // A sanitizer's report is in the log, which goes with the host.
    if (status != 0) std::fprintf(stderr, "%s's log:\n%s\n", hostName_.c_str(), Log().c_str());
    return status;
}

void FederatedHost::Restart() {
    // The old process is ended before a new one starts in the same directory; the log continues in
    // the same file.
    process_.reset();
    Start();
}

testing_support::ChildProcess RoleOn(const FederatedHost& host, const std::string& role,
                                     const std::map<std::string, std::string>& args) {
    std::map<std::string, std::string> all = args;
    // Any caller's "connection" is overwritten, so the role always uses the daemon's connection.
    all["connection"] = kConnection;
    return testing_support::ChildProcess::Role(role, reliability::RoleArgs(all),
                                               host.Environment());
}

}  // namespace federation_testing

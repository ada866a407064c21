// A static connection that finds no server logs one warning that names the
// runtime directory it looked in, the connection name, and what was wrong
// there: missing, refused, empty, or a socket nobody answers on.
#include <gtest/gtest.h>
#include <rux/ipc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "log_capture.h"

namespace {

namespace fs = std::filesystem;
using rux::logger::LogLevel;

// Leaves a socket file at `path` that nobody listens on, as a killed server does.
void LeaveDeadSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

struct Case {
    const char* what;
    const char* connection;
    std::function<std::string(const std::string& scratch)> prepare;  // returns RUX_IPC_DIR
    std::vector<std::string> says;  // parts of the warning; "{dir}" stands for RUX_IPC_DIR
    // Where the record comes from, relative to the source tree rather than as
    // a path of the machine that built it. A refused directory is reported by
    // the check that refuses it.
    std::string file = "platform/src/shared/ipc_calls.cpp";
};

TEST(ConnectDiagnosisTest, AFailedStaticConnectionSaysWhereItLookedAndWhy) {
    const std::string hint = "is messagebusd running? start it with: messagebusd";
    const std::vector<Case> cases = {
        {"no runtime directory",
         "messagebus",
         [](const std::string& scratch) { return scratch + "/absent"; },
         {"no server under connection name 'messagebus'", "runtime directory {dir} does not exist",
          hint}},
        {"an empty runtime directory",
         "messagebus",
         [](const std::string& scratch) { return scratch; },
         {"no server under connection name 'messagebus' in runtime directory {dir}; " + hint}},
        {"another connection name",
         "elsewhere",
         [](const std::string& scratch) { return scratch; },
         {"no server under connection name 'elsewhere' in runtime directory {dir}",
          hint + " --connection elsewhere"}},
        {"a runtime directory others can write",
         "messagebus",
         [](const std::string& scratch) {
             const std::string dir = scratch + "/open";
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0777);
             return dir;
         },
         {"runtime directory {dir} refused: others may write to it (mode 0777)", "set RUX_IPC_DIR"},
         "platform/src/shared/runtime_dir.cpp"},
        {"the socket of a server that is gone",
         "messagebus",
         [](const std::string& scratch) {
             LeaveDeadSocket(scratch + "/conn.messagebus");
             return scratch;
         },
         {"the server under connection name 'messagebus' in runtime directory {dir} does not "
          "answer",
          hint}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ScratchRuntimeDir scratch;
        const std::string dir = c.prepare(scratch.Path());
        ::setenv("RUX_IPC_DIR", dir.c_str(), 1);

        std::vector<testing_support::CapturedRecord> records;
        {
            testing_support::LogCapture capture(LogLevel::Warning);
            EXPECT_EQ(ServiceLocatorConnect(c.connection), RUX_INVALID_HANDLE);
            records = capture.Records();
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::Warning);
        for (std::string part : c.says) {
            if (const auto at = part.find("{dir}"); at != std::string::npos)
                part.replace(at, 5, dir);
            EXPECT_NE(records[0].message.find(part), std::string::npos)
                << "missing: " << part << "\nin: " << records[0].message;
        }
        EXPECT_EQ(records[0].file, c.file);
    }
}

TEST(ConnectDiagnosisTest, AnInvalidConnectionNameIsReportedWithoutEchoingIt) {
    testing_support::ScratchRuntimeDir scratch;
    testing_support::LogCapture capture(LogLevel::Warning);
    EXPECT_EQ(ServiceLocatorConnect("bad\nname"), RUX_INVALID_HANDLE);
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("connection name is not valid"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].find('\n'), std::string::npos) << messages[0];
}

}  // namespace

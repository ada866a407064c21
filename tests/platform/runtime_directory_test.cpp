// Where servers of other processes are found, and what keeps that place and
// the names in it safe: the directory's location, its mode and owner, the
// modes of what servers put there, and names that must never reach a path.
#include <gtest/gtest.h>
#include <pwd.h>
#include <rux/host_services.h>
#include <rux/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.h"
#include "log_capture.h"
#include "test_service.h"

namespace {

namespace fs = std::filesystem;
using ipc_testing::kConnectionName;
using ipc_testing::kInterfaceName;
using ipc_testing::kServerName;
using rux::host::RemoteServer;

// lstat reports on a link itself rather than its target, so the symbolic link case sees the link's
// own mode. The 07777 mask drops the file type bits and keeps the permission, setuid, setgid and
// sticky bits, so a directory with st_mode 040700 yields 0700. A failed lstat marks the test
// failed and yields 0 from the zeroed struct.
mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Asks for the first entry (index 0) offering kInterfaceName and returns the server name written
// there. Both a failed handle creation and an empty or failed enumeration give nullopt, so a
// missing listing and a broken locator look alike.
std::optional<std::string> ListedServer() {
    NsHandle ns = nullptr;
    char server[1024];
    char service[1024];
    if (NsCreate(nullptr, 0xFFFFFFFFu, &ns) != 0 ||
        NsEnumServices(ns, kInterfaceName, 0, server, sizeof server, service, sizeof service) !=
            0) {
        return std::nullopt;
    }
    return std::string(server);
}

// A null value unsets the variable, while an empty string sets it to empty. The cases below check
// both, because the library treats them alike.
void SetOrClear(const char* name, const char* value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(RuntimeDirectoryTest, FollowsTheEnvironment) {
    struct Case {
        const char* ipcDir;
        const char* xdgDir;
        std::string expected;
    };
    // The last fallback is keyed by effective uid, so for euid 1000 it is /tmp/rux-ipc-1000.
    const std::string fallback = "/tmp/rux-ipc-" + std::to_string(::geteuid());
    // RUX_IPC_DIR is used as given when non-empty. Otherwise XDG_RUNTIME_DIR gets /rux-ipc
    // appended, and when both are unset or empty the fallback applies.
    for (const auto& each : {Case{"/run/bus", "/run/user/7", "/run/bus"},
                             Case{nullptr, "/run/user/7", "/run/user/7/rux-ipc"},
                             Case{"", "/run/user/7", "/run/user/7/rux-ipc"},
                             Case{nullptr, nullptr, fallback}, Case{nullptr, "", fallback}}) {
        SetOrClear("RUX_IPC_DIR", each.ipcDir);
        SetOrClear("XDG_RUNTIME_DIR", each.xdgDir);
        EXPECT_EQ(rux::host::RuntimeDirectory(), each.expected)
            << (each.ipcDir ? each.ipcDir : "unset") << ", "
            << (each.xdgDir ? each.xdgDir : "unset");
    }
}

class RuntimeDirectorySafetyTest : public ::testing::Test {
protected:
    RemoteServer MakeServer(const std::string& runtimeDir = {}) {
        rux::host::RemoteServerOptions options;
        options.runtimeDir = runtimeDir;
        return RemoteServer({kConnectionName}, kServerName, service.Endpoints(),
                            std::move(options));
    }

    // Members are built in declaration order and destroyed in reverse, so the scratch directory
    // exists before the service and outlives it.
    testing_support::ScratchRuntimeDir scratch;
    ipc_testing::TestService service;
};

TEST_F(RuntimeDirectorySafetyTest, AServerMakesAMissingDirectoryAndItsSocketsPrivate) {
    const std::string dir = scratch.Path() + "/made";
    const mode_t previous = ::umask(0);  // the modes must not depend on the umask
    {
        // The umask is restored as soon as the server is built. The zero mask covers only the
        // creation of the directory and sockets.
        auto server = MakeServer(dir);
        ::umask(previous);
        EXPECT_EQ(ModeOf(dir), 0700u);
        EXPECT_EQ(ModeOf(dir + "/conn." + kConnectionName), 0600u);
        EXPECT_EQ(ModeOf(dir + "/server." + kServerName), 0600u);
        EXPECT_EQ(ModeOf(dir + "/services." + kServerName), 0600u);
    }
    // Leaving the block destroyed the server. Its directory stays, but every socket and file it
    // made there is gone.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(RuntimeDirectorySafetyTest, UnsafeDirectoriesAreRefusedByServersAndIgnoredByClients) {
    const std::string dir = scratch.Path() + "/dir";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;  // as the refusal words it, on both sides
    };
    std::vector<Case> cases = {
        {"a symbolic link to a private directory",
         [&] {
             // The comma operator runs both calls. The target is itself a fresh directory, so the
             // link is the only reason for refusal.
             fs::create_directory(dir + ".real"), fs::create_directory_symlink(dir + ".real", dir);
         },
         "it is a symbolic link"},
        {"writable by the group", [&] { fs::create_directory(dir), ::chmod(dir.c_str(), 0770); },
         "others may write to it (mode 0770)"},
        {"writable by everyone", [&] { fs::create_directory(dir), ::chmod(dir.c_str(), 01777); },
         "others may write to it (mode 1777)"},
        {"a regular file", [&] { std::fclose(std::fopen(dir.c_str(), "w")); },
         "it is not a directory"},
    };
    // Only root can hand a directory to another user, so that case is added only then.
    if (::geteuid() == 0) {
        // As when another user made /tmp/rux-ipc-<uid> first.
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        cases.push_back({"owned by another user",
                         [&] {
                             fs::create_directory(dir);
                             ::chmod(dir.c_str(), 0700);
                             // A failed ASSERT here leaves only the lambda, not the test.
                             ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                         },
                         "it belongs to user nobody (uid " + std::to_string(nobody->pw_uid) +
                             "), not to user root (uid 0)"});
    }
    const std::string expected = "runtime directory " + dir + " refused: ";
    const std::string hint = "set RUX_IPC_DIR (or XDG_RUNTIME_DIR) to a directory of your own";
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // Both paths are cleared because the link case leaves dir.real behind for the next case.
        fs::remove_all(dir);
        fs::remove_all(dir + ".real");
        each.make();
        try {
            // Only std::system_error is caught. Any other exception escapes and fails the test.
            MakeServer(dir);
            ADD_FAILURE() << "the server started";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find(expected + each.reason + "; " + hint),
                      std::string::npos)
                << error.what();
        }
        // A client looking there says why it does not, in the same words.
        const testing_support::LogCapture log(rux::logger::LogLevel::Warning);
        ::setenv("RUX_IPC_DIR", dir.c_str(), 1);
        // The client is pointed at the unsafe directory only for this lookup. It is then set back
        // to the scratch directory, which the code after the loop relies on.
        EXPECT_EQ(ServiceLocatorConnect(kConnectionName), RUX_INVALID_HANDLE);
        ::setenv("RUX_IPC_DIR", scratch.Path().c_str(), 1);
        const auto messages = log.Messages();
        // Exactly one warning per refused lookup, carrying the same reason and hint as the
        // server's exception.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(expected + each.reason + "; " + hint), std::string::npos)
            << messages[0];
    }

    // A server in a good directory that then becomes unsafe is out of view.
    auto server = MakeServer();
    ASSERT_EQ(ListedServer(), kServerName);
    // Mode 0777 lets others write to the scratch directory. The running server then disappears
    // from the locator, the enumeration and a direct connect alike.
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0777), 0);
    EXPECT_EQ(ServiceLocatorConnect(kConnectionName), RUX_INVALID_HANDLE);
    EXPECT_EQ(ListedServer(), std::nullopt);
    Handle handle = RUX_INVALID_HANDLE;
    std::uint32_t riid = 0;
    EXPECT_NE(KnCmConnect(kServerName, "echo", 5000, &handle, &riid), 0);
    // Back at 0700 the same server is reachable again, so the check is made on each lookup rather
    // than remembered.
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0700), 0);
    EXPECT_NE(ServiceLocatorConnect(kConnectionName), RUX_INVALID_HANDLE);
}

TEST_F(RuntimeDirectorySafetyTest, NamesThatCouldLeaveTheDirectoryNeverReachIt) {
    for (const std::string& bad :
         std::vector<std::string>{"", "a/b", "..", "up..", "/abs", std::string(256, 'n'), "t\nx"}) {
        EXPECT_THROW(RemoteServer({bad}, kServerName, service.Endpoints()), std::invalid_argument)
            << bad;
        EXPECT_THROW(RemoteServer({kConnectionName}, bad, service.Endpoints()),
                     std::invalid_argument)
            << bad;
        EXPECT_EQ(ServiceLocatorConnect(bad.c_str()), RUX_INVALID_HANDLE) << bad;
        Handle handle = RUX_INVALID_HANDLE;
        std::uint32_t riid = 0;
        EXPECT_NE(KnCmConnect(bad.c_str(), "echo", 5000, &handle, &riid), 0) << bad;
    }
    // A valid name whose socket path would not fit a socket address.
    EXPECT_THROW(RemoteServer({std::string(120, 'c')}, kServerName, service.Endpoints()),
                 std::system_error);
    // None of the refused constructors above may leave a socket or file in the scratch directory.
    EXPECT_TRUE(fs::is_empty(scratch.Path())) << "a refused server leaves nothing behind";
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunTestsOrRole(argc, argv, {}); }

/*
 * Chooses, from the environment, the directory where socket and service-list entries live, creates
 * it with mode 0700, and judges whether an existing one may be used. ProblemOf is the one check
 * behind PrepareRuntimeDirectory, IsTrustedDirectory and UntrustedReason, which differ only in
 * whether root may own the directory. EntryPath and MakeSocketAddress then turn a checked name
 * into a path and into a Unix socket address.
 */
#include "shared/runtime_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "rux/host_services.h"
#include "shared/platform_log.h"

namespace rux::host {

namespace {

bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

const char* PrefixOf(EntryKind kind) {
    switch (kind) {
        case EntryKind::ConnectionSocket:
            return "conn.";
        case EntryKind::ServerSocket:
            return "server.";
        case EntryKind::ServiceList:
            return "services.";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

constexpr char kHint[] =
    "set RUX_IPC_DIR (or XDG_RUNTIME_DIR) to a directory of your own that only you can write";

// "user <name> (uid <n>)", or "uid <n>" for a user without a name.
std::string UserText(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    // A failed lookup, a missing entry or a name that does not fit the 1024-byte buffer all fall
    // back to the bare uid.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return fmt::format("user {} (uid {})", found->pw_name, static_cast<unsigned long>(uid));
    }
    return fmt::format("uid {}", static_cast<unsigned long>(uid));
}

// Why `path` is not a directory (not a symbolic link) owned by this user (or
// by root, if `rootMayOwn`) that nobody else can write, in plain words; empty
// when it is.
std::string ProblemOf(const std::string& path, bool rootMayOwn) {
    struct stat status {};
    if (path.empty()) return "no path given";
    // lstat is used, so a symbolic link is reported as such instead of being followed to its
    // target.
    if (::lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? "it does not exist"
                               : fmt::format("it cannot be examined ({})",
                                             std::generic_category().message(errno));
    }
    if (S_ISLNK(status.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(status.st_mode)) return "it is not a directory";
    const uid_t me = ::geteuid();
    // For example, a directory owned by uid 0 passes only when rootMayOwn is set.
    if (status.st_uid != me && !(rootMayOwn && status.st_uid == 0)) {
        return fmt::format("it belongs to {}, not to {}", UserText(status.st_uid), UserText(me));
    }
    // Group or other write permission refuses the directory: mode 0775 yields "others may write to
    // it (mode 0775)".
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fmt::format("others may write to it (mode {:04o})",
                           static_cast<unsigned>(status.st_mode & 07777));
    }
    return {};
}

std::string RefusalText(const std::string& path, const std::string& problem) {
    return fmt::format("runtime directory {} refused: {}; {}", path, problem, kHint);
}

}  // namespace

std::string RuntimeDirectory() {
    // RUX_IPC_DIR is used as is. XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/rux-ipc. With
    // neither set, effective uid 1000 gives /tmp/rux-ipc-1000.
    if (const char* dir = std::getenv("RUX_IPC_DIR"); IsSet(dir)) return dir;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); IsSet(dir)) {
        return std::string(dir) + "/rux-ipc";
    }
    return "/tmp/rux-ipc-" + std::to_string(geteuid());
}

void PrepareRuntimeDirectory(const std::string& path) {
    if (path.empty())
        throw std::system_error(ENOENT, std::generic_category(), "empty runtime directory");
    // EEXIST is not an error: the existing entry is judged by ProblemOf below, and its mode is
    // left unchanged.
    if (::mkdir(path.c_str(), 0700) == 0) {
        // mkdir applied the umask; the directory is meant to be exactly 0700.
        if (::chmod(path.c_str(), 0700) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot set the mode of runtime directory " + path);
        }
    } else if (errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create runtime directory " + path);
    }
    // Root ownership is not accepted here, unlike in IsTrustedDirectory.
    if (const std::string problem = ProblemOf(path, false); !problem.empty()) {
        throw std::system_error(EPERM, std::generic_category(), RefusalText(path, problem));
    }
}

bool IsTrustedDirectory(const std::string& path) {
    const std::string problem = ProblemOf(path, true);
    if (problem.empty()) return true;
    // A missing directory only means that no server has started yet. Any
    // other refusal is reported, once for as long as it stays the same.
    if (::access(path.c_str(), F_OK) == 0) {
        static std::mutex mutex;
        // One text is kept for all paths, so alternating between two refused paths logs each time.
        static std::string lastReported;
        std::string text = RefusalText(path, problem);
        std::lock_guard lock(mutex);
        if (text != lastReported) {
            RUX_PLATFORM_LOG(logger::LogLevel::Warning, "{}", text);
            lastReported = std::move(text);
        }
    }
    return false;
}

std::string UntrustedReason(const std::string& path) { return ProblemOf(path, true); }

std::string EntryPath(const std::string& dir, EntryKind kind, std::string_view name) {
    if (!IsValidName(name)) return {};
    std::string path = dir;
    path += '/';
    path += PrefixOf(kind);
    path += name;
    return path;
}

bool MakeSocketAddress(const std::string& path, SocketAddress& result) {
    result = SocketAddress{};
    // The path and its terminating NUL must fit into sun_path, so a path exactly as long as
    // sun_path is refused.
    if (path.empty() || path.size() >= sizeof result.address.sun_path) return false;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
    // The length counts the family field plus the path with its NUL.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

}  // namespace rux::host

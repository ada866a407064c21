/*
 * Works out where the IPC runtime directory lives, creates it or checks it, and builds the file
 * paths and Unix socket addresses of the entries inside it. RuntimeDirectory picks the location
 * from the environment. PrepareRuntimeDirectory and IsTrustedDirectory both rest on
 * IsClosedDirectoryOf to decide whether the directory may be used. EntryPath adds a per-kind
 * prefix to a validated name, and MakeSocketAddress turns that path into a sockaddr_un with its
 * exact length.
 */
#include "runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "rux/host_services.h"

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
    // Reached only for a value outside the three enumerators; the entry name then gets no prefix.
    return "";
}

// A directory (not a symbolic link) owned by `owner` that nobody else can write.
bool IsClosedDirectoryOf(const std::string& path, uid_t owner) {
    struct stat status {};
    // lstat, not stat, so a symbolic link reports itself as a link and fails the S_ISDIR test
    // below.
    if (path.empty() || ::lstat(path.c_str(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == owner &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string RuntimeDirectory() {
    // RUX_IPC_DIR is used as given; XDG_RUNTIME_DIR=/run/user/1000 gives "/run/user/1000/rux-ipc";
    // with neither set, euid 1000 gives "/tmp/rux-ipc-1000".
    if (const char* dir = std::getenv("RUX_IPC_DIR"); IsSet(dir)) return dir;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); IsSet(dir)) {
        return std::string(dir) + "/rux-ipc";
    }
    return "/tmp/rux-ipc-" + std::to_string(geteuid());
}

void PrepareRuntimeDirectory(const std::string& path) {
    if (path.empty())
        throw std::system_error(ENOENT, std::generic_category(), "empty runtime directory");
    // mkdir is not recursive, so the parent must already exist; EEXIST is not an error and falls
    // through to the ownership check.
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
    // Runs for a fresh directory and an existing one alike, so a path owned by someone else or
    // writable by group or others throws EPERM.
    if (!IsClosedDirectoryOf(path, ::geteuid())) {
        throw std::system_error(EPERM, std::generic_category(),
                                "runtime directory " + path +
                                    " is not a directory of this user closed to others' writes");
    }
}

bool IsTrustedDirectory(const std::string& path) {
    // Accepts a directory owned by this user or by root, in either case closed to writes by group
    // and others.
    return IsClosedDirectoryOf(path, ::geteuid()) || IsClosedDirectoryOf(path, 0);
}

std::string EntryPath(const std::string& dir, EntryKind kind, std::string_view name) {
    // An invalid name yields an empty path, which callers' lstat or MakeSocketAddress then reject.
    if (!IsValidName(name)) return {};
    std::string path = dir;
    path += '/';
    path += PrefixOf(kind);
    path += name;
    return path;
}

bool MakeSocketAddress(const std::string& path, SocketAddress& result) {
    result = SocketAddress{};
    // The length must stay below sizeof sun_path so the terminating NUL fits.
    if (path.empty() || path.size() >= sizeof result.address.sun_path) return false;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
    // The length counts the NUL.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

}  // namespace rux::host

/*
 * Publishes a server's endpoint list as a file in the runtime directory and lets clients read the
 * lists of live servers. ServiceList claims the server name by creating and locking its file,
 * empties it, writes the list on Publish and removes the file on destruction, holding an
 * open-file-description lock throughout. ListRemoteServices goes through the files in name order,
 * reads only those that some process holds a lock on, and takes entries only from files that end
 * with the closing line.
 */
#include "shared/service_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "shared/runtime_dir.h"

namespace rux::host {

namespace {

constexpr std::string_view kFirstLine = "rux-ipc services 1";
constexpr std::string_view kLastLine = "end";
constexpr std::string_view kFilePrefix = "services.";
// 1 MiB; readers skip larger files.
constexpr std::size_t kMaxFileSize = 1 << 20;
constexpr int kClaimAttempts = 3;

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Open-file-description locks belong to the open file, not to the process's
// other descriptors, and vanish when the server's process ends.
bool LockExclusively(int fd) {
    // A zeroed start and length cover the whole file. F_OFD_SETLK does not wait, so a lock held
    // elsewhere makes it fail at once.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool IsHeldByAServer(int fd) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    // GETLK reports any lock that would conflict with a read lock, that is, a write lock held
    // through another open file; this reader holds no lock on its own descriptor.
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool SameFile(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    // Compares the device and inode of the open file with what the path names now. lstat is used,
    // so a symbolic link at the path never matches.
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::string Render(const std::vector<EndpointDescription>& endpoints) {
    std::string text(kFirstLine);
    text += '\n';
    for (const auto& endpoint : endpoints) {
        text += endpoint.interfaceName;
        text += '\t';
        text += endpoint.endpointName;
        text += '\n';
    }
    text += kLastLine;
    text += '\n';
    return text;
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n =
            ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ThrowErrno("cannot write " + path);
        written += static_cast<std::size_t>(n);
    }
}

bool ReadSmallFile(int fd, std::string& text) {
    struct stat status {};
    // Non-regular files and files over kMaxFileSize are refused. The size taken here bounds the
    // read, and a file that shrinks meanwhile leaves text shorter.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > kMaxFileSize) {
        return false;
    }
    text.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return true;
}

// Appends the entries of one complete file that match `interfaceName`.
// An incomplete or malformed file contributes nothing.
void ParseEntries(std::string_view text, const std::string& server, std::string_view interfaceName,
                  std::vector<RemoteService>& found) {
    // Matches wait here and reach found only when the end line is met, so a file cut off mid-write
    // adds nothing. For example, "rux-ipc services 1\nA\tx\n" adds nothing, while the same text
    // followed by "end\n", with interfaceName A, adds {server, x}.
    std::vector<RemoteService> matches;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return;  // still being written
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kFirstLine) return;
            first = false;
            continue;
        }
        if (line == kLastLine) {
            found.insert(found.end(), matches.begin(), matches.end());
            return;
        }
        const std::size_t tab = line.find('\t');
        // A line without a tab, or one with an invalid name, drops the whole file.
        if (tab == std::string_view::npos) return;
        const std::string_view interface = line.substr(0, tab);
        const std::string_view endpoint = line.substr(tab + 1);
        if (!IsValidName(interface) || !IsValidName(endpoint)) return;
        if (interface == interfaceName) matches.push_back({server, std::string(endpoint)});
    }
}

}  // namespace

ServiceList::ServiceList(const std::string& dir, const std::string& serverName)
    : path_(EntryPath(dir, EntryKind::ServiceList, serverName)) {
    if (path_.empty()) throw std::invalid_argument("invalid server name: " + serverName);
    // A server that is stopping removes the file while it still holds the
    // lock; whoever opened it just before then must open the new one.
    for (int attempt = 0; attempt < kClaimAttempts && fd_ < 0; ++attempt) {
        // O_NOFOLLOW refuses a symbolic link at the path, and a newly created file gets mode 0600.
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) ThrowErrno("cannot create " + path_);
        if (!LockExclusively(fd)) {
            const int error = errno;
            ::close(fd);
            // These are the two errors F_OFD_SETLK gives when another open file holds the lock.
            if (error == EAGAIN || error == EACCES) {
                throw std::invalid_argument("server name already in use: " + serverName);
            }
            errno = error;
            ThrowErrno("cannot lock " + path_);
        }
        if (SameFile(fd, path_)) {
            fd_ = fd;
        } else {
            ::close(fd);
        }
    }
    if (fd_ < 0) throw std::invalid_argument("server name already in use: " + serverName);
    // A file left by a killed server is emptied, so no reader takes its
    // entries for ours before Publish.
    if (::ftruncate(fd_, 0) != 0) {
        const int error = errno;
        ::close(fd_);
        errno = error;
        ThrowErrno("cannot truncate " + path_);
    }
}

void ServiceList::Publish(const std::vector<EndpointDescription>& endpoints) {
    WriteAll(fd_, Render(endpoints), path_);
}

ServiceList::~ServiceList() {
    // Unlinks only while the path still names this file, and does so before close, so the lock is
    // still held while the file is removed.
    if (SameFile(fd_, path_)) ::unlink(path_.c_str());
    ::close(fd_);
}

std::vector<RemoteService> ListRemoteServices(const std::string& dir,
                                              std::string_view interfaceName) {
    std::vector<RemoteService> found;
    // O_NOFOLLOW refuses a directory reached through a symbolic link. A missing or unopenable
    // directory gives an empty result.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return found;
    // On success the DIR owns dirFd, which stays open for the openat calls below.
    DIR* listing = ::fdopendir(dirFd);
    if (listing == nullptr) {
        ::close(dirFd);
        return found;
    }
    std::vector<std::string> servers;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name.substr(0, kFilePrefix.size()) != kFilePrefix) continue;
        const std::string_view server = name.substr(kFilePrefix.size());
        if (IsValidName(server)) servers.emplace_back(server);
    }
    // Sorting gives the order by server name, since readdir's order is unspecified.
    std::sort(servers.begin(), servers.end());

    std::string text;
    for (const auto& server : servers) {
        const std::string fileName = std::string(kFilePrefix) + server;
        const int fd =
            ::openat(dirFd, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        // Files that no process holds a lock on are skipped, because the server that wrote them
        // has ended.
        if (IsHeldByAServer(fd) && ReadSmallFile(fd, text)) {
            ParseEntries(text, server, interfaceName, found);
        }
        ::close(fd);
    }
    ::closedir(listing);  // closes dirFd too
    return found;
}

}  // namespace rux::host

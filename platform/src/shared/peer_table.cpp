/*
 * Tracks which client processes hold connections to a server and gives each one a peer id. A
 * process is keyed by its pid and its start time from /proc/<pid>/stat; if that file cannot be
 * read, the start time is 0. Join and Leave must be paired per connection. Both update two maps,
 * process to id and id to entry, under an exclusive lock. The queries take the lock shared. Ids
 * come from a counter that only grows, so a retired id is never handed out again.
 */
#include "shared/peer_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace rux::host {

namespace {

// Field 22 of /proc/<pid>/stat. The command name (field 2) is in parentheses
// and may itself hold spaces and parentheses, so counting starts after the
// last ')'.
std::uint64_t StartTimeOf(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The process has gone or /proc is unreadable: start time 0.
    if (fd < 0) return 0;
    char buffer[1024];
    ssize_t length = 0;
    do {
        // One read of at most 1023 bytes leaves room for the NUL written later.
        length = ::read(fd, buffer, sizeof buffer - 1);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0) return 0;
    const std::string_view text(buffer, static_cast<std::size_t>(length));
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return 0;
    std::size_t position = close + 1;
    constexpr int kFieldsAfterName = 20;  // fields 3 to 22
    // position starts at the space before field 3, and each search from position+1 moves to the
    // next space; 19 steps end on the space before field 22.
    for (int field = 0; field < kFieldsAfterName - 1; ++field) {
        position = text.find(' ', position + 1);
        if (position == std::string_view::npos) return 0;
    }
    buffer[length] = '\0';
    // strtoull stops at the space after field 22.
    return std::strtoull(buffer + position + 1, nullptr, 10);
}

}  // namespace

ProcessKey ProcessKey::Of(pid_t pid) { return ProcessKey{pid, StartTimeOf(pid)}; }

PeerId PeerTable::Join(const ProcessKey& process) {
    std::lock_guard lock(mutex_);
    // Inserts only for a new process, and nextId_ advances only then; ids start above
    // kSameProcess, so they never equal the in-process peer.
    auto [known, added] = ids_.try_emplace(process, nextId_);
    if (added) {
        // If the second map throws, the first insertion is undone so the two maps stay in step.
        try {
            entries_.try_emplace(nextId_, Entry{process});
        } catch (...) {
            ids_.erase(known);
            throw;
        }
        ++nextId_;
    }
    // The entry exists here, either from the earlier join or from the insertion above.
    ++entries_.at(known->second).connections;
    return known->second;
}

bool PeerTable::Leave(PeerId peer) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(peer);
    if (entry == entries_.end()) return false;
    // An unknown peer, or one with connections left, returns false.
    if (--entry->second.connections > 0) return false;
    // Both maps drop the process, so a later connection from it gets a fresh id.
    ids_.erase(entry->second.process);
    entries_.erase(entry);
    return true;
}

bool PeerTable::Alive(PeerId peer) const {
    std::shared_lock lock(mutex_);
    return entries_.contains(peer);
}

std::size_t PeerTable::Processes() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

std::size_t PeerTable::Connections() const {
    std::shared_lock lock(mutex_);
    std::size_t connections = 0;
    for (const auto& [peer, entry] : entries_) connections += entry.connections;
    return connections;
}

pid_t PeerTable::PidOf(PeerId peer) const {
    std::shared_lock lock(mutex_);
    const auto found = entries_.find(peer);
    // 0 once the peer is retired or was never known.
    return found == entries_.end() ? 0 : found->second.process.pid;
}

}  // namespace rux::host

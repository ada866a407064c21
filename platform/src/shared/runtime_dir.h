// The runtime directory where servers of other processes are found, and the
// names of what they place there:
//
//   conn.<connection name>    listening socket, one per connection name
//   server.<server name>      listening socket of the server itself
//   services.<server name>    the services it offers, locked while it lives
//
// Every name is checked with IsValidName before it becomes part of a path.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

namespace rux::host {

enum class EntryKind { ConnectionSocket, ServerSocket, ServiceList };

// Creates `path` with mode 0700 if it is missing (its parent must exist).
// Throws std::system_error unless it then is a directory, not a symbolic
// link, owned by this user and writable by nobody else; its text names the
// path, what is wrong with it (owner, mode, not a directory, symbolic link)
// and how to choose another.
void PrepareRuntimeDirectory(const std::string& path);

// Whether clients may look for servers in `path`: a directory, not a
// symbolic link, owned by this user or by root, and writable by nobody else,
// so that no other user can have planted a socket or a service list there.
// A refused directory that exists is reported in the log with the reason,
// as PrepareRuntimeDirectory words it, once while the reason stays the same.
bool IsTrustedDirectory(const std::string& path);

// Why clients may not look for servers in `path`, in plain words (as
// IsTrustedDirectory judges it); empty when they may.
std::string UntrustedReason(const std::string& path);

// `dir`/<prefix of kind><name>, or an empty string if `name` is not valid.
std::string EntryPath(const std::string& dir, EntryKind kind, std::string_view name);

// The address of the socket at `path`.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// False if `path` does not fit into a socket address.
bool MakeSocketAddress(const std::string& path, SocketAddress& result);

}  // namespace rux::host

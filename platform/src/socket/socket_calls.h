// The socket system calls of the cross-process transport, called through one
// table so that tests can inject EINTR, resets and short packets. Production
// code never changes it; a test swaps an entry only while no transport thread
// runs, and puts the original back afterwards.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace rux::host::detail {

struct SocketCalls {
    int (*socket)(int domain, int type, int protocol);
    int (*connect)(int fd, const sockaddr* address, socklen_t length);
    ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
    ssize_t (*recvmsg)(int fd, msghdr* message, int flags);
    int (*close)(int fd);
};

// The calls in use; initially the C library's.
extern SocketCalls socketCalls;

// The C library's calls, for restoring the table and for delegating to.
extern const SocketCalls kSystemSocketCalls;

}  // namespace rux::host::detail

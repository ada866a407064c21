/*
 * Forks a child that answers each framed request with a reply of the requested size; RoundTrip
 * sends one request and waits for its reply. The constructor creates the socket pair and the
 * child. The destructor closes the parent's end so that the child's recvmsg sees end-of-stream and
 * exits, then reaps it. Prefix and body go as a two-part iovec, so each message travels as one
 * packet.
 */
#include "raw_twin.h"

#include <rux/ipc.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "socket/wire_frame.h"

namespace bench {

namespace {

namespace frame = rux::host::wire;

// The server: receive a request, send the reply it asks for, until the
// socket closes. Only system calls: it runs in a forked child.
[[noreturn]] void Serve(int fd) {
    // Static, so these large buffers stay off the stack; the forked child runs only this loop.
    alignas(16) static unsigned char request[rux::host::kMaxMessageSize];
    alignas(16) static unsigned char reply[rux::host::kMaxMessageSize];
    while (true) {
        frame::RequestPrefix prefix{};
        iovec in[2] = {{&prefix, sizeof prefix}, {request, sizeof request}};
        msghdr inMessage{};
        inMessage.msg_iov = in;
        inMessage.msg_iovlen = 2;
        const ssize_t received = ::recvmsg(fd, &inMessage, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) ::_exit(0);
        // The reply size is the prefix's capacity clamped to the buffer, so an oversized request
        // gets a reply as large as the buffer.
        const std::size_t capacity =
            prefix.capacity <= sizeof reply ? prefix.capacity : sizeof reply;
        // The reply's header: the request's interface and method, and its size.
        std::memcpy(reply, request, 4);
        const auto size = static_cast<std::int32_t>(capacity);
        std::memcpy(reply + 4, &size, sizeof size);
        frame::ReplyPrefix replyPrefix{frame::kFrameMagic, 0};
        iovec out[2] = {{&replyPrefix, sizeof replyPrefix}, {reply, capacity}};
        msghdr outMessage{};
        outMessage.msg_iov = out;
        outMessage.msg_iovlen = 2;
        if (::sendmsg(fd, &outMessage, MSG_NOSIGNAL) < 0) ::_exit(1);
    }
}

}  // namespace

RawTwin::RawTwin(int serverCpu)
    : request_(rux::host::kMaxMessageSize), reply_(rux::host::kMaxMessageSize) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    const pid_t parent = ::getpid();
    server_ = ::fork();
    if (server_ < 0) throw std::runtime_error("fork failed");
    if (server_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come; a
        // changed parent id shows that, and the child exits.
        if (::getppid() != parent) ::_exit(1);
        ::close(ends[0]);
        if (serverCpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(serverCpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        // Serve never returns, so the child never runs the parent's code below.
        Serve(ends[1]);
    }
    ::close(ends[1]);
    socket_ = ends[0];
}

RawTwin::~RawTwin() {
    ::close(socket_);
    int status = 0;
    // Retries only on EINTR; any other error ends the wait.
    while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool RawTwin::RoundTrip(std::size_t requestSize, std::size_t replySize) {
    NkMessageHeader header{};
    header.size = static_cast<std::int32_t>(requestSize);
    std::memcpy(request_.data(), &header, sizeof header);

    frame::RequestPrefix prefix{frame::kFrameMagic, static_cast<std::uint32_t>(replySize)};
    iovec out[2] = {{&prefix, sizeof prefix}, {request_.data(), requestSize}};
    msghdr outMessage{};
    outMessage.msg_iov = out;
    outMessage.msg_iovlen = 2;
    if (::sendmsg(socket_, &outMessage, MSG_NOSIGNAL) < 0) return false;

    frame::ReplyPrefix replyPrefix{};
    iovec in[2] = {{&replyPrefix, sizeof replyPrefix}, {reply_.data(), replySize}};
    msghdr inMessage{};
    inMessage.msg_iov = in;
    inMessage.msg_iovlen = 2;
    const ssize_t received = ::recvmsg(socket_, &inMessage, 0);
    // Success needs the whole packet at once: the prefix plus exactly replySize bytes, the frame
    // magic, and result 0.
    return received == static_cast<ssize_t>(sizeof replyPrefix + replySize) &&
           replyPrefix.magic == frame::kFrameMagic && replyPrefix.result == 0;
}

}  // namespace bench

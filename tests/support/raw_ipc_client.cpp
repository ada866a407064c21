/*
 * Builds request packets in the transport's own framing and trades them with a server over a raw
 * Unix packet socket, so tests can send frames the library never would. RequestFrame lays out an
 * 8-byte prefix (magic, then response capacity), a message header and the payload, and
 * WellFormedRequest fills in the default magic and a size that matches. ConnectRaw opens the
 * socket that the other calls take as `fd`. RawExchange sends one frame and boils the single reply
 * packet down to a short string. OfferSharedMemory sends the shared-memory offer and takes the
 * region's descriptor out of the reply's ancillary data.
 */
#include "raw_ipc_client.h"

#include <rux/ipc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared_memory/region_layout.h"
#include "socket/wire_frame.h"

namespace testing_support {

// `sizeField` goes into the header as given, so a test can claim a size that disagrees with the
// payload; a 2-byte payload always makes a frame of 8 + NK_HEADER_SIZE + 2 bytes.
std::vector<unsigned char> RequestFrame(std::uint32_t magic, std::uint32_t capacity,
                                        std::uint16_t riid, std::uint16_t method,
                                        std::int32_t sizeField, const std::string& payload) {
    std::vector<unsigned char> frame(8 + NK_HEADER_SIZE + payload.size());
    std::memcpy(frame.data(), &magic, 4);
    std::memcpy(frame.data() + 4, &capacity, 4);
    NkMessageHeader header{};
    header.riid = riid;
    header.method = method;
    header.size = sizeField;
    std::memcpy(frame.data() + 8, &header, sizeof header);
    std::memcpy(frame.data() + 8 + NK_HEADER_SIZE, payload.data(), payload.size());
    return frame;
}

std::vector<unsigned char> RequestFrame(std::uint32_t capacity, std::uint16_t riid,
                                        std::uint16_t method, std::int32_t sizeField,
                                        const std::string& payload) {
    return RequestFrame(rux::host::wire::kFrameMagic, capacity, riid, method, sizeField, payload);
}

std::vector<unsigned char> WellFormedRequest(std::uint32_t capacity, std::uint16_t riid,
                                             std::uint16_t method, const std::string& payload) {
    // The size counts the header and the payload but not the 8-byte prefix: a 3-byte payload gives
    // NK_HEADER_SIZE + 3.
    return RequestFrame(capacity, riid, method,
                        static_cast<std::int32_t>(NK_HEADER_SIZE + payload.size()), payload);
}

int ConnectRaw(const std::string& path) {
    // A packet socket keeps message boundaries, so each recv in RawExchange reads exactly one
    // reply.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte short of the buffer into a zeroed address keeps sun_path NUL-terminated; a
    // longer path is cut off.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, so the connect error is saved and put back for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // With the time-out, a server that never answers makes recv fail, and RawExchange returns "no
    // answer" instead of blocking.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

std::string RawExchange(int fd, const std::vector<unsigned char>& frame) {
    // MSG_NOSIGNAL turns a send to a peer that has gone into an error return instead of a SIGPIPE.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return "closed";
    unsigned char reply[8 + 8192];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    // Zero bytes is an orderly shutdown. Any other recv failure, such as the time-out, falls
    // through to "no answer" because n is then below 8.
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) return "closed";
    if (n < 8) return "no answer";
    std::int32_t result = 0;
    // Bytes 4 to 7 of the reply prefix hold the result.
    std::memcpy(&result, reply + 4, 4);
    if (n == 8) return "result " + std::to_string(result);
    NkMessageHeader header{};
    // The header stays zeroed when the packet is too short to hold one, so its size reads 0 and
    // the packet counts as a "reply".
    if (n >= static_cast<ssize_t>(8 + NK_HEADER_SIZE))
        std::memcpy(&header, reply + 8, sizeof header);
    if (header.size < 0 && n >= static_cast<ssize_t>(8 + NK_HEADER_SIZE + 2)) {
        std::uint16_t code = 0;
        std::memcpy(&code, reply + 8 + NK_HEADER_SIZE, sizeof code);
        return "error " + std::to_string(code);
    }
    // The count includes the header: a 30-byte packet gives "reply 22".
    return "reply " + std::to_string(n - 8);
}

int OfferSharedMemory(int fd) {
    // The body is the region version in host byte order followed by four zero bytes. The capacity
    // covers the header plus an OfferBody, so the server's answer fits.
    const std::uint32_t version = rux::host::shm::kRegionVersion;
    const std::string body(reinterpret_cast<const char*>(&version), sizeof version);
    const auto frame = WellFormedRequest(
        NK_HEADER_SIZE + sizeof(rux::host::shm::OfferBody), rux::host::wire::kTransportRiid,
        rux::host::shm::kOfferSharedMemory, body + std::string(4, '\0'));
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return -1;
    unsigned char reply[64];
    iovec in{reply, sizeof reply};
    // The control buffer is sized and aligned for exactly one descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &in;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, MSG_CMSG_CLOEXEC) <= 0) return -1;
    const cmsghdr* attached = CMSG_FIRSTHDR(&message);
    // Without an SCM_RIGHTS message no region was sent, which the caller sees as -1.
    if (attached == nullptr || attached->cmsg_type != SCM_RIGHTS) return -1;
    int memfd = -1;
    // memcpy is used because CMSG_DATA need not be aligned for an int.
    std::memcpy(&memfd, CMSG_DATA(attached), sizeof memfd);
    return memfd;
}

}  // namespace testing_support

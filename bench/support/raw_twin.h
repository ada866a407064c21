// The floor under every cross-process figure: the platform's transport
// mechanism with nothing on top. Two processes exchange packets over an
// AF_UNIX SOCK_SEQPACKET socket with the platform's framing (an 8-byte prefix
// before each message, two-part sendmsg and recvmsg, the reply received
// straight into the caller's buffer), but no platform, library or bus code
// runs on either side: the server answers each request with a ready-made
// reply of the size the request asks for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace bench {

class RawTwin {
public:
    // Forks the server process, pinned to `serverCpu` (unless kAnyCpu). Call before the
    // process starts threads. Throws std::runtime_error when it cannot.
    explicit RawTwin(int serverCpu);
    // Ends the server (it exits when its socket closes) and reaps it.
    ~RawTwin();

    RawTwin(const RawTwin&) = delete;
    RawTwin& operator=(const RawTwin&) = delete;

    // One exchange: a request message of `requestSize` bytes (a 24-byte
    // header included) for a reply message of `replySize` bytes. Returns
    // false when the exchange failed.
    bool RoundTrip(std::size_t requestSize, std::size_t replySize);

private:
    int socket_ = -1;
    pid_t server_ = -1;
    std::vector<unsigned char> request_;
    std::vector<unsigned char> reply_;
};

}  // namespace bench

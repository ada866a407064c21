// Fuzzes the server side of the cross-process transport as a hostile client
// would: each input is a script of packets sent over AF_UNIX SEQPACKET
// connections to a RemoteServer that offers the bus service's three
// endpoints over a fresh bus core. The framing rules say, for every packet,
// whether the server must close the connection or answer, and with which
// transport result; replies of the bus endpoints go to the BusOracle. A
// reply that does not come within seconds is a hang.
//
// Script step: u8 kind, then the fields of that kind (see Step below).
#include <poll.h>
#include <rux/host_services.h>
#include <rux/logger.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bus_oracle.h"
#include "bus_remote_server.h"
#include "dispatch/bus_endpoints.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "protocol/bus_protocol.h"
#include "socket/wire_frame.h"

namespace {

namespace frame = rux::host::wire;
namespace service = message_bus::service;
using fuzzing::BusInterface;
using fuzzing::At;
using fuzzing::FuzzInput;

constexpr char kConnection[] = "fuzz.bus";
constexpr std::size_t kQueueLimit = 3;
constexpr std::size_t kPrefix = sizeof(frame::RequestPrefix);
// Any packet longer than this must be closed by the server; the raw case of Step draws lengths up
// to 63 bytes beyond it, so both sides of this bound are reached.
constexpr std::size_t kLargestPacket = kPrefix + rux::host::kMaxMessageSize;
constexpr int kReplyTimeoutMs = 10000;

// Set once in LLVMFuzzerInitialize and shared by every input; only its core is reset between
// inputs.
fuzzing::BusRemoteServer* server = nullptr;
// Counted across all inputs and printed by Report.
std::size_t packetsSent = 0;

void Report() { std::fprintf(stderr, "server_frames: %zu packets sent\n", packetsSent); }

// What the server must do with a packet, by the framing rules alone.
struct Expected {
    bool closes = false;
    std::int32_t result = 0;
    // Index into the endpoint names in Predict; Send compares it with the interface id in the
    // lookup's answer.
    std::uint16_t lookedUp = RUX_INVALID_RIID;  // for a lookup answered with 0
};

// The checks run in the order the server must apply them. A packet too short or too long, with a
// wrong magic, or whose header size field (at kPrefix + 4) differs from the message length is
// closed, not answered. Only then is the capacity judged, and an out-of-range one gives -22
// whatever the riid. A result left at 0 for riids 0 to 2 means the endpoint handles the request.
Expected Predict(std::span<const std::uint8_t> packet) {
    Expected expected;
    if (packet.size() < kPrefix + NK_HEADER_SIZE || packet.size() > kLargestPacket ||
        At<std::uint32_t>(packet, 0) != frame::kFrameMagic ||
        At<std::int32_t>(packet, kPrefix + 4) !=
            static_cast<std::int32_t>(packet.size() - kPrefix)) {
        expected.closes = true;
        return expected;
    }
    // The capacity follows the magic in the prefix; the riid is the message header's first field.
    const auto capacity = At<std::uint32_t>(packet, 4);
    const auto riid = At<std::uint16_t>(packet, kPrefix);
    if (capacity < frame::kMinCapacity || capacity > rux::host::kMaxMessageSize) {
        expected.result = -22;
    } else if (riid == frame::kTransportRiid) {
        // The whole rest of the message is the name; only the bytes before its first zero count as
        // the text.
        const auto name = packet.subspan(kPrefix + NK_HEADER_SIZE);
        const void* zero = std::memchr(name.data(), '\0', name.size());
        const std::string_view text(
            reinterpret_cast<const char*>(name.data()),
            zero == nullptr ? 0 : static_cast<const std::uint8_t*>(zero) - name.data());
        const char* const endpoints[] = {service::kCtlEndpoint, service::kProviderEndpoint,
                                         service::kSubsEndpoint};
        expected.result = -22;
        // Only the lookup method with a zero-terminated valid name is looked up. Any other
        // transport request, or a lookup without that zero, stays -22, and a valid name that is
        // not one of the three endpoints gives -2.
        if (At<std::uint16_t>(packet, kPrefix + 2) == frame::kLookupEndpoint && zero != nullptr &&
            rux::host::IsValidName(text)) {
            expected.result = -2;
            for (std::uint16_t i = 0; i < 3; ++i) {
                if (text == endpoints[i]) {
                    expected.result = 0;
                    expected.lookedUp = i;
                }
            }
        }
    } else if (riid >= 3) {
        // Riids 3 and up, other than the transport riid, name no endpoint.
        expected.result = -2;
    }
    return expected;
}

class Script {
public:
    explicit Script(FuzzInput& input) : input_(input) {}

    void Run() {
        while (!input_.Empty()) Step();
    }

private:
    void Step() {
        const std::uint8_t kind = input_.Byte();
        // Kinds 3 to 7 all build framed packets, so most steps send those.
        switch (kind % 8) {
            case 0:
                // Raw bytes rarely carry the right magic, so these mostly test the close path.
                return Send(input_.Bytes(input_.Below(kLargestPacket + 64)));
            case 1:
                // The client hangs up; the server counts its process out.
                return Disconnect();
            case 2:
                return Send(Lookup());
            default:
                return Send(Framed());
        }
    }

    // A packet whose framing is mostly right and whose message is of a
    // size some method uses, or of any size.
    std::vector<std::uint8_t> Framed() {
        const std::uint8_t choice = input_.Byte();
        // Three quarters of the time riid 0, 1 or 2; otherwise any value, including the transport
        // riid and ones of 3 or more.
        const std::uint16_t riid = choice % 4 == 3 ? input_.Read<std::uint16_t>() : choice % 4;
        const std::size_t sizes[] = {24, 32, 40, 1048, 1056};
        const std::uint8_t sizeChoice = input_.Byte();
        const std::size_t size = sizeChoice < 250 ? sizes[sizeChoice % std::size(sizes)]
                                                  : input_.Below(rux::host::kMaxMessageSize + 64);
        // The capacity a client usually offers is 1056 for riid 2 and 32 otherwise. The rarer
        // draw, below 8192, may fall outside kMinCapacity to kMaxMessageSize and so expect -22.
        const std::size_t usual = riid == 2 ? 1056 : 32;
        const std::uint8_t capacityChoice = input_.Byte();
        const std::uint32_t capacity = capacityChoice < 240 ? static_cast<std::uint32_t>(usual)
                                                            : input_.Read<std::uint32_t>() % 8192;

        // The message is at least a header long so the header always fits. A drawn size below that
        // leaves the header's size field unequal to the message length, which Predict treats as a
        // close.
        std::vector<std::uint8_t> packet(kPrefix + std::max<std::size_t>(size, NK_HEADER_SIZE), 0);
        const std::uint32_t magic =
            input_.Byte() == 0xFF ? input_.Read<std::uint32_t>() : frame::kFrameMagic;
        std::memcpy(packet.data(), &magic, sizeof magic);
        std::memcpy(packet.data() + 4, &capacity, sizeof capacity);
        NkMessageHeader header = message_bus::wire::MakeHeader(riid, input_.Byte() % 8, size);
        // An overwritten size field mostly disagrees with the length and tests the close path.
        if (input_.Byte() == 0xFF) header.size = input_.Read<std::int32_t>();
        std::memcpy(packet.data() + kPrefix, &header, sizeof header);
        // Only the bytes returned are copied; the rest of the payload stays zero.
        const auto payload = input_.Bytes(packet.size() - kPrefix - NK_HEADER_SIZE);
        if (!payload.empty())
            std::memcpy(packet.data() + kPrefix + NK_HEADER_SIZE, payload.data(), payload.size());
        return packet;
    }

    // Method is 0 or 1, so the request is not always a lookup, and one time in 256 the name lacks
    // its terminating zero.
    std::vector<std::uint8_t> Lookup() {
        const char* const names[] = {service::kCtlEndpoint, service::kProviderEndpoint,
                                     service::kSubsEndpoint, "../conn.fuzz.bus", "vx/ctl"};
        const std::uint8_t choice = input_.Byte();
        // The last two names are outside the three endpoints; they expect -2, or -22 if
        // IsValidName rejects them.
        std::string name = choice < 240 ? names[choice % std::size(names)] : input_.Text(300);
        if (input_.Byte() != 0xFF) name.push_back('\0');
        std::vector<std::uint8_t> packet(kPrefix + NK_HEADER_SIZE + name.size(), 0);
        const std::uint32_t capacity = 32;
        std::memcpy(packet.data(), &frame::kFrameMagic, sizeof frame::kFrameMagic);
        std::memcpy(packet.data() + 4, &capacity, sizeof capacity);
        const NkMessageHeader header = message_bus::wire::MakeHeader(
            frame::kTransportRiid, input_.Byte() % 2, packet.size() - kPrefix);
        std::memcpy(packet.data() + kPrefix, &header, sizeof header);
        std::memcpy(packet.data() + kPrefix + NK_HEADER_SIZE, name.data(), name.size());
        return packet;
    }

    void Connect() {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zero-initialized and at most one byte short of the field is copied, so
        // the path stays terminated.
        std::strncpy(address.sun_path, server->SocketPath().c_str(), sizeof address.sun_path - 1);
        FUZZ_CHECK(fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                                         sizeof address) == 0,
                   "the server accepts a new connection");
    }

    void Disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The expectation is computed before sending. POLLIN also signals a hang-up. MSG_TRUNC makes
    // recv report the packet's full length, so a reply longer than the buffer still fails the size
    // checks.
    void Send(const std::vector<std::uint8_t>& packet) {
        if (fd_ < 0) Connect();
        const Expected expected = Predict(packet);
        FUZZ_CHECK(::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(packet.size()),
                   "a packet is sent whole");
        ++packetsSent;
        pollfd ready{fd_, POLLIN, 0};
        int polled = 0;
        do {
            polled = ::poll(&ready, 1, kReplyTimeoutMs);
        } while (polled < 0 && errno == EINTR);
        FUZZ_CHECK(polled == 1, "the server answers or closes within seconds");

        std::vector<std::uint8_t> reply(kLargestPacket + 16);
        const ssize_t received = ::recv(fd_, reply.data(), reply.size(), MSG_TRUNC);
        if (expected.closes) {
            // An orderly close reads 0; a reset is accepted as well.
            FUZZ_CHECK(received == 0 || (received < 0 && errno == ECONNRESET),
                       "a framing fault closes the connection");
            // The next Send reconnects.
            Disconnect();
            return;
        }
        FUZZ_CHECK(received >= static_cast<ssize_t>(sizeof(frame::ReplyPrefix)),
                   "a well-framed packet is answered");
        reply.resize(static_cast<std::size_t>(received));
        FUZZ_CHECK(At<std::uint32_t>(reply, 0) == frame::kFrameMagic, "the reply is framed");
        const auto result = At<std::int32_t>(reply, 4);
        FUZZ_CHECK(result == expected.result, "the transport result follows the framing rules");
        const auto capacity = At<std::uint32_t>(packet, 4);
        // An accepted packet is answered with the prefix plus exactly the capacity it offered, for
        // example 32 bytes beyond the prefix for a lookup.
        FUZZ_CHECK(reply.size() == sizeof(frame::ReplyPrefix) + (result == 0 ? capacity : 0),
                   "a reply carries exactly the offered capacity, a failure nothing");
        if (result != 0) return;

        // The message and the answer are the bytes after their prefixes, as the endpoints see
        // them.
        const std::span message = std::span<const std::uint8_t>(packet).subspan(kPrefix);
        const std::span answer =
            std::span<const std::uint8_t>(reply).subspan(sizeof(frame::ReplyPrefix));
        if (expected.lookedUp != RUX_INVALID_RIID) {
            // The looked-up interface id follows the answer's header.
            FUZZ_CHECK(At<std::uint16_t>(answer, NK_HEADER_SIZE) == expected.lookedUp,
                       "a lookup answers the endpoint's interface id");
            return;
        }
        // Only riids 0 to 2 reach here: every other riid has already returned, either because its
        // result was nonzero or because it was a lookup.
        oracle_.Check(static_cast<BusInterface>(At<std::uint16_t>(message, 0)), message, answer,
                      result);
    }

    FuzzInput& input_;
    fuzzing::BusOracle oracle_;
    // Being static, the connection outlives each Script and carries over into the next input.
    static inline int fd_ = -1;  // kept across inputs; reconnected when closed
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rux::logger::RUXLogger::RootLogger().SetThreshold(rux::logger::LogLevel::Critical);
    // The server is started once, with transport Auto, the small queue limit and Report as its
    // callback.
    server = &fuzzing::BusRemoteServer::Start(kConnection, "fuzz.busd",
                                              rux::host::IpcTransport::Auto, kQueueLimit, &Report);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input gets a fresh bus core, while the socket connection from the previous input may
    // still be open.
    server->ResetCore();
    FuzzInput input(data, size);
    Script(input).Run();
    return 0;
}

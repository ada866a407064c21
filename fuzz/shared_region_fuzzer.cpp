// Fuzzes the server side of calls through shared memory as a hostile client
// would: each input is a script run against a RemoteServer (transport Auto)
// that offers the bus service's three endpoints over a fresh bus core. Each
// connection makes the offer over its socket, maps the region it gets and
// then calls through it, writes anything anywhere in it, stores request
// sequences in and out of step, scribbles while the server works, or hangs up
// in the middle of a call.
//
// What the server must do follows from the region's protocol alone: a
// sequence out of step or a size out of range closes the connection (its
// socket hangs up), a request it can read gets exactly one reply, with the
// transport's result or the endpoint's, which goes to the BusOracle. Neither
// may take more than a few seconds. After every input a fresh connection
// still looks an endpoint up through a new region.
//
// Script step: u8 kind, then the fields of that kind (see Step below).
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <rux/host_services.h>
#include <rux/logger.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bus_oracle.h"
#include "bus_remote_server.h"
#include "dispatch/bus_endpoints.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "protocol/bus_protocol.h"
#include "shared_memory/region_layout.h"
#include "socket/wire_frame.h"

namespace {

namespace frame = rux::host::wire;
namespace shm = rux::host::shm;
namespace service = message_bus::service;
using fuzzing::At;
using fuzzing::BusInterface;
using fuzzing::FuzzInput;
using Clock = std::chrono::steady_clock;

constexpr char kConnection[] = "fuzz.region";
constexpr std::size_t kQueueLimit = 3;
constexpr std::size_t kMaxMessage = rux::host::kMaxMessageSize;
constexpr std::size_t kConnections = 4;
// A reply, or the hang-up of a connection that broke the protocol, comes
// within this; anything slower is a hang. (As long as server_frames allows:
// on a loaded machine with two CPUs a sanitized thread may wait its turn for
// seconds.)
constexpr auto kDeadline = std::chrono::seconds(10);
constexpr int kDeadlineMs = 10000;

fuzzing::BusRemoteServer* server = nullptr;
std::size_t callsMade = 0;
std::size_t connectionsClosedByServer = 0;

void Report() {
    std::fprintf(stderr,
                 "shared_region: %zu calls through regions, %zu connections closed by the server\n",
                 callsMade, connectionsClosedByServer);
}

// What every thread of this process is doing, from /proc/self/task: printed
// before a hang is reported, to tell a stuck server thread from a slow one.
void DescribeThreads() {
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream stat(it->path() / "stat");
        std::ifstream wchan(it->path() / "wchan");
        std::string fields;
        std::string channel;
        std::getline(stat, fields);
        std::getline(wchan, channel);
        const auto close = fields.rfind(')');
        std::fprintf(
            stderr, "thread %s: state %c, waiting in %s\n", it->path().filename().c_str(),
            close != std::string::npos && close + 2 < fields.size() ? fields[close + 2] : '?',
            channel.c_str());
    }
    std::fprintf(stderr, "server: %zu connections open\n", server->Remote().Clients().connections);
}

#define HANG_CHECK(condition, what)                         \
    do {                                                    \
        if (!(condition)) {                                 \
            DescribeThreads();                              \
            std::fprintf(stderr, "hang: %s\n", #condition); \
            FUZZ_CHECK(false, what);                        \
        }                                                   \
    } while (false)

// Threads of this process now, from /proc/self/status.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

// Threads before the first input: the server's supervisor and the fuzzer's own.
int idleThreads = -1;

// Once this process has closed every connection, the server counts them out
// and ends their threads, within seconds. (Waiting for it also keeps the leak
// check that libFuzzer runs after an input from looking at connections the
// server is still tearing down.)
void AwaitServerIdle() {
    const auto deadline = Clock::now() + kDeadline;
    while (server->Remote().Clients().connections != 0 || ThreadCount() > idleThreads) {
        HANG_CHECK(Clock::now() < deadline,
                   "the server ends the threads of closed connections within seconds");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FutexWake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr,
              nullptr, 0);
}

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    const timespec limit{0, 1'000'000};  // 1 ms: the waiter also watches the socket
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &limit,
              nullptr, 0);
}

int ConnectSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server->SocketPath().c_str(), sizeof address.sun_path - 1);
    FUZZ_CHECK(
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
        "the server accepts a new connection");
    return fd;
}

// Whether the server closed `fd` within the deadline.
bool HungUp(int fd, int timeoutMs) {
    pollfd watch{fd, POLLRDHUP, 0};
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The offer as the client library makes it: header {kTransportRiid,
// kOfferSharedMemory, 32} + {version, 0}, response capacity 32.
struct Offer {
    frame::RequestPrefix prefix;
    NkMessageHeader header;
    shm::OfferBody body;
};

Offer WellFormedOffer() {
    Offer offer{};
    offer.prefix = {frame::kFrameMagic, static_cast<std::uint32_t>(NK_HEADER_SIZE + 8)};
    offer.header.riid = frame::kTransportRiid;
    offer.header.method = shm::kOfferSharedMemory;
    offer.header.size = static_cast<std::int32_t>(NK_HEADER_SIZE + 8);
    offer.body = {shm::kRegionVersion, 0};
    return offer;
}

// Sends an offer and reads the answer: its result, and the passed memfd
// (or -1).
std::int32_t MakeOffer(int fd, const Offer& offer, int& memfd, shm::OfferBody& answerBody) {
    memfd = -1;
    FUZZ_CHECK(::send(fd, &offer, sizeof offer, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof offer),
               "the offer is sent whole");
    pollfd ready{fd, POLLIN, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, kDeadlineMs);  // libFuzzer's timer interrupts it now and then
    } while (polled < 0 && errno == EINTR);
    HANG_CHECK(polled == 1, "the offer is answered within seconds");
    struct {
        frame::ReplyPrefix prefix;
        NkMessageHeader header;
        shm::OfferBody body;
    } answer{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec in{&answer, sizeof answer};
    msghdr message{};
    message.msg_iov = &in;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    FUZZ_CHECK(received >= static_cast<ssize_t>(sizeof answer.prefix), "the offer is answered");
    FUZZ_CHECK((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0, "the answer fits");
    FUZZ_CHECK(answer.prefix.magic == frame::kFrameMagic, "the answer is framed");
    for (cmsghdr* attached = CMSG_FIRSTHDR(&message); attached != nullptr;
         attached = CMSG_NXTHDR(&message, attached)) {
        if (attached->cmsg_level == SOL_SOCKET && attached->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&memfd, CMSG_DATA(attached), sizeof memfd);
        }
    }
    if (answer.prefix.result == 0) {
        FUZZ_CHECK(received == static_cast<ssize_t>(sizeof answer), "an acceptance is whole");
        FUZZ_CHECK(answer.header.riid == frame::kTransportRiid &&
                       answer.header.method == shm::kOfferSharedMemory &&
                       answer.header.size == static_cast<std::int32_t>(NK_HEADER_SIZE + 8),
                   "an acceptance echoes the offer's header");
        answerBody = answer.body;
    } else {
        FUZZ_CHECK(received == static_cast<ssize_t>(sizeof answer.prefix) && memfd < 0,
                   "a refusal carries nothing");
    }
    return answer.prefix.result;
}

// One connection whose calls go through a region.
struct Connection {
    int fd = -1;
    shm::Region* region = nullptr;
    std::uint32_t sequence = 0;  // of the last request stored

    bool Open() const { return fd >= 0; }

    void Start() {
        fd = ConnectSocket();
        int memfd = -1;
        shm::OfferBody body{};
        FUZZ_CHECK(MakeOffer(fd, WellFormedOffer(), memfd, body) == 0 && memfd >= 0,
                   "a server with transport Auto accepts the offer and passes a memfd");
        FUZZ_CHECK(body.version == shm::kRegionVersion && body.regionSize == shm::kRegionSize,
                   "the acceptance names the version and the region's size");
        const int seals = ::fcntl(memfd, F_GET_SEALS);
        FUZZ_CHECK(seals >= 0 && (seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)) ==
                                     (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
                   "the memfd is sealed against resizing and further seals");
        struct stat status {};
        FUZZ_CHECK(::fstat(memfd, &status) == 0 &&
                       static_cast<std::size_t>(status.st_size) == shm::kRegionSize,
                   "the memfd has the region's size");
        void* memory =
            ::mmap(nullptr, shm::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        ::close(memfd);
        FUZZ_CHECK(memory != MAP_FAILED, "the region maps");
        region = static_cast<shm::Region*>(memory);
        FUZZ_CHECK(region->magic == shm::kRegionMagic && region->version == shm::kRegionVersion &&
                       region->messageCapacity == kMaxMessage &&
                       region->regionSize == shm::kRegionSize,
                   "the region's header is written");
        sequence = 0;
    }

    void Close() {
        if (region != nullptr) ::munmap(region, shm::kRegionSize);
        if (fd >= 0) ::close(fd);
        region = nullptr;
        fd = -1;
    }

    unsigned char* Bytes() const { return reinterpret_cast<unsigned char*>(region); }

    // Stores a request sequence and wakes the server whatever its presence
    // word says (the script may have scribbled it).
    void Store(std::uint32_t value) {
        region->client.sequence.store(value, std::memory_order_seq_cst);
        FutexWake(region->client.sequence);
    }

    // Waits for the reply of request `sent`: true once it came, false once
    // the socket hung up; a hang fails the run.
    bool AwaitReply(std::uint32_t sent) {
        const auto deadline = Clock::now() + kDeadline;
        while (true) {
            const std::uint32_t seen = region->server.sequence.load(std::memory_order_acquire);
            if (seen == sent) return true;
            if (HungUp(fd, 0)) return false;
            HANG_CHECK(Clock::now() < deadline, "the server answers or hangs up within seconds");
            region->client.presence.store(shm::kAsleep, std::memory_order_seq_cst);
            FutexWait(region->server.sequence, seen);
        }
    }
};

// A request as the script writes it into a region.
struct Request {
    std::uint32_t size = 0;      // the request area's size word
    std::uint32_t capacity = 0;  // the request area's capacity word
    std::vector<std::uint8_t> message;
};

// What the server must do with a request, by the transport's rules alone.
struct Expected {
    bool closes = false;
    bool byHandler = false;  // the endpoint's handler answers: the oracle judges
    std::int32_t result = 0;
    std::uint16_t lookedUp = RUX_INVALID_RIID;  // for a lookup answered with 0
};

Expected Predict(const Request& request) {
    Expected expected;
    const auto message = std::span<const std::uint8_t>(request.message);
    if (request.size < NK_HEADER_SIZE || request.size > kMaxMessage ||
        At<std::int32_t>(message, 4) != static_cast<std::int32_t>(request.size)) {
        expected.closes = true;
        return expected;
    }
    const auto riid = At<std::uint16_t>(message, 0);
    if (request.capacity < frame::kMinCapacity || request.capacity > kMaxMessage) {
        expected.result = -22;
    } else if (riid == frame::kTransportRiid) {
        const auto name = message.subspan(NK_HEADER_SIZE, request.size - NK_HEADER_SIZE);
        const void* zero = std::memchr(name.data(), '\0', name.size());
        const std::string_view text(
            reinterpret_cast<const char*>(name.data()),
            zero == nullptr ? 0 : static_cast<const std::uint8_t*>(zero) - name.data());
        const char* const endpoints[] = {service::kCtlEndpoint, service::kProviderEndpoint,
                                         service::kSubsEndpoint};
        expected.result = -22;
        if (At<std::uint16_t>(message, 2) == frame::kLookupEndpoint && zero != nullptr &&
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
        expected.result = -2;
    } else {
        expected.byHandler = true;
    }
    return expected;
}

Request LookupRequest(const std::string& name) {
    Request request;
    request.message.resize(NK_HEADER_SIZE + name.size() + 1, 0);
    request.size = static_cast<std::uint32_t>(request.message.size());
    request.capacity = 32;
    const NkMessageHeader header =
        message_bus::wire::MakeHeader(frame::kTransportRiid, frame::kLookupEndpoint, request.size);
    std::memcpy(request.message.data(), &header, sizeof header);
    std::memcpy(request.message.data() + NK_HEADER_SIZE, name.data(), name.size());
    return request;
}

class Script {
public:
    explicit Script(FuzzInput& input) : input_(input) {}
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    ~Script() {
        for (auto& connection : connections_) connection.Close();
    }

    void Run() {
        while (!input_.Empty()) Step();
        for (auto& connection : connections_) connection.Close();
        StillServesAFreshConnection();
    }

private:
    void Step() {
        const std::uint8_t kind = input_.Byte();
        Connection& connection = Pick();
        switch (kind % 10) {
            case 0:
                return Write(connection);
            case 1:
                return Call(connection, Lookup());
            case 2:
                return StoreOutOfStep(connection);
            case 3:
                return ScribbleDuringCall(connection);
            case 4:
                return CloseMidCall(connection);
            case 5:
                // Another connection of the same client: a fresh one in the slot.
                connection.Close();
                return connection.Start();
            case 6:
                return connection.Close();
            case 7:
                return OddOffer();
            default:
                return Call(connection, Framed());
        }
    }

    Connection& Pick() {
        Connection& connection = connections_[input_.Byte() % kConnections];
        if (!connection.Open()) connection.Start();
        return connection;
    }

    // A request whose words are mostly right and whose message is of a size
    // some method uses, or anything.
    Request Framed() {
        const std::uint8_t choice = input_.Byte();
        const std::uint16_t riid = choice % 4 == 3 ? input_.Read<std::uint16_t>() : choice % 4;
        const std::size_t sizes[] = {24, 32, 40, 1048, 1056};
        const std::uint8_t sizeChoice = input_.Byte();
        const std::size_t size =
            sizeChoice < 250 ? sizes[sizeChoice % std::size(sizes)] : input_.Below(kMaxMessage + 1);
        const std::size_t usual = riid == 2 ? 1056 : 32;
        const std::uint8_t capacityChoice = input_.Byte();
        Request request;
        request.capacity =
            capacityChoice < 240 ? static_cast<std::uint32_t>(usual) : input_.Read<std::uint32_t>();
        request.message.assign(std::max<std::size_t>(size, NK_HEADER_SIZE), 0);
        NkMessageHeader header = message_bus::wire::MakeHeader(riid, input_.Byte() % 8, size);
        if (input_.Byte() == 0xFF) header.size = input_.Read<std::int32_t>();
        std::memcpy(request.message.data(), &header, sizeof header);
        const auto payload = input_.Bytes(request.message.size() - NK_HEADER_SIZE);
        std::copy(payload.begin(), payload.end(), request.message.begin() + NK_HEADER_SIZE);
        request.size = static_cast<std::uint32_t>(size);
        // The size word itself out of range, or disagreeing with the header.
        if (input_.Byte() == 0xFF) request.size = input_.Read<std::uint32_t>();
        return request;
    }

    Request Lookup() {
        const char* const names[] = {service::kCtlEndpoint, service::kProviderEndpoint,
                                     service::kSubsEndpoint, "../conn.fuzz.region", "vx/ctl"};
        const std::uint8_t choice = input_.Byte();
        Request request =
            LookupRequest(choice < 240 ? names[choice % std::size(names)] : input_.Text(300));
        if (input_.Byte() == 0xFF) request.message.back() = 'x';  // no terminating zero
        return request;
    }

    // Writes the request into the region (the size and capacity words, and
    // the message) and returns it as the server will read it: earlier writes
    // of the script may lie within its size.
    static Request Put(Connection& connection, const Request& request) {
        shm::RequestArea& area = connection.region->request;
        area.size = request.size;
        area.capacity = request.capacity;
        std::memcpy(area.message, request.message.data(),
                    std::min(request.message.size(), sizeof area.message));
        Request seen{request.size, request.capacity, {}};
        seen.message.assign(area.message,
                            area.message + std::min<std::size_t>(request.size, kMaxMessage));
        return seen;
    }

    // Writes `bytes` at `offset` of the region, leaving out the two sequence
    // words: those are stored only as the steps below say, so that the
    // script always knows whether the server owes it a reply.
    static void Scribble(Connection& connection, std::size_t offset,
                         const std::vector<std::uint8_t>& bytes) {
        unsigned char* base = connection.Bytes();
        const auto skipped = [&](const std::atomic<std::uint32_t>& word, std::size_t at) {
            const auto start =
                static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&word) - base);
            return at >= start && at < start + sizeof word;
        };
        for (std::size_t i = 0; i < bytes.size() && offset + i < shm::kRegionSize; ++i) {
            const std::size_t at = offset + i;
            if (skipped(connection.region->client.sequence, at) ||
                skipped(connection.region->server.sequence, at)) {
                continue;
            }
            base[at] = bytes[i];
        }
    }

    // A call that the script does not disturb: its outcome is predicted.
    void Call(Connection& connection, const Request& written) {
        const Request request = Put(connection, written);
        const Expected expected = Predict(request);
        const std::uint32_t sent = connection.sequence + 1;
        connection.Store(sent);
        connection.sequence = sent;
        ++callsMade;
        const bool replied = connection.AwaitReply(sent);
        if (expected.closes) {
            FUZZ_CHECK(!replied, "a request the server cannot read closes the connection");
            ++connectionsClosedByServer;
            return connection.Close();
        }
        FUZZ_CHECK(replied, "a readable request is answered");

        const shm::ReplyArea& reply = connection.region->reply;
        const std::int32_t result = reply.result;
        const std::uint32_t size = reply.size;
        FUZZ_CHECK(result <= 0, "a transport result is 0 or negative");
        FUZZ_CHECK(size == (result == 0 ? request.capacity : 0U),
                   "a reply carries exactly the offered capacity, a failure nothing");
        if (!expected.byHandler) {
            FUZZ_CHECK(result == expected.result, "the transport result follows its rules");
            if (expected.lookedUp != RUX_INVALID_RIID) {
                FUZZ_CHECK(At<std::uint16_t>(std::span(reply.message, size), NK_HEADER_SIZE) ==
                               expected.lookedUp,
                           "a lookup answers the endpoint's interface id");
            }
            return;
        }
        // After a call the script disturbed, the core may hold what the
        // oracle never learnt of: the replies then only have to be well formed.
        if (!oracleTrusted_) return;
        const std::vector<std::uint8_t> answer(reply.message, reply.message + size);
        oracle_.Check(static_cast<BusInterface>(At<std::uint16_t>(request.message, 0)),
                      request.message, answer, result);
    }

    // Bytes anywhere in the region but the two sequence words: the header
    // the server wrote, presence words, sizes, capacity, messages.
    void Write(Connection& connection) {
        const std::size_t offset = input_.Below(shm::kRegionSize);
        const std::size_t length = input_.Below(input_.Byte() < 200 ? 16 : 4200);
        Scribble(connection, offset, input_.Bytes(length));
    }

    // A request sequence other than the next: behind, ahead, the same wrapped
    // round, or with the top bit the server uses to nudge its own thread.
    void StoreOutOfStep(Connection& connection) {
        const std::uint32_t last = connection.sequence;
        const std::uint32_t candidates[] = {
            last - 1,           last + 2,    last + 1 + 0x80000000U,
            last + 0x80000000U, 0xFFFFFFFFU, input_.Read<std::uint32_t>()};
        const std::uint32_t value = candidates[input_.Byte() % std::size(candidates)];
        if (value == last) return;  // no change: nothing for the server to see
        if (value == last + 1) return Call(connection, Framed());
        connection.Store(value);
        HANG_CHECK(HungUp(connection.fd, kDeadlineMs),
                   "a request sequence out of step closes the connection");
        FUZZ_CHECK(connection.region->server.sequence.load() == last,
                   "a request out of step is not answered");
        ++connectionsClosedByServer;
        connection.Close();
    }

    // A well-formed call, then writes into the request and reply areas and
    // the presence words while the server may be reading or answering it.
    // Its outcome is not predictable: a reply or a hang-up, whichever comes,
    // within the deadline. The connection is given up afterwards.
    void ScribbleDuringCall(Connection& connection) {
        Disturb(connection, input_.Byte() % 2 == 0 ? Lookup() : Framed());
        const std::uint32_t sent = connection.sequence + 1;
        connection.Store(sent);
        ++callsMade;
        const std::uint8_t writes = input_.Byte() % 8;
        // A write may turn a lookup into a call of a handler.
        if (writes != 0) oracleTrusted_ = false;
        for (std::uint8_t i = 0; i < writes; ++i) {
            const std::size_t offset = input_.Below(shm::kRegionSize);
            const std::size_t length = input_.Below(64);
            Scribble(connection, offset, input_.Bytes(length));
        }
        const auto deadline = Clock::now() + kDeadline;
        while (connection.region->server.sequence.load() != sent && !HungUp(connection.fd, 1)) {
            HANG_CHECK(Clock::now() < deadline, "the server answers or hangs up within seconds");
            FutexWake(connection.region->client.sequence);
        }
        connection.Close();
    }

    // A well-formed call whose client hangs up at once: the server finishes
    // it into memory nobody reads, and goes on serving others.
    void CloseMidCall(Connection& connection) {
        Disturb(connection, input_.Byte() % 2 == 0 ? Lookup() : Framed());
        connection.Store(connection.sequence + 1);
        ++callsMade;
        if (input_.Byte() % 2 == 0) std::this_thread::yield();
        connection.Close();
    }

    // Puts a request for a call whose outcome the script will not see in
    // full; if a handler may serve it, the oracle stops judging replies.
    void Disturb(Connection& connection, const Request& request) {
        if (Predict(Put(connection, request)).byHandler) oracleTrusted_ = false;
    }

    // Offers the server does not take: another version, or the offer's
    // sizes wrong. It declines them with -22 (and takes a well-formed one).
    void OddOffer() {
        Offer offer = WellFormedOffer();
        switch (input_.Byte() % 3) {
            case 0:
                offer.body.version = input_.Read<std::uint32_t>();
                if (offer.body.version == shm::kRegionVersion) ++offer.body.version;
                break;
            case 1:
                offer.prefix.capacity = static_cast<std::uint32_t>(26 + input_.Below(4096 - 26));
                if (offer.prefix.capacity == sizeof(Offer) - sizeof(frame::RequestPrefix)) {
                    ++offer.prefix.capacity;
                }
                break;
            default:
                offer.header.method = shm::kOfferSharedMemory;
                offer.header.riid = frame::kTransportRiid;
                offer.body.regionSize = input_.Read<std::uint32_t>();  // ignored
                break;
        }
        const int fd = ConnectSocket();
        int memfd = -1;
        shm::OfferBody body{};
        const std::int32_t result = MakeOffer(fd, offer, memfd, body);
        if (memfd >= 0) ::close(memfd);
        const bool wellFormed = offer.body.version == shm::kRegionVersion &&
                                offer.prefix.capacity == NK_HEADER_SIZE + 8;
        FUZZ_CHECK(result == (wellFormed ? 0 : -22),
                   "an offer the server cannot take is declined with -22");
        ::close(fd);
    }

    // Whatever came before, a new connection gets a region and a correct
    // answer through it.
    static void StillServesAFreshConnection() {
        Connection fresh;
        fresh.Start();
        const Request request = LookupRequest(service::kSubsEndpoint);
        Put(fresh, request);
        fresh.Store(1);
        FUZZ_CHECK(fresh.AwaitReply(1), "a fresh connection is served");
        FUZZ_CHECK(
            fresh.region->reply.result == 0 && fresh.region->reply.size == 32 &&
                At<std::uint16_t>(std::span(fresh.region->reply.message, 32), NK_HEADER_SIZE) == 2,
            "a fresh connection looks an endpoint up");
        fresh.Close();
    }

    FuzzInput& input_;
    fuzzing::BusOracle oracle_;
    bool oracleTrusted_ = true;
    std::array<Connection, kConnections> connections_{};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rux::logger::RUXLogger::RootLogger().SetThreshold(rux::logger::LogLevel::Critical);
    server = &fuzzing::BusRemoteServer::Start(kConnection, "fuzz.regiond",
                                              rux::host::IpcTransport::Auto, kQueueLimit, &Report);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server->ResetCore();
    if (idleThreads < 0) idleThreads = ThreadCount();
    FuzzInput input(data, size);
    Script(input).Run();
    AwaitServerIdle();
    return 0;
}

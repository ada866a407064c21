// Calls through memory shared between client and server: which connections
// share memory, the region the server hands out, and what a client that
// breaks the region's protocol costs the server (its own connection, nothing
// else).
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <rux/host_services.h>
#include <rux/ipc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "raw_ipc_client.h"
#include "scoped_env.h"
#include "shared_memory/adaptive_wait.h"
#include "shared_memory/region_layout.h"
#include "test_service.h"
#include "watchdog.h"

namespace {

using ipc_testing::Call;
using ipc_testing::kConnectionName;
using ipc_testing::kEcho;
using ipc_testing::kHold;
using ipc_testing::kServerName;
using rux::host::IpcTransport;
using rux::host::RemoteServer;
namespace shm = rux::host::shm;

class SharedMemoryTest : public ::testing::Test {
protected:
    void StartServer(IpcTransport transport) {
        auto options = service.Options();
        options.transport = transport;
        server = std::make_unique<RemoteServer>(std::vector<std::string>{kConnectionName},
                                                kServerName, service.Endpoints(), options);
    }

    std::string SocketPath() const { return dir.Path() + "/conn." + kConnectionName; }

    testing_support::ScratchRuntimeDir dir;  // first: before any thread runs
    testing_support::Watchdog watchdog{std::chrono::seconds(30)};
    ipc_testing::TestService service;
    std::unique_ptr<RemoteServer> server;
};

// Regions mapped in this process, by the server and by its clients alike.
int MappedRegions() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("memfd:rux-ipc-calls") != std::string::npos) ++count;
    }
    return count;
}

TEST_F(SharedMemoryTest, ConnectionsShareMemoryOnlyWhenBothSidesOfferIt) {
    struct Case {
        IpcTransport server;
        const char* client;
        int regions;  // mapped by the call: the server's and the client's
    };
    const Case cases[] = {
        {IpcTransport::Auto, "auto", 2},     {IpcTransport::Auto, "", 2},
        {IpcTransport::Auto, "socket", 0},   {IpcTransport::Socket, "auto", 0},
        {IpcTransport::Socket, "socket", 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string("client ") + each.client + ", server " +
                     (each.server == IpcTransport::Auto ? "auto" : "socket"));
        StartServer(each.server);
        const testing_support::ScopedEnv choice("RUX_IPC_TRANSPORT", each.client);
        const int before = MappedRegions();
        const Handle handle = ServiceLocatorConnect(kConnectionName);
        ASSERT_NE(handle, RUX_INVALID_HANDLE);
        for (int i = 0; i < 3; ++i) {
            const auto reply = Call(handle, kEcho, "hello " + std::to_string(i));
            EXPECT_EQ(reply.result, 0);
            EXPECT_EQ(reply.payload, "hello " + std::to_string(i));
        }
        EXPECT_EQ(MappedRegions() - before, each.regions);
        server.reset();
        EXPECT_EQ(Call(handle, kEcho).result, -107) << "a stopped server is gone";
    }
}

// A client of the region written by hand: the offer over a raw socket, then
// the words of the protocol.
class HandWrittenClient {
public:
    explicit HandWrittenClient(const std::string& path) : fd_(testing_support::ConnectRaw(path)) {
        if (fd_ < 0) return;
        memfd_ = testing_support::OfferSharedMemory(fd_);
        if (memfd_ < 0) return;
        void* memory =
            ::mmap(nullptr, shm::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
        if (memory != MAP_FAILED) region_ = static_cast<shm::Region*>(memory);
    }
    ~HandWrittenClient() {
        if (region_ != nullptr) ::munmap(region_, shm::kRegionSize);
        if (memfd_ >= 0) ::close(memfd_);
        if (fd_ >= 0) ::close(fd_);
    }
    HandWrittenClient(const HandWrittenClient&) = delete;
    HandWrittenClient& operator=(const HandWrittenClient&) = delete;

    shm::Region* Region() const { return region_; }
    int Memfd() const { return memfd_; }

    // Writes an echo request as the library would, with `capacity`.
    void WriteEcho(std::uint32_t capacity) const { Write(ipc_testing::kEcho, capacity); }

    // Writes a request without payload to endpoint `riid`, with `capacity`.
    void Write(std::uint16_t riid, std::uint32_t capacity) const {
        NkMessageHeader header{};
        header.riid = riid;
        header.size = NK_HEADER_SIZE;
        std::memcpy(region_->request.message, &header, sizeof header);
        region_->request.size = NK_HEADER_SIZE;
        region_->request.capacity = capacity;
    }

    // Stores `sequence` as the next request and wakes the server.
    void Post(std::uint32_t sequence) const {
        region_->client.sequence.store(sequence, std::memory_order_seq_cst);
        ::syscall(SYS_futex, &region_->client.sequence, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }

    // Whether the reply sequence reaches `sequence` within five seconds.
    bool Answered(std::uint32_t sequence) const {
        for (int i = 0; i < 5000; ++i) {
            if (region_->server.sequence.load(std::memory_order_acquire) == sequence) return true;
            ::usleep(1000);
        }
        return false;
    }

    // Wakes whoever sleeps on the request word, without changing it.
    void Wake() const {
        ::syscall(SYS_futex, &region_->client.sequence, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }

    // Closes the socket but keeps the region mapped.
    void HangUp() {
        ::close(fd_);
        fd_ = -1;
    }

    // Whether the server closes the socket within five seconds.
    bool ClosedByServer() const {
        pollfd watch{fd_, POLLRDHUP, 0};
        return ::poll(&watch, 1, 5000) == 1 && (watch.revents & (POLLRDHUP | POLLHUP)) != 0;
    }

private:
    int fd_ = -1;
    int memfd_ = -1;
    shm::Region* region_ = nullptr;
};

TEST_F(SharedMemoryTest, TheRegionIsSealedAgainstResizing) {
    StartServer(IpcTransport::Auto);
    const HandWrittenClient client(SocketPath());
    ASSERT_NE(client.Region(), nullptr);
    EXPECT_EQ(client.Region()->magic, shm::kRegionMagic);
    EXPECT_NE(::ftruncate(client.Memfd(), 0), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(client.Memfd(), 2 * shm::kRegionSize), 0);

    // Still usable after the attempts.
    client.WriteEcho(64);
    client.Post(1);
    ASSERT_TRUE(client.Answered(1));
    EXPECT_EQ(client.Region()->reply.result, 0);
    EXPECT_EQ(client.Region()->reply.size, 64u);
}

TEST_F(SharedMemoryTest, AClientThatBreaksTheProtocolLosesOnlyItsConnection) {
    StartServer(IpcTransport::Auto);
    const Handle wellBehaved = ServiceLocatorConnect(kConnectionName);
    ASSERT_NE(wellBehaved, RUX_INVALID_HANDLE);

    struct Case {
        const char* what;
        std::function<void(shm::Region&)> scribble;  // then request 1 is posted
        std::uint32_t sequence;
    };
    const std::vector<Case> cases = {
        {"a sequence out of step", [](shm::Region&) {}, 7},
        {"a sequence going back", [](shm::Region&) {}, 0xFFFFFFFFu},
        {"a size beyond the largest message",
         [](shm::Region& region) { region.request.size = rux::host::kMaxMessageSize + 1; }, 1},
        {"a size shorter than a header", [](shm::Region& region) { region.request.size = 10; }, 1},
        {"a size the header disagrees with",
         [](shm::Region& region) { region.request.size = NK_HEADER_SIZE + 8; }, 1},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const HandWrittenClient hostile(SocketPath());
        ASSERT_NE(hostile.Region(), nullptr);
        hostile.WriteEcho(64);
        each.scribble(*hostile.Region());
        hostile.Post(each.sequence);
        EXPECT_TRUE(hostile.ClosedByServer());
        EXPECT_EQ(hostile.Region()->server.sequence.load(), 0u) << "nothing was served";
        const auto reply = Call(wellBehaved, kEcho, "still served");
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.payload, "still served");
    }
}

TEST_F(SharedMemoryTest, AnUnusableCapacityFailsTheCallAndKeepsTheConnection) {
    StartServer(IpcTransport::Auto);
    const HandWrittenClient client(SocketPath());
    ASSERT_NE(client.Region(), nullptr);
    const std::uint32_t capacities[] = {0, 25, rux::host::kMaxMessageSize + 1, 0xFFFFFFFFu};
    std::uint32_t sequence = 0;
    for (const std::uint32_t capacity : capacities) {
        SCOPED_TRACE(capacity);
        client.WriteEcho(capacity);
        client.Post(++sequence);
        ASSERT_TRUE(client.Answered(sequence));
        EXPECT_EQ(client.Region()->reply.result, -22);
    }
    client.WriteEcho(64);
    client.Post(++sequence);
    ASSERT_TRUE(client.Answered(sequence));
    EXPECT_EQ(client.Region()->reply.result, 0);
}

TEST_F(SharedMemoryTest, ATakenCallIsAnsweredOnceFromAnyThreadWhileItsClientWaitsForIt) {
    StartServer(IpcTransport::Auto);
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    ASSERT_NE(handle, RUX_INVALID_HANDLE);
    ipc_testing::Reply reply;
    std::thread caller([&] { reply = Call(handle, ipc_testing::kTake, "", 64); });
    const auto call = service.TakeKept();
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->Open());
    std::memcpy(static_cast<unsigned char*>(call->Response()) + 32, "late", 5);
    EXPECT_TRUE(call->Answer(0));  // from this thread, not the server's
    caller.join();
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.payload.substr(0, 4), "late");
    EXPECT_FALSE(call->Answer(0)) << "answered twice";
    EXPECT_EQ(Call(handle, kEcho, "next").payload, "next");

    // A client that calls again before the reply, or hangs up, cannot be
    // answered any more; the first also loses its connection.
    for (const bool hangUp : {false, true}) {
        SCOPED_TRACE(hangUp ? "hung up" : "called too early");
        HandWrittenClient client(SocketPath());
        ASSERT_NE(client.Region(), nullptr);
        client.Write(ipc_testing::kTake, 64);
        client.Post(1);
        const auto kept = service.TakeKept();
        ASSERT_NE(kept, nullptr);
        if (hangUp) {
            client.HangUp();
        } else {
            client.WriteEcho(64);
            client.Post(2);
            EXPECT_TRUE(client.ClosedByServer());
        }
        for (int i = 0; i < 5000 && kept->Open(); ++i) ::usleep(1000);
        EXPECT_FALSE(kept->Answer(0));
        EXPECT_EQ(client.Region()->server.sequence.load(), 0u) << "nothing was answered";
    }
}

TEST(SpinBudgetTest, SpinsOnlyWhileSpinningPaysAndComesBackWhenItWould) {
    using std::chrono::microseconds;
    shm::SpinBudget budget{microseconds(40)};
    EXPECT_EQ(budget.Now(), microseconds(40));
    // Answers that come at a pace no spin reaches (a paced publisher): every
    // spin would run out, so the budget falls to none, and stays there.
    for (int i = 0; i < 8; ++i) budget.Learn(false, microseconds(100));
    EXPECT_EQ(budget.Now().count(), 0);
    budget.Learn(false, microseconds(100));
    EXPECT_EQ(budget.Now().count(), 0);
    // Answers that a spin would have caught (a flood): it comes back, to the
    // most and no further, and an answer seen while spinning keeps it.
    const microseconds expected[] = {microseconds(5), microseconds(10), microseconds(20),
                                     microseconds(40), microseconds(40)};
    for (const auto each : expected) {
        budget.Learn(false, microseconds(30));
        EXPECT_EQ(budget.Now(), each);
    }
    budget.Learn(true, microseconds(3));
    EXPECT_EQ(budget.Now(), microseconds(40));
}

// The threads of this process, by id.
std::vector<std::string> ThreadIds() {
    std::vector<std::string> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid != "." && tid != "..") ids.push_back(tid);
    }
    ::closedir(tasks);
    return ids;
}

// Context switches of the threads of this process that are not in
// `leaveOut` (those that ran before the test: this one, a sanitizer's own).
long SwitchesOfThreadsBut(const std::vector<std::string>& leaveOut) {
    long total = 0;
    for (const std::string& tid : ThreadIds()) {
        if (std::find(leaveOut.begin(), leaveOut.end(), tid) != leaveOut.end()) continue;
        std::ifstream status("/proc/self/task/" + tid + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") == std::string::npos) continue;
            total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

TEST_F(SharedMemoryTest, IdleConnectionsAndAWaitingCallCostNoWakeUps) {
    const std::vector<std::string> before = ThreadIds();
    StartServer(IpcTransport::Auto);
    std::vector<std::unique_ptr<HandWrittenClient>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<HandWrittenClient>(SocketPath()));
        ASSERT_NE(idle.back()->Region(), nullptr);
    }
    // A call through a region that the server holds: the client sleeps for
    // its reply, as a runner in a wait for a delivery does.
    const Handle handle = ServiceLocatorConnect(kConnectionName);
    ASSERT_NE(handle, RUX_INVALID_HANDLE);
    ASSERT_EQ(Call(handle, kEcho).result, 0);
    std::thread held([&] { EXPECT_EQ(Call(handle, kHold).result, 0); });
    ASSERT_TRUE(service.WaitForHolds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // every spin has ended

    const long switches = SwitchesOfThreadsBut(before);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(SwitchesOfThreadsBut(before) - switches, 2)
        << "sleeping server threads and callers woke up";

    service.ReleaseHolds();
    held.join();
}

TEST_F(SharedMemoryTest, StopEndsEveryConnectionWhateverItsClientsDo) {
    StartServer(IpcTransport::Auto);
    std::vector<std::unique_ptr<HandWrittenClient>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<HandWrittenClient>(SocketPath()));
        ASSERT_NE(idle.back()->Region(), nullptr);
    }
    // One keeps waking its own request word, putting it back first; one hangs
    // up but keeps its region, says it runs on another CPU and does the same.
    HandWrittenClient waker(SocketPath());
    HandWrittenClient leaver(SocketPath());
    ASSERT_NE(waker.Region(), nullptr);
    ASSERT_NE(leaver.Region(), nullptr);
    leaver.HangUp();
    std::atomic<bool> stopped{false};
    std::thread pest([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stopped.load() && std::chrono::steady_clock::now() < until) {
            for (const HandWrittenClient* client : {&waker, &leaver}) {
                client->Region()->client.sequence.store(0);
                client->Region()->client.presence.store(1000);
                client->Wake();
            }
            ::usleep(1000);
        }
    });

    const auto started = std::chrono::steady_clock::now();
    server->Stop();
    const auto took = std::chrono::steady_clock::now() - started;
    stopped.store(true);
    pest.join();
    EXPECT_LT(took, std::chrono::seconds(3)) << "the server waited for its clients";
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunTestsOrRole(argc, argv, {}); }

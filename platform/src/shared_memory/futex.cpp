#include "shared_memory/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace rux::host::shm {

namespace {

// The futex calls take the word's address; a lock-free std::atomic of 32 bits
// is the plain word in memory.
std::uint32_t* Address(const std::atomic<std::uint32_t>& word) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast,cppcoreguidelines-pro-type-reinterpret-cast)
    return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word));
}

}  // namespace

bool FutexWait(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
               std::chrono::microseconds limit) {
    timespec relative{};
    const timespec* timeout = nullptr;
    if (limit.count() > 0) {
        relative.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
        relative.tv_nsec = static_cast<long>(limit.count() % 1'000'000 * 1000);
        timeout = &relative;
    }
    // Not FUTEX_PRIVATE_FLAG: the other side is another process.
    const long rc = ::syscall(SYS_futex, Address(word), FUTEX_WAIT, expected, timeout, nullptr, 0);
    return rc == 0 || errno != ETIMEDOUT;
}

void FutexWake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, Address(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace rux::host::shm

#include "shared_memory/mapped_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace rux::host::shm {

namespace {

// Without F_SEAL_SHRINK a peer could truncate the file under the mapping and
// turn the next access into SIGBUS; without F_SEAL_GROW it could make the
// file hold what the mapping never shows.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;

Region* MapShared(int fd) {
    void* memory = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) return nullptr;
    // A child made by fork() would share the calls of its parent's
    // connection; it connects anew instead.
    ::madvise(memory, kRegionSize, MADV_DONTFORK);
    return static_cast<Region*>(memory);
}

}  // namespace

MappedRegion::~MappedRegion() {
    if (region_ != nullptr) ::munmap(region_, kRegionSize);
}

void MappedRegion::Abandon(std::unique_ptr<MappedRegion> mapped) {
    if (mapped) mapped->region_ = nullptr;
}

std::unique_ptr<MappedRegion> MappedRegion::Create(int& memfd) {
    memfd = ::memfd_create("rux-ipc-calls", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) return nullptr;
    Region* region = nullptr;
    if (::ftruncate(memfd, static_cast<off_t>(kRegionSize)) == 0 &&
        ::fcntl(memfd, F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) == 0) {
        region = MapShared(memfd);
    }
    if (region == nullptr) {
        const int error = errno;
        ::close(memfd);
        memfd = -1;
        errno = error;
        return nullptr;
    }
    // The file is zero-filled: every word starts at 0, a presence of 0 meaning
    // "not yet run", which counts as asleep.
    new (region) Region{};
    region->magic = kRegionMagic;
    region->version = kRegionVersion;
    region->messageCapacity = static_cast<std::uint32_t>(kMaxMessageSize);
    region->regionSize = static_cast<std::uint32_t>(kRegionSize);
    auto mapped = std::unique_ptr<MappedRegion>(new (std::nothrow) MappedRegion(region));
    if (!mapped) {
        ::munmap(region, kRegionSize);
        ::close(memfd);
        memfd = -1;
        errno = ENOMEM;
    }
    return mapped;
}

std::unique_ptr<MappedRegion> MappedRegion::Map(int memfd) {
    struct stat status {};
    const int seals = ::fcntl(memfd, F_GET_SEALS);
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals || ::fstat(memfd, &status) != 0 ||
        !S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) != kRegionSize) {
        return nullptr;
    }
    Region* region = MapShared(memfd);
    if (region == nullptr) return nullptr;
    if (region->magic != kRegionMagic || region->version != kRegionVersion ||
        region->messageCapacity != kMaxMessageSize || region->regionSize != kRegionSize) {
        ::munmap(region, kRegionSize);
        return nullptr;
    }
    auto mapped = std::unique_ptr<MappedRegion>(new (std::nothrow) MappedRegion(region));
    if (!mapped) ::munmap(region, kRegionSize);
    return mapped;
}

}  // namespace rux::host::shm

// A shared region mapped into this process: created by the server, or
// mapped by the client from the memfd the server passed.
#pragma once

#include <memory>

#include "shared_memory/region_layout.h"

namespace rux::host::shm {

class MappedRegion {
public:
    ~MappedRegion();
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;

    // A new region, zeroed, with its header written; `memfd` receives the
    // descriptor to pass to the client (close-on-exec, sealed against
    // resizing). Null with errno set when it cannot be made.
    static std::unique_ptr<MappedRegion> Create(int& memfd);

    // Maps the region of `memfd` (which stays the caller's to close), after
    // checking that it is sealed against shrinking, has the expected size
    // and header. Null when it is not such a region.
    static std::unique_ptr<MappedRegion> Map(int memfd);

    // Drops a region that is not mapped in this process any more (a child
    // made by fork() inherits the object, not the mapping).
    static void Abandon(std::unique_ptr<MappedRegion> mapped);

    Region& Shared() const { return *region_; }

private:
    explicit MappedRegion(Region* region) : region_(region) {}
    Region* region_;
};

}  // namespace rux::host::shm

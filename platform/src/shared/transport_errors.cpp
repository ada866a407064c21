// The one mapping from errno of the socket calls to transport results.
#include "shared/transport_errors.h"

#include <cerrno>

namespace rux::host::ipc_result {

namespace {

struct Mapping {
    int error;
    std::int32_t result;
};

// Several errors share one result. ENOENT, a missing socket file, counts as not connected rather
// than as kNoSuchEntry.
constexpr Mapping kMappings[] = {
    {ECONNREFUSED, kNotConnected}, {ECONNRESET, kNotConnected}, {EPIPE, kNotConnected},
    {ENOTCONN, kNotConnected},     {ESHUTDOWN, kNotConnected},  {ENOENT, kNotConnected},
    {EACCES, kPermissionDenied},   {EPERM, kPermissionDenied},  {EAGAIN, kTryAgain},
    {ENOMEM, kOutOfMemory},        {ENOBUFS, kOutOfMemory},     {EMFILE, kOutOfMemory},
    {ENFILE, kOutOfMemory},        {EMSGSIZE, kInvalidMessage}, {EINVAL, kInvalidMessage},
};

}  // namespace

// A linear search; any error not listed, such as ETIMEDOUT, gives kIoError (-5).
std::int32_t FromErrno(int error) {
    for (const auto& mapping : kMappings) {
        if (mapping.error == error) return mapping.result;
    }
    return kIoError;
}

// True exactly for the six errors mapped to kNotConnected.
bool MeansPeerGone(int error) { return FromErrno(error) == kNotConnected; }

}  // namespace rux::host::ipc_result

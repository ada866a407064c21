// Transport results of the host IPC stand-in: 0 or a negative Linux errno
// number, which the client library turns into its texts ("Not connected", ...).
#pragma once

#include <cstdint>

namespace rux::host::ipc_result {

inline constexpr std::int32_t kPermissionDenied = -1;  // EPERM
inline constexpr std::int32_t kNoSuchEntry = -2;       // ENOENT
inline constexpr std::int32_t kIoError = -5;           // EIO
inline constexpr std::int32_t kTryAgain = -11;         // EAGAIN
inline constexpr std::int32_t kOutOfMemory = -12;      // ENOMEM
inline constexpr std::int32_t kInvalidMessage = -22;   // EINVAL
inline constexpr std::int32_t kBadMessage = -74;       // EBADMSG
inline constexpr std::int32_t kNotConnected = -107;    // ENOTCONN

// The transport result of a socket call that failed with `error`.
std::int32_t FromErrno(int error);

// Whether `error` means that the other end has gone (closed, reset, or no
// longer listening): the connection, and the server behind it, are lost.
bool MeansPeerGone(int error);

}  // namespace rux::host::ipc_result

/*
 * Binds the socket call table to the C library's own functions.
 */
#include "socket/socket_calls.h"

#include <unistd.h>

namespace rux::host::detail {

const SocketCalls kSystemSocketCalls = {
    .socket = &::socket,
    .connect = &::connect,
    .sendmsg = &::sendmsg,
    .recvmsg = &::recvmsg,
    .close = &::close,
};

// A copy, so a test's swapped entry leaves kSystemSocketCalls intact for restoring.
SocketCalls socketCalls = kSystemSocketCalls;

}  // namespace rux::host::detail

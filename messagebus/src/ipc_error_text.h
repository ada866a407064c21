// Texts of local IPC failures, by transport result. The numbers are those of
// Linux errno; any other failure is "Undefined error value".
#pragma once

#include <cstdint>

namespace message_bus::detail {

inline const char* IpcErrorText(std::int32_t rc) {
    switch (rc) {
        case -1:
            return "Permission denied";
        case -2:
            return "No such entry";
        case -11:
            return "Try again";
        case -12:
            return "Out of memory";
        case -22:
            return "Invalid message";
        case -39:
            return "Entry not empty";
        case -42:
            return "No reply message";
        case -74:
            return "Bad message";
        case -107:
            return "Not connected";
        default:
            return "Undefined error value";
    }
}

}  // namespace message_bus::detail

/// @file
/// Result codes and connection types shared by the whole client library.
#pragma once

#include <cstdint>

namespace message_bus {

/// Result of every operation. Values 1, 2, 3, 4, 7 and 9 have no name: the
/// library never produces them itself, they only arrive as the bus service's
/// status and are passed through unchanged. Any of the named failures may also
/// arrive from the service.
enum class ResultCode : std::int32_t {
    Ok = 0,
    NotFound = 5,         ///< an interface of the bus service could not be found
    IpcError = 6,         ///< no connection handle, or an IPC transport call failed
    InvalidArgument = 8,  ///< unsupported connection type, empty subscriber pointer
    GeneralError = 10,    ///< not connected, exception caught, or service status >= 10
};

/// How InitConnection reaches the bus service.
enum class ConnectionType : std::int32_t {
    Static = 0,             ///< through the service locator, under the connection name
    Dynamic = 1,            ///< through the name server
    StaticThenDynamic = 2,  ///< Static, and Dynamic if that fails
};

/// Decimal value of a result code, as it appears in log texts.
constexpr std::int32_t ToInt(ResultCode code) { return static_cast<std::int32_t>(code); }
/// Decimal value of a connection type, as it appears in log texts.
constexpr std::int32_t ToInt(ConnectionType type) { return static_cast<std::int32_t>(type); }

}  // namespace message_bus

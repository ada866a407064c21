/// @file
/// Result codes and connection types shared by the whole client library.
#pragma once

#include <cstdint>

namespace message_bus {

/// Result of InitConnection and of every operation of the interfaces; 0 is
/// success. A code reaches the application either from the library itself
/// or as the status the bus service put in an error reply, which is passed
/// through unchanged (statuses of 10 and above arrive as 10): the number
/// alone does not say which side failed. Codes 1, 2, 3, 7 and 9 have no name
/// and are never produced here nor sent by this bus service; 4 has no name
/// either and comes only from the service (a subscriber's queue is full).
///
/// MessageBusClient::LastError() holds the text of the latest failure that
/// the library itself detected (a failed IPC call, "not connected", an empty
/// subscriber pointer). It is empty after a failure that the service
/// reported (its code is all there is), and a success leaves it unchanged, so
/// it may still hold the text of an earlier failure. Connection failures go
/// to the log only.
enum class ResultCode : std::int32_t {
    /// Success, including an error reply of the service that carries status 0.
    Ok = 0,
    /// From the bus service: the publisher or subscriber id is unknown or was
    /// unregistered; a Wait pending on a subscriber that gets unregistered
    /// ends with it. When connecting (logged, InitConnection then returns
    /// GeneralError): an interface of the service could not be found.
    NotFound = 5,
    /// The IPC call to the service failed (the service has gone, for
    /// instance); LastError() holds the transport's text. When connecting
    /// (logged): no connection under the connection name.
    IpcError = 6,
    /// Wait or Run was given an empty subscriber pointer. From the bus
    /// service: an empty topic or subscriber name, or a malformed request.
    /// When connecting (logged): an unsupported connection type.
    InvalidArgument = 8,
    /// The client is not connected; InitConnection failed (whatever the
    /// cause: the log record says which); an exception was caught; a factory
    /// operation had nothing to hand out. From the bus service: it is
    /// stopping, could not serve the request, or sent a status of 10 or above.
    GeneralError = 10,
};

/// How InitConnection reaches the bus service.
enum class ConnectionType : std::int32_t {
    /// Through the platform's service locator, under the connection name.
    Static = 0,
    /// Through the name server; the connection name is not used. While the
    /// service is not listed it retries every 5 s, so a failure takes about
    /// 50 s.
    Dynamic = 1,
    /// Static, and Dynamic if that fails.
    StaticThenDynamic = 2,
};

/// Decimal value of a result code, as it appears in log texts.
constexpr std::int32_t ToInt(ResultCode code) { return static_cast<std::int32_t>(code); }
/// Decimal value of a connection type, as it appears in log texts.
constexpr std::int32_t ToInt(ConnectionType type) { return static_cast<std::int32_t>(type); }

}  // namespace message_bus

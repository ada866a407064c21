/// @file
/// The public API of the message bus client library: include this header.
///
/// @code
///   std::shared_ptr<message_bus::IProviderFactory> factory;
///   if (message_bus::InitConnection("messagebus", factory,
///                                   message_bus::ConnectionType::Static) ==
///       message_bus::ResultCode::Ok) { ... }
/// @endcode
#pragma once

#include <memory>
#include <string>

#include "messagebus/export.h"
#include "messagebus/interfaces.h"
#include "messagebus/message_bus_client.h"
#include "messagebus/types.h"

/// Identifies the build to tools that inspect the shared object: the OS name,
/// "-SDK-", the edition, "-Platform:" and a four-part version; 41 characters.
extern "C" MESSAGEBUS_API const char sdkProdName[42];

namespace message_bus {

/// Connects the process to the bus service and hands out the process-wide
/// client in `factory`. StaticThenDynamic tries Static first and falls back
/// to Dynamic. Once connected, later calls return Ok at once and hand out the
/// same client. On failure `factory` is left as it was.
///
/// Static finds the service under the connection `name` at once or fails
/// (the platform's log record names the runtime directory it looked in).
/// Dynamic does not use `name`: it looks the service up through the name
/// server and, while it is not listed, retries every 5 s for about 50 s
/// before it fails.
/// @param name    the connection name under which a Static connection finds
///                the service (the daemon's default is "messagebus")
/// @param factory receives the client on success
/// @param type    how to reach the service
/// @return Ok, or GeneralError when no connection could be made (the reason
///         is logged).
MESSAGEBUS_API ResultCode InitConnection(const std::string& name,
                                         std::shared_ptr<IProviderFactory>& factory,
                                         ConnectionType type);

}  // namespace message_bus

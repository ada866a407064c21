// Server URLs as the log may show them: without user name, password or token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace message_bus::federation {

// "nats://user:secret@host:4222" -> "nats://***@host:4222"; other URLs as given.
std::string RedactUrl(std::string_view url);
// The URLs redacted and joined by ", ".
std::string RedactUrls(const std::vector<std::string>& urls);

}  // namespace message_bus::federation

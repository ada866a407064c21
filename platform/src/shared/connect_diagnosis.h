// Why ServiceLocatorConnect found no server under a connection name, in
// words that say where it looked and what to do about it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rux::host {

// One sentence naming the connection, the runtime directory `dir` and what
// was wrong there; `failure` is the transport result of the attempt. Empty
// for a runtime directory that exists but is refused: IsTrustedDirectory
// reports that itself.
std::string DescribeMissingConnection(const std::string& dir, std::string_view connectionName,
                                      std::int32_t failure);

}  // namespace rux::host

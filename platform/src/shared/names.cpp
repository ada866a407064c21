// Validation of the names that reach lookups and the file system.
#include <cstring>
#include <stdexcept>

#include "shared/registry.h"

#include "rux/host_services.h"

namespace rux::host {

namespace {
constexpr std::size_t kMaxNameLength = 255;
}

// Rejects empty names, names over 255 bytes, any '/', any "..", e.g. "a..b", and control bytes
// below 0x20 or 0x7f; bytes from 0x80 up are accepted.
bool IsValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    if (name.find('/') != std::string_view::npos) return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool IsValidName(const char* name, std::size_t capacity) {
    if (name == nullptr) return false;
    // strnlen never looks past capacity, so an unterminated buffer is refused without being
    // overrun; with capacity 1024, a length of 1024 means no NUL.
    const std::size_t length = strnlen(name, capacity);
    if (length == capacity) return false;  // no terminating NUL within the buffer
    return IsValidName(std::string_view(name, length));
}

// Throws std::invalid_argument at the first rule broken; an empty list of connection names passes.
void ValidateServerDescription(const std::vector<std::string>& connectionNames,
                               const std::string& serverName,
                               const std::vector<EndpointDescription>& endpoints) {
    for (const auto& name : connectionNames) {
        if (!IsValidName(name)) throw std::invalid_argument("invalid connection name: " + name);
    }
    if (!IsValidName(serverName)) throw std::invalid_argument("invalid server name: " + serverName);
    // Keeps every index 0 to size-1 below RUX_INVALID_RIID, so RiidOf's not-found value never
    // matches a real endpoint.
    if (endpoints.size() >= RUX_INVALID_RIID) throw std::invalid_argument("too many endpoints");
    for (const auto& endpoint : endpoints) {
        // Both names are checked, but the message always quotes the endpoint name.
        if (!IsValidName(endpoint.endpointName) || !IsValidName(endpoint.interfaceName)) {
            throw std::invalid_argument("invalid endpoint name: " + endpoint.endpointName);
        }
        if (!endpoint.handler) throw std::invalid_argument("endpoint without a handler");
    }
}

}  // namespace rux::host

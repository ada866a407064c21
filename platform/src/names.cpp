// Validation of the names that reach lookups and the file system.
#include <cstring>

#include "rux/host_services.h"

namespace rux::host {

namespace {
constexpr std::size_t kMaxNameLength = 255;
}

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
    const std::size_t length = strnlen(name, capacity);
    if (length == capacity) return false;  // no terminating NUL within the buffer
    return IsValidName(std::string_view(name, length));
}

}  // namespace rux::host

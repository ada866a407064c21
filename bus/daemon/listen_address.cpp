/*
 * Checks a listen address by splitting it at its last colon. The port must be one to five decimal
 * digits no higher than 65535. inet_pton must read the host as IPv4, or as IPv6 inside brackets.
 */
#include "daemon/listen_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace message_bus::service {

namespace {

bool IsPort(const std::string& text) {
    // The five-digit cap keeps stoul in range. "99999" passes the length check but fails the range
    // check, "+80" fails the digit check, and an empty port is refused.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    return std::stoul(text) <= 65535;
}

}  // namespace

std::string CheckListenAddress(const std::string& text) {
    // The last colon is used because IPv6 addresses contain colons: "[::1]:9464" splits into
    // "[::1]" and "9464".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return "'" + text + "' is not HOST:PORT";
    const std::string host = text.substr(0, colon);
    if (!IsPort(text.substr(colon + 1))) {
        return "'" + text + "' has no port from 0 to 65535 after its last ':'";
    }
    // Sixteen bytes fit an IPv6 address. Only whether parsing succeeds is used; the bytes are
    // discarded.
    unsigned char address[16];
    const bool ipv4 = inet_pton(AF_INET, host.c_str(), address) == 1;
    const bool ipv6 = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                      inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
    if (!ipv4 && !ipv6) {
        return "'" + host + "' is not an IPv4 address or an IPv6 address in brackets";
    }
    return {};
}

}  // namespace message_bus::service

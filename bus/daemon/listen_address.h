// The HOST:PORT of a TCP listener given on the command line. The text goes
// to the HTTP server's option parser, which reads more than one address and
// flags from it, so only one literal address and a port get through:
//   127.0.0.1:9464      an IPv4 address
//   [::1]:9464          an IPv6 address in brackets
// Host names are refused (they would be resolved behind the user's back);
// port 0 lets the system choose.
#pragma once

#include <string>

namespace message_bus::service {

// Empty when `text` is a valid listen address, else why not.
std::string CheckListenAddress(const std::string& text);

}  // namespace message_bus::service

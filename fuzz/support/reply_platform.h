// A platform whose transport answers each exchange from a script: the fuzz
// target queues the reply bytes and transport results, the client library
// calls as usual. Every connection name connects; the bus endpoints have the
// runtime interface ids 1 (ctl), 2 (provider) and 3 (subs); the name server
// lists nothing. Once the script is used up, exchanges fail with -107, the
// way calls fail after the service has gone, so a runner's loop ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reply_platform {

inline constexpr std::uint16_t kCtlRiid = 1;
inline constexpr std::uint16_t kProviderRiid = 2;
inline constexpr std::uint16_t kSubsRiid = 3;

struct ScriptedReply {
    std::int32_t transportResult = 0;
    std::vector<std::uint8_t> bytes;  // written over the response buffer, as far as it reaches
};

// One exchange as the transport saw it.
struct Exchange {
    std::vector<std::uint8_t> request;   // as many bytes as its size field says
    std::vector<std::uint8_t> response;  // the whole buffer after the reply was written
};

void Queue(ScriptedReply reply);
void ClearScript();

// The exchanges since the last call, oldest first; forgets them.
std::vector<Exchange> TakeExchanges();

}  // namespace reply_platform

// Calls one public operation of the client many times over the no-op
// platform, for callgrind to count the library's instructions per call (see
// bench/count_instructions.sh, which leaves the transport and the
// application's callback out of the count).
//
//   library_instruction_probe push|wait [calls]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "noop_client.h"

int main(int argc, char** argv) {
    const std::string operation = argc > 1 ? argv[1] : "";
    const long calls = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100000;
    if ((operation != "push" && operation != "wait") || calls <= 0) {
        std::fprintf(stderr, "usage: %s push|wait [calls]\n", argv[0]);
        return 2;
    }
    bench::NoopClient& client = bench::ConnectedNoopClient();
    long failures = 0;
    for (long call = 0; call < calls; ++call) {
        const message_bus::ResultCode result =
            operation == "push" ? client.bus->Push(client.publisherId, call)
                                : client.waiter->Wait(client.subscriberId, client.subscriber);
        if (result != message_bus::ResultCode::Ok) ++failures;
    }
    std::printf("%ld %s calls, %ld failed\n", calls, operation.c_str(), failures);
    return failures == 0 ? 0 : 1;
}

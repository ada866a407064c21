// Identifies the build to tools that inspect the shared object. Nothing reads
// it at run time: the `used` and `retain` attributes keep the linker from
// dropping its section.
#include "messagebus/message_bus.h"

extern "C" {
__attribute__((section(".product_name"), aligned(16), used, retain)) const char sdkProdName[42] =
    "RuxOS-SDK-HostEdition-Platform:1.0.0.2612";
}

static_assert(sizeof(sdkProdName) == 42, "41 characters and the terminating NUL");

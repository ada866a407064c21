// Symbol visibility of the client library: built with hidden visibility,
// everything an application may use is marked MESSAGEBUS_API.
#pragma once

#define MESSAGEBUS_API __attribute__((visibility("default")))

// For members of an exported class that applications must not call.
#define MESSAGEBUS_LOCAL __attribute__((visibility("hidden")))

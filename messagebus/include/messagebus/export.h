/// @file
/// Symbol visibility of the client library: it is built with hidden
/// visibility, and everything an application may use is marked MESSAGEBUS_API.
#pragma once

/// Exports a class, function or object from the shared library.
#define MESSAGEBUS_API __attribute__((visibility("default")))

/// For members of an exported class that applications must not call.
#define MESSAGEBUS_LOCAL __attribute__((visibility("hidden")))

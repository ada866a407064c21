/// @file
/// RuxOS IPC services as the message bus client uses them.
///
/// These are plain C declarations: on the target they come from the operating
/// system, on a Linux host from the stand-in in platform/src, and in unit tests
/// from a scripted fake. The client library includes nothing else of the OS.
///
/// Nothing here is ever released: handles, transports and name-server handles
/// stay open until the process ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Exports a function of the platform library.
#define RUX_EXPORT __attribute__((visibility("default")))

/// Handle of a connection to a server. RUX_INVALID_HANDLE means "none".
typedef uint32_t Handle;
/// The handle that refers to no connection.
#define RUX_INVALID_HANDLE ((Handle)0xFFFFFFFFu)

/// Runtime interface id of one endpoint of a server. RUX_INVALID_RIID means
/// "not found".
typedef uint16_t rtl_uint16_t;
/// The runtime interface id of no endpoint.
#define RUX_INVALID_RIID ((rtl_uint16_t)0xFFFFu)

/// Every request and response buffer starts with this 24-byte header.
/// @verbatim
///   offset 0  u16 interface id (runtime interface id of the target)
///   offset 2  u16 method index within the interface
///   offset 4  i32 size: a request's total size, or a response buffer's
///                 capacity; negative in a reply if and only if it is an
///                 error reply, whose code is the u16 at offset 24
///   offset 8  16 reserved bytes, zero as the client prepares them
/// @endverbatim
typedef struct NkMessageHeader {
    uint16_t riid;         ///< runtime interface id of the target
    uint16_t method;       ///< method index within the interface
    int32_t size;          ///< request size or response capacity; negative in an error reply
    uint8_t reserved[16];  ///< zero as the client prepares them
} NkMessageHeader;

/// Size of NkMessageHeader in bytes.
#define NK_HEADER_SIZE 24u

struct NkRuxTransport;

/// Operations of a transport. `call` sends the request (whose header gives its
/// size) and blocks until the reply is in the response buffer (whose header
/// gives its capacity) or the exchange has failed. The two extra arguments are
/// always null. Returns 0 when a reply was received, otherwise a negative
/// error number (-107 "not connected", -74 "bad message", ...). Several threads
/// may be inside `call` of one transport at once.
typedef struct NkRuxTransportOps {
    /// Performs one exchange, as described above.
    int32_t (*call)(struct NkRuxTransport* transport, const void* request, void* requestExtra,
                    void* response, void* responseExtra);
} NkRuxTransportOps;

/// A transport is a plain value: it stays valid when copied byte for byte.
typedef struct NkRuxTransport {
    const NkRuxTransportOps* ops;  ///< the transport's operations
    Handle handle;                 ///< the connection it runs over
    uint32_t flags;                ///< as given to NkRuxTransport_Init
} NkRuxTransport;

/// Initialises `transport` in place over `handle`. `reserved` is null and
/// `flags` 0 for every caller of this library.
RUX_EXPORT void NkRuxTransport_Init(NkRuxTransport* transport, Handle handle, void* reserved,
                                    uint32_t flags);

/// Static connections. Returns the handle of the connection registered under
/// `connectionName`, or RUX_INVALID_HANDLE.
RUX_EXPORT Handle ServiceLocatorConnect(const char* connectionName);

/// Runtime interface id of `endpointName` on the connection `handle`, or
/// RUX_INVALID_RIID.
RUX_EXPORT rtl_uint16_t ServiceLocatorGetRiid(Handle handle, const char* endpointName);

/// Name server. A pointer-sized opaque handle.
typedef void* NsHandle;

/// Creates a name-server handle in `*ns`. `reserved` is null and `timeout`
/// 0xFFFFFFFF for every caller of this library. Returns 0 on success.
RUX_EXPORT int32_t NsCreate(const char* reserved, uint32_t timeout, NsHandle* ns);

/// Finds the `index`-th service that offers `interfaceName` and writes the
/// NUL-terminated names of its server and service into the two buffers.
/// Returns 0 when found.
RUX_EXPORT int32_t NsEnumServices(NsHandle ns, const char* interfaceName, uint32_t index,
                                  char* serverName, size_t serverNameSize, char* serviceName,
                                  size_t serviceNameSize);

/// Connects to `serviceName` of `serverName`, waiting up to `timeoutMs`.
/// Returns 0 when accepted, with `*handle` and `*riid` written.
RUX_EXPORT int32_t KnCmConnect(const char* serverName, const char* serviceName, uint32_t timeoutMs,
                               Handle* handle, uint32_t* riid);

#ifdef __cplusplus
}
#endif

// A client that speaks the transport's framing itself over a raw socket, to
// send what the library never would: broken frames, wrong sizes, unknown ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A request packet: the framing (`magic`, response `capacity`), then a
// message whose header holds `riid`, `method` and `sizeField`, then `payload`.
std::vector<unsigned char> RequestFrame(std::uint32_t capacity, std::uint16_t riid,
                                        std::uint16_t method, std::int32_t sizeField,
                                        const std::string& payload = {});
std::vector<unsigned char> RequestFrame(std::uint32_t magic, std::uint32_t capacity,
                                        std::uint16_t riid, std::uint16_t method,
                                        std::int32_t sizeField, const std::string& payload);

// A well-formed request for `riid` and `method` carrying `payload`.
std::vector<unsigned char> WellFormedRequest(std::uint32_t capacity, std::uint16_t riid,
                                             std::uint16_t method, const std::string& payload = {});

// A connected packet socket with a receive time-out of five seconds, or -1.
int ConnectRaw(const std::string& path);

// Sends `frame` and tells what came back: "closed"; "no answer";
// "result <n>" (a failure without a message); "error <code>" (a message with
// a negative size, the code at offset 24); or "reply <bytes of the message>".
std::string RawExchange(int fd, const std::vector<unsigned char>& frame);

// Offers shared memory on the fresh connection `fd` as the library does: the
// region's memfd when the server accepts (the caller closes it), else -1.
int OfferSharedMemory(int fd);

}  // namespace testing_support

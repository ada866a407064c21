// A scripted stand-in for the RuxOS IPC services, linked by the library's unit
// tests instead of the host platform. It records every call and answers as
// the test says; each test starts from Reset().
#pragma once

#include <rux/ipc.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

// One call of a platform operation, with its arguments rendered as text.
struct PlatformCall {
    std::string function;
    std::vector<std::string> args;
};

// One transport exchange: the transport's handle and the request's bytes.
struct Exchange {
    Handle handle;
    std::vector<std::uint8_t> request;
    std::uint16_t Riid() const { return Field<std::uint16_t>(0); }
    std::uint16_t Method() const { return Field<std::uint16_t>(2); }
    std::int32_t Size() const { return Field<std::int32_t>(4); }
    std::int64_t Int64At(std::size_t offset) const { return Field<std::int64_t>(offset); }
    template <typename T>
    T Field(std::size_t offset) const {
        T value{};
        if (offset + sizeof(T) <= request.size())
            std::memcpy(&value, request.data() + offset, sizeof(T));
        return value;
    }
};

// Answers one exchange: writes the reply into `response` (its header holds
// the capacity the client offers) and returns the transport result.
using Responder = std::function<std::int32_t(const Exchange& exchange, void* response)>;

// Ready-made responders.
Responder ReplyId(std::int64_t id);                                  // normal reply, id at 24
Responder ReplyError(std::uint16_t code, std::int64_t idField = 0);  // error reply
Responder ReplyWait(const std::string& topic, std::int64_t bundleId);
Responder FailTransport(std::int32_t result);

class Platform {
public:
    static Platform& Get();

    // Forgets every script and record.
    void Reset();

    // Static connections: connection name -> handle; endpoint -> riid.
    std::map<std::string, Handle> connections;
    std::map<std::string, std::uint16_t> riids;

    // Name server scripts; each gets the attempt number (from 1) of its kind.
    std::int32_t nsCreateResult = 0;
    std::function<std::int32_t(const std::string& interfaceName, std::uint32_t index, int attempt,
                               std::string& server, std::string& service)>
        enumServices;
    std::function<std::int32_t(const std::string& server, const std::string& service, int attempt,
                               Handle& handle, std::uint32_t& riid)>
        connect;

    // Transport: answers every exchange; the default replies normally with id 0.
    Responder responder;

    // Everything recorded so far (copies, safe while other threads call).
    std::vector<PlatformCall> Calls() const;
    std::vector<Exchange> Exchanges() const;
    std::vector<std::string> CallNames() const;

    // Used by the fake's own entry points.
    void Record(PlatformCall call);
    std::int32_t Transport(Handle handle, const void* request, void* response);
    int NextAttempt(const std::string& key);

private:
    Platform() { Reset(); }
    mutable std::mutex mutex_;
    std::vector<PlatformCall> calls_;
    std::vector<Exchange> exchanges_;
    std::map<std::string, int> attempts_;
};

}  // namespace fake

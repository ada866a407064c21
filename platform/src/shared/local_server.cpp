// Servers of this process and the channels that call them directly.
#include <cstring>
#include <stdexcept>

#include "shared/registry.h"

namespace rux::host {

namespace {

// Negated errno values, the form the transport call returns to its callers.
constexpr std::int32_t kNotConnected = -107;   // ENOTCONN
constexpr std::int32_t kInvalidMessage = -22;  // EINVAL
constexpr std::int32_t kNoSuchEntry = -2;      // ENOENT

// Calls a server of this process directly on the caller's thread. Holding the shared State keeps
// it valid after the LocalServer is destroyed; the alive flag then turns calls away.
class LocalChannel final : public Channel {
public:
    explicit LocalChannel(std::shared_ptr<LocalServer::State> server)
        : server_(std::move(server)) {}

    std::int32_t Call(const void* request, void* response) override {
        if (request == nullptr || response == nullptr) return kInvalidMessage;
        NkMessageHeader requestHeader;
        NkMessageHeader responseHeader;
        // Copied out rather than cast, so the buffers need no particular alignment.
        std::memcpy(&requestHeader, request, sizeof requestHeader);
        std::memcpy(&responseHeader, response, sizeof responseHeader);
        // The request must hold at least a header and at most kMaxMessageSize bytes; the response
        // must have room for a header plus a 16-bit value.
        if (requestHeader.size < static_cast<std::int32_t>(NK_HEADER_SIZE) ||
            static_cast<std::size_t>(requestHeader.size) > kMaxMessageSize ||
            responseHeader.size <
                static_cast<std::int32_t>(NK_HEADER_SIZE + sizeof(std::uint16_t))) {
            return kInvalidMessage;
        }
        // Acquire pairs with the release store in ~LocalServer: once alive reads false, calls
        // return kNotConnected instead of reaching the handler.
        if (!server_->alive.load(std::memory_order_acquire)) return kNotConnected;
        // The riid is an index into endpoints; RUX_INVALID_RIID lands here as out of range.
        if (requestHeader.riid >= server_->endpoints.size()) return kNoSuchEntry;
        // kSameProcess is passed as the peer id for every in-process caller.
        return server_->endpoints[requestHeader.riid].handler(kSameProcess, request, response);
    }

    std::uint16_t Riid(std::string_view endpointName) const override {
        return server_->RiidOf(endpointName);
    }

private:
    std::shared_ptr<LocalServer::State> server_;
};

}  // namespace

std::shared_ptr<Channel> MakeLocalChannel(std::shared_ptr<LocalServer::State> server) {
    return std::make_shared<LocalChannel>(std::move(server));
}

LocalServer::LocalServer(std::vector<std::string> connectionNames, std::string serverName,
                         std::vector<EndpointDescription> endpoints)
    : state_(std::make_shared<State>()) {
    // Validation runs before anything is registered, so invalid_argument leaves the registry
    // untouched.
    ValidateServerDescription(connectionNames, serverName, endpoints);
    state_->connectionNames = std::move(connectionNames);
    state_->serverName = std::move(serverName);
    state_->endpoints = std::move(endpoints);
    Registry::Get().Add(state_);
}

LocalServer::~LocalServer() {
    // Cleared before removal, so channels that already hold this State reject new calls from now
    // on.
    state_->alive.store(false, std::memory_order_release);
    Registry::Get().Remove(*state_);
}

std::uint16_t LocalServer::Riid(std::string_view endpointName) const {
    return state_->RiidOf(endpointName);
}

// Linear search; with duplicate endpoint names the first index wins. The index is the riid that
// Call uses.
std::uint16_t LocalServer::State::RiidOf(std::string_view endpointName) const {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (endpoints[i].endpointName == endpointName) return static_cast<std::uint16_t>(i);
    }
    return RUX_INVALID_RIID;
}

}  // namespace rux::host

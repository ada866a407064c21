// Fuzzes the request dispatch of the bus service as a client process drives
// it: each input is a script of requests on the three interfaces, served by
// one fresh bus core with a small queue limit. A request is either raw bytes
// (any method, any size) or built from fuzzed fields around the ids the
// service has issued, so that scripts reach registrations, subscriptions,
// pushes into full queues and deliveries. Every reply is held against the
// BusOracle.
//
// Script step: u8 kind, then the fields of that kind (see Step below).
#include <rux/logger.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bus_oracle.h"
#include "core/bus_core.h"
#include "dispatch/request_dispatch.h"
#include "fuzz_input.h"
#include "protocol/bus_protocol.h"

namespace {

namespace wire = message_bus::wire;
using fuzzing::BusInterface;
using fuzzing::FuzzInput;
using message_bus::service::BusCore;

constexpr std::size_t kQueueLimit = 3;
constexpr std::size_t kMaxMessage = 4096;  // the largest message the transport carries
constexpr rux::host::PeerId kPeers = 3;
const char* const kTopics[] = {"alpha", "beta", "a/../b"};

template <typename T>
void Put(std::vector<std::uint8_t>& message, std::size_t offset, T value) {
    std::memcpy(message.data() + offset, &value, sizeof value);
}

class Script {
public:
    explicit Script(FuzzInput& input)
        : input_(input), core_(message_bus::service::BusSettings{kQueueLimit}) {}

    void Run() {
        while (!input_.Empty()) Step();
    }

private:
    void Step() {
        const std::uint8_t kind = input_.Byte();
        switch (kind % 10) {
            case 0:
                return Raw();
            case 1:
                return Text(0, sizeof(wire::TextRequest));  // RegisterPublisher
            case 2:
                return Text(1, sizeof(wire::TextRequest));  // RegisterSubscriber
            case 3:
                return Subscribe();
            case 4:
                return Finish();
            case 5:
                return IdOnly(BusInterface::Ctl, 4);  // UnRegisterPublisher
            case 6:
                return IdOnly(BusInterface::Ctl, 5);  // UnregisterSubscriber
            case 7:
                return Push();
            case 8:
                return IdOnly(BusInterface::Subs, 0);  // Wait
            default:
                // The client process behind a peer id has gone.
                core_.RemoveOwner(input_.Below(kPeers + 1));
                return;
        }
    }

    // Any bytes as a request of any method of any interface. The transport
    // guarantees only that the size field equals the request's length.
    void Raw() {
        const auto interface = static_cast<BusInterface>(input_.Byte() % 3);
        const std::size_t capacity = input_.Below(kMaxMessage + 1);
        const std::size_t size =
            std::max<std::size_t>(input_.Below(kMaxMessage + 1), wire::kHeaderSize);
        std::vector<std::uint8_t> request = input_.Bytes(size);
        Put(request, offsetof(NkMessageHeader, size), static_cast<std::int32_t>(size));
        Serve(interface, request, capacity);
    }

    std::int64_t Id() {
        const std::uint8_t choice = input_.Byte();
        const auto& ids = oracle_.Ids();
        if (choice < 224 && !ids.empty()) return ids[choice % ids.size()];
        return input_.Read<std::int64_t>();
    }

    std::string Topic() {
        const std::uint8_t choice = input_.Byte();
        if (choice < 240) return kTopics[choice % std::size(kTopics)];
        return input_.Text(wire::kTextFieldSize);
    }

    // A request of `size` bytes for `method`, zero apart from its header.
    static std::vector<std::uint8_t> Request(std::uint16_t method, std::size_t size) {
        std::vector<std::uint8_t> request(size, 0);
        const NkMessageHeader header = wire::MakeHeader(7, method, size);
        Put(request, 0, header);
        return request;
    }

    void PutText(std::vector<std::uint8_t>& request, std::size_t offset, const std::string& text) {
        // Mostly by the text rule; sometimes a field filled to its end.
        if (input_.Byte() == 0xFF) {
            std::memset(request.data() + offset, 'x', wire::kTextFieldSize);
            return;
        }
        wire::WriteText(*reinterpret_cast<wire::TextField*>(request.data() + offset), text);
    }

    void Text(std::uint16_t method, std::size_t size) {
        auto request = Request(method, size);
        PutText(request, offsetof(wire::TextRequest, text),
                method == 0 ? Topic() : input_.Text(40));
        Serve(BusInterface::Ctl, request, Capacity(sizeof(wire::IdResponse)));
    }

    void Subscribe() {
        auto request = Request(2, sizeof(wire::SubscribeRequest));
        const std::int64_t id = Id();
        Put(request, offsetof(wire::SubscribeRequest, subscriberId), id);
        PutText(request, offsetof(wire::SubscribeRequest, topic), Topic());
        Serve(BusInterface::Ctl, request, Capacity(sizeof(wire::IdResponse)));
    }

    void Finish() {
        auto request = Request(3, sizeof(wire::FinishSubscriberRequest));
        const std::int64_t id = Id();
        Put(request, offsetof(wire::FinishSubscriberRequest, subscriberId), id);
        // Mostly 1 or 0; now and then a byte that is neither.
        std::uint8_t flag = input_.Byte();
        if (flag < 250) flag = flag < 128 ? 1 : 0;
        Put(request, offsetof(wire::FinishSubscriberRequest, allSubscribed), flag);
        Serve(BusInterface::Ctl, request, Capacity(sizeof(wire::IdResponse)));
    }

    void IdOnly(BusInterface interface, std::uint16_t method) {
        auto request = Request(method, sizeof(wire::IdRequest));
        const std::int64_t id = Id();
        Put(request, offsetof(wire::IdRequest, id), id);
        const std::size_t reply =
            interface == BusInterface::Subs ? sizeof(wire::WaitResponse) : sizeof(wire::IdResponse);
        Serve(interface, request, Capacity(reply));
    }

    void Push() {
        auto request = Request(0, sizeof(wire::PushRequest));
        const std::int64_t publisher = Id();
        const std::int64_t bundle = input_.Byte();
        Put(request, offsetof(wire::PushRequest, publisherId), publisher);
        Put(request, offsetof(wire::PushRequest, bundleId), bundle);
        Serve(BusInterface::Provider, request, Capacity(sizeof(wire::IdResponse)));
    }

    // The client's own buffer size, mostly; now and then any other.
    std::size_t Capacity(std::size_t usual) {
        const std::uint8_t choice = input_.Byte();
        return choice < 240 ? usual : input_.Below(2 * usual);
    }

    void Serve(BusInterface interface, std::vector<std::uint8_t>& request, std::size_t capacity) {
        using ServeFunction = std::int32_t (*)(BusCore&, rux::host::PeerId, const void*, void*);
        static constexpr ServeFunction kServe[] = {&message_bus::service::ServeCtl,
                                                   &message_bus::service::ServeProvider,
                                                   &message_bus::service::ServeSubs};
        if (interface == BusInterface::Subs) fuzzing::UnblockWait(core_, request);
        // Exactly as large as offered, so that a write past it is caught;
        // its header as the transport prepares it.
        std::vector<std::uint8_t> response(std::max<std::size_t>(capacity, wire::kHeaderSize), 0);
        NkMessageHeader header{};
        std::memcpy(&header, request.data(), sizeof header);
        header.size = static_cast<std::int32_t>(capacity);
        Put(response, 0, header);

        const rux::host::PeerId peer = input_.Below(kPeers + 1);
        const std::int32_t result = kServe[static_cast<std::size_t>(interface)](
            core_, peer, request.data(), response.data());
        oracle_.Check(interface, request,
                      std::span(response).first(std::min(capacity, response.size())), result);
    }

    FuzzInput& input_;
    BusCore core_;
    fuzzing::BusOracle oracle_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rux::logger::RUXLogger::RootLogger().SetThreshold(rux::logger::LogLevel::Critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    Script(input).Run();
    return 0;
}

// Fuzzes the rules for texts and names. The input is taken as one text:
// - the text rule: written into a request field it keeps at most 1022 bytes,
//   up to its first zero byte, and leaves the rest of the field (its last
//   two bytes always) zero; read back it is exactly that cut;
// - end to end through the service: a publisher and a subscriber whose topic
//   is the text get a push delivered under the same cut topic, whatever
//   bytes it holds ('/' and ".." included: a topic is never a path);
// - the name rule: only a name of 1 to 255 bytes without '/', "..", or
//   control characters is valid, and only a valid name becomes a path in
//   the runtime directory, as one entry directly inside it.
#include <rux/host_services.h>
#include <rux/logger.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/bus_core.h"
#include "dispatch/request_dispatch.h"
#include "fuzz_check.h"
#include "protocol/bus_protocol.h"
#include "shared/runtime_dir.h"

namespace {

namespace wire = message_bus::wire;
namespace service = message_bus::service;

constexpr char kDir[] = "/run/rux-ipc-fuzz";

std::string Cut(std::string_view text) {
    return std::string(text.substr(0, std::min(text.find('\0'), wire::kMaxTextLength)));
}

void CheckTextRule(std::string_view text) {
    // On the heap and exactly one field long, so a write past it is caught.
    struct Field {
        wire::TextField text;
    };
    const auto field = std::make_unique<Field>();
    wire::WriteText(field->text, text);
    const std::string cut = Cut(text);
    FUZZ_CHECK(std::memcmp(field->text, cut.data(), cut.size()) == 0,
               "the field holds the cut text");
    FUZZ_CHECK(std::all_of(field->text + cut.size(), field->text + wire::kTextFieldSize,
                           [](char c) { return c == 0; }),
               "the rest of the field is zero");
    FUZZ_CHECK(wire::ReadText(field->text) == cut, "reading the field gives the cut text back");
}

// Serves one request built by `fill` and returns the reply.
template <typename Request, typename Reply, typename Fill>
Reply Call(std::int32_t (*serve)(service::BusCore&, rux::host::PeerId, const void*, void*),
           service::BusCore& core, std::uint16_t method, Fill&& fill) {
    Request request{};
    request.header = wire::MakeHeader(1, method, sizeof request);
    fill(request);
    Reply reply{};
    reply.header = wire::MakeHeader(1, method, sizeof reply);
    FUZZ_CHECK(serve(core, 1, &request, &reply) == 0, "the service answers");
    return reply;
}

void CheckThroughTheService(std::string_view text) {
    const std::string cut = Cut(text);
    service::BusCore core;
    using wire::IdResponse;
    const auto publisher = Call<wire::TextRequest, IdResponse>(
        &service::ServeCtl, core, 0, [&](auto& request) { wire::WriteText(request.text, text); });
    if (cut.empty()) {
        FUZZ_CHECK(publisher.header.size < 0, "an empty topic is refused");
        return;
    }
    FUZZ_CHECK(publisher.header.size > 0, "any other topic is taken");
    const auto registration = Call<wire::TextRequest, IdResponse>(
        &service::ServeCtl, core, 1, [&](auto& request) { wire::WriteText(request.text, text); });
    const auto subscribed =
        Call<wire::SubscribeRequest, IdResponse>(&service::ServeCtl, core, 2, [&](auto& request) {
            request.subscriberId = registration.id;
            wire::WriteText(request.topic, text);
        });
    const auto finished = Call<wire::FinishSubscriberRequest, IdResponse>(
        &service::ServeCtl, core, 3, [&](auto& request) {
            request.subscriberId = registration.id;
            request.allSubscribed = 1;
        });
    FUZZ_CHECK(
        registration.header.size > 0 && subscribed.header.size > 0 && finished.header.size > 0,
        "a subscriber of the topic is registered");
    const auto pushed =
        Call<wire::PushRequest, IdResponse>(&service::ServeProvider, core, 0, [&](auto& request) {
            request.publisherId = publisher.id;
            request.bundleId = 42;
        });
    FUZZ_CHECK(pushed.header.size > 0, "the push is taken");
    const auto delivered = Call<wire::IdRequest, wire::WaitResponse>(
        &service::ServeSubs, core, 0, [&](auto& request) { request.id = finished.id; });
    FUZZ_CHECK(delivered.header.size > 0 && delivered.bundleId == 42, "the push is delivered");
    FUZZ_CHECK(wire::ReadText(delivered.topic) == cut, "under the topic as it was sent");
}

void CheckNameRule(std::string_view name) {
    const bool valid = rux::host::IsValidName(name);
    const bool expected =
        !name.empty() && name.size() <= 255 && name.find('/') == std::string_view::npos &&
        name.find("..") == std::string_view::npos &&
        std::none_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    FUZZ_CHECK(valid == expected, "the name rule");
    const std::string path =
        rux::host::EntryPath(kDir, rux::host::EntryKind::ConnectionSocket, name);
    FUZZ_CHECK(path.empty() != valid, "only a valid name becomes a path");
    if (valid) {
        FUZZ_CHECK(path == std::string(kDir) + "/conn." + std::string(name),
                   "directly inside the directory");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rux::logger::RUXLogger::RootLogger().SetThreshold(rux::logger::LogLevel::Critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckTextRule(text);
    CheckThroughTheService(text);
    CheckNameRule(text);
    return 0;
}

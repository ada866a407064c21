// The tool's side of the bus service's read-only insight interface,
// spoken directly over the platform's IPC calls (the client library has no
// business with it). Every call returns an empty optional on success and
// otherwise one line saying what went wrong.
#pragma once

#include <rux/ipc.h>

#include <optional>
#include <string>
#include <vector>

#include "bus_report.h"

namespace mbus {

class InsightClient {
public:
    // Finds the service under its static connection name.
    std::optional<std::string> Connect(const std::string& connectionName);

    std::optional<std::string> Stat(StatReport& report);
    std::optional<std::string> Topics(std::vector<TopicReport>& topics);
    // Every active subscriber; with `withTopics` also the topics of each
    // (one more exchange per topic).
    std::optional<std::string> Subscribers(std::vector<SubscriberReport>& subscribers,
                                           bool withTopics);

private:
    // One exchange; fills `reply` or fails. After an error reply of the
    // service its code goes to `refusal`, if given.
    template <typename Request, typename Reply>
    std::optional<std::string> Call(std::uint16_t method, Request& request, Reply& reply,
                                    std::uint16_t* refusal = nullptr);
    std::optional<std::string> TopicsOf(SubscriberReport& subscriber, bool& gone);

    std::string connectionName_;
    NkRuxTransport transport_{};
    rtl_uint16_t riid_ = RUX_INVALID_RIID;
};

}  // namespace mbus

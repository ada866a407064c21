// A subscriber that writes what happens to it into the scripted bus's
// journal: "<name> got <topic> <bundleId>" for each delivery, then does what
// the test asks, and "<name> released" when it is destroyed, which for a
// subscriber held only by a runner is the runner's last act.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "messagebus/interfaces.h"
#include "scripted_bus.h"

namespace testing_support {

class ProbeSubscriber final : public message_bus::ISubscriber {
public:
    using Reaction =
        std::function<message_bus::ResultCode(const std::string& topic, long bundleId)>;

    explicit ProbeSubscriber(std::string name, Reaction reaction = {})
        : name_(std::move(name)), reaction_(std::move(reaction)) {}
    ~ProbeSubscriber() override { fake::ScriptedBus::Get().Note(name_ + " released"); }

    message_bus::ResultCode OnMessage(const std::string& topic, long bundleId) override {
        fake::ScriptedBus::Get().Note(name_ + " got " + topic + " " + std::to_string(bundleId));
        return reaction_ ? reaction_(topic, bundleId) : message_bus::ResultCode::Ok;
    }

private:
    std::string name_;
    Reaction reaction_;
};

}  // namespace testing_support

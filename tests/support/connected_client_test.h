// Fixture of the tests that receive deliveries: the process-wide client,
// connected to the scripted bus, a log capture and a deadline for the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "log_capture.h"
#include "messagebus/message_bus.h"
#include "scripted_bus.h"
#include "watchdog.h"

namespace testing_support {

class ConnectedClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform.Reset();
        bus.Reset();
        bus.OfferThrough(platform);
        std::shared_ptr<message_bus::IProviderFactory> factory;
        ASSERT_EQ(message_bus::InitConnection("bus", factory, message_bus::ConnectionType::Static),
                  message_bus::ResultCode::Ok);
    }

    // Records of one level as "function: message".
    std::vector<std::string> Logged(rux::logger::LogLevel level) const {
        std::vector<std::string> lines;
        for (const auto& record : logs.Records()) {
            if (record.level == level) lines.push_back(record.function + ": " + record.message);
        }
        return lines;
    }

    // Level-4 records as "function: message".
    std::vector<std::string> Errors() const { return Logged(rux::logger::LogLevel::Error); }

    // The record of a runner's end, as Logged() shows it.
    static std::string StopRecord(long subscriberId, const std::string& topic) {
        return "WaitLoop: [MessageBusClient]: WaitLoop for subscriber id (" +
               std::to_string(subscriberId) + ") and topic " + topic + " stopped";
    }

    // Whether a runner of the subscriber logged its stop message.
    bool LoggedStopOf(long subscriberId) const {
        const std::string start = "[MessageBusClient]: WaitLoop for subscriber id (" +
                                  std::to_string(subscriberId) + ") and topic ";
        const std::string end = " stopped";
        for (const auto& record : logs.Records()) {
            const std::string& text = record.message;
            if (record.level == rux::logger::LogLevel::Info && record.function == "WaitLoop" &&
                text.size() >= start.size() + end.size() &&
                text.compare(0, start.size(), start) == 0 &&
                text.compare(text.size() - end.size(), end.size(), end) == 0) {
                return true;
            }
        }
        return false;
    }

    // The bus's journal line of an UnregisterSubscriber request.
    static std::string Unregister(long subscriberId) {
        return "unregister " + std::to_string(subscriberId);
    }

    Watchdog watchdog;  // first in, last out: it also covers the teardown
    fake::Platform& platform = fake::Platform::Get();
    fake::ScriptedBus& bus = fake::ScriptedBus::Get();
    LogCapture logs;
    std::shared_ptr<message_bus::MessageBusClient> client =
        message_bus::MessageBusClient::Instance();
};

// A gate that a callback waits at (ten seconds at most) until the test opens it.
class Gate {
public:
    void Open() { promise_.set_value(); }
    void Pass() const { opened_.wait_for(std::chrono::seconds(10)); }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
};

}  // namespace testing_support

#include "connection.h"

#include <fmt/format.h>
#include <rux/logger.h>

#include <mutex>
#include <vector>

namespace mbus {

namespace {

using message_bus::ResultCode;
using rux::logger::LogLevel;
using rux::logger::RUXLogger;

// Keeps the warnings and errors the library logs while connecting, so that
// the tool can report the first (the cause) in its own one-line message. They
// are collected even when RUX_LOG_LEVEL would drop them, and not printed.
class FailureCollector {
public:
    FailureCollector() : threshold_(RUXLogger::RootLogger().Threshold()) {
        if (threshold_ > LogLevel::Warning) RUXLogger::RootLogger().SetThreshold(LogLevel::Warning);
        previous_ = RUXLogger::RootLogger().SetSink([this](const rux::logger::LogRecord& record) {
            if (record.level < LogLevel::Warning) return;
            std::lock_guard lock(mutex_);
            messages_.push_back(record.message);
        });
    }
    ~FailureCollector() {
        RUXLogger::RootLogger().SetSink(std::move(previous_));
        RUXLogger::RootLogger().SetThreshold(threshold_);
    }
    FailureCollector(const FailureCollector&) = delete;
    FailureCollector& operator=(const FailureCollector&) = delete;

    std::string FirstMessage() const {
        std::lock_guard lock(mutex_);
        return messages_.empty() ? std::string() : messages_.front();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    LogLevel threshold_;
    rux::logger::LogSink previous_;
};

// What a result code means, for failures that come without a text (the
// service's error replies). 4 is a code of the bus service only.
const char* Meaning(ResultCode result) {
    switch (message_bus::ToInt(result)) {
        case 4: return "a subscriber's queue is full";
        case 5: return "no such publisher or subscriber";
        case 6: return "the IPC call failed";
        case 8: return "invalid argument";
        case 10: return "general error";
        default: return "";
    }
}

}  // namespace

void AddConnectionOptions(CLI::App& command, ConnectionOptions& options) {
    auto* connection = command
                           .add_option("--connection", options.name,
                                       "Static connection name of the bus service")
                           ->type_name("NAME")
                           ->capture_default_str();
    command
        .add_flag("--dynamic", options.dynamic,
                  "Find the bus service through the name server (waits up to 50 s for it)")
        ->excludes(connection);
}

std::optional<std::string> Connect(const ConnectionOptions& options, Bus& bus) {
    const auto type = options.dynamic ? message_bus::ConnectionType::Dynamic
                                      : message_bus::ConnectionType::Static;
    std::shared_ptr<message_bus::IProviderFactory> factory;
    ResultCode result = ResultCode::GeneralError;
    std::string cause;
    {
        FailureCollector collector;
        result = message_bus::InitConnection(options.name, factory, type);
        cause = collector.FirstMessage();
    }
    if (result != ResultCode::Ok) {
        const std::string where =
            options.dynamic ? std::string("through the name server")
                            : fmt::format("under the connection name '{}'", options.name);
        return fmt::format("cannot connect to the bus service {} (result {}{}{})", where,
                           message_bus::ToInt(result), cause.empty() ? "" : ": ", cause);
    }
    if (factory->CreateBusControl(bus.control) != ResultCode::Ok ||
        factory->CreateBus(bus.provider) != ResultCode::Ok ||
        factory->CreateCallbackWaiter(bus.waiter) != ResultCode::Ok ||
        factory->CreateSubscriberRunner(bus.runner) != ResultCode::Ok) {
        return std::string("the client handed out no interface");
    }
    return std::nullopt;
}

std::string DescribeFailure(const std::string& operation, ResultCode result) {
    std::string text = message_bus::MessageBusClient::Instance()->LastError();
    if (text.empty()) text = Meaning(result);
    return fmt::format("{} failed with result {}{}{}", operation, message_bus::ToInt(result),
                       text.empty() ? "" : ": ", text);
}

}  // namespace mbus

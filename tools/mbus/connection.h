// Connecting the tool to the bus service, with the reason of a failure as
// one line of text instead of the library's log records.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

#include "messagebus/message_bus.h"

namespace mbus {

struct ConnectionOptions {
    std::string name = "messagebus";  // static connection name
    bool dynamic = false;             // find the service through the name server instead
};

// The views of the client that the commands use.
struct Bus {
    std::shared_ptr<message_bus::IProviderControl> control;
    std::shared_ptr<message_bus::IProvider> provider;
    std::shared_ptr<message_bus::IWaiter> waiter;
    std::shared_ptr<message_bus::ISubscriberRunner> runner;
};

// Adds --connection NAME and --dynamic (which exclude each other) to a command.
void AddConnectionOptions(CLI::App& command, ConnectionOptions& options);

// Connects and fills `bus`; on failure returns what went wrong.
std::optional<std::string> Connect(const ConnectionOptions& options, Bus& bus);

// "<operation> failed with result <code>: <text>" for a failed operation,
// with the client's last-error text, or else what the code means.
std::string DescribeFailure(const std::string& operation, message_bus::ResultCode result);

}  // namespace mbus

/*
 * Turns a connection attempt into one line of text. Connect runs the library's InitConnection
 * inside a FailureCollector, so the platform's first warning becomes the cause. On failure,
 * ConnectFailure joins that cause with the connection mode, the runtime directory and a start
 * hint. On success, Connect asks the provider factory for the four interfaces that fill Bus.
 * DescribeFailure serves later failed calls: it prefers the client's last-error text and falls
 * back to Meaning for the code.
 */
#include "connection.h"

#include <fmt/format.h>
#include <rux/host_services.h>
#include <rux/logger.h>

#include <mutex>
#include <string_view>
#include <vector>

#include "cli/option_checks.h"
#include "failure_collector.h"

namespace mbus {

namespace {

using message_bus::ResultCode;
using rux::logger::LogLevel;
using rux::logger::RUXLogger;

// What a result code means, for failures that come without a text (the
// service's error replies). 4 is a code of the bus service only.
const char* Meaning(ResultCode result) {
    switch (message_bus::ToInt(result)) {
        case 4:
            return "a subscriber's queue is full";
        case 5:
            return "no such publisher or subscriber";
        case 6:
            return "the IPC call failed";
        case 8:
            return "invalid argument";
        case 10:
            return "general error";
        default:
            // Any other code yields an empty text, so DescribeFailure prints the bare number with
            // no colon after it.
            return "";
    }
}

// One line that says where the tool looked and, when the service was simply
// not found, how to start it. The platform's record of a static connection
// says both; the rest is added here when it does not.
std::string ConnectFailure(const ConnectionOptions& options, ResultCode result,
                           const std::string& cause) {
    const std::string dir = rux::host::RuntimeDirectory();
    std::string text =
        options.dynamic
            ? fmt::format("cannot connect to the bus service through the name server (result {})",
                          message_bus::ToInt(result))
            : fmt::format(
                  "cannot connect to the bus service under the connection name '{}' "
                  "(result {})",
                  options.name, message_bus::ToInt(result));
    if (!cause.empty()) text += ": " + cause;
    // The directory and the hint are added only when the cause does not already name them, so a
    // platform record that carries both is not repeated. For example, a dynamic failure with an
    // empty cause gets both appended; a static one never gets the hint.
    if (cause.find(dir) == std::string::npos) text += fmt::format("; runtime directory {}", dir);
    if (cause.find("messagebusd") == std::string::npos && options.dynamic) {
        text += "; is messagebusd running? start it with: messagebusd";
    }
    return text;
}

}  // namespace

void AddConnectionOptions(CLI::App& command, ConnectionOptions& options) {
    auto* connection =
        command
            .add_option("--connection", options.name, "Static connection name of the bus service")
            ->type_name("NAME")
            ->capture_default_str()
            ->check(cli::ValidName());
    // Because --dynamic excludes --connection, CLI11 rejects a command line that gives both; with
    // neither, the name stays at its default.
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
        // The collector lives only for InitConnection, so later records go back to the previous
        // sink; its first message is read before it is destroyed.
        FailureCollector collector;
        result = message_bus::InitConnection(options.name, factory, type);
        cause = collector.FirstMessage();
    }
    if (result != ResultCode::Ok) return ConnectFailure(options, result, cause);
    // The chain stops at the first factory call that fails, so `bus` may be left partly filled,
    // and the caller gets a fixed message rather than the result code.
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
    // The client's own last-error text wins; the meaning of the code is only a fallback, and when
    // both are empty the line ends after the number.
    if (text.empty()) text = Meaning(result);
    return fmt::format("{} failed with result {}{}{}", operation, message_bus::ToInt(result),
                       text.empty() ? "" : ": ", text);
}

}  // namespace mbus

// The subcommands of mbus. Each returns the process exit status and reports
// a failure as one line on stderr.
#pragma once

#include <CLI/CLI.hpp>

namespace mbus {

// Adds the subcommands to the tool's application; the chosen one runs from
// its callback and leaves its exit status in `status`.
void AddPubCommand(CLI::App& app, int& status);
void AddSubCommand(CLI::App& app, int& status);
void AddDemoCommand(CLI::App& app, int& status);
// topics, subscribers and stat.
void AddInsightCommands(CLI::App& app, int& status);
void AddTopCommand(CLI::App& app, int& status);

// Prints "mbus <command>: <message>" on stderr.
void ReportError(const std::string& command, const std::string& message);

}  // namespace mbus

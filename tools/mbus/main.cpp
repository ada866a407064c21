// mbus: publish, subscribe and demonstrate the message bus from the shell.
//
// Exit status: 0 on success (and after --help), 2 after a usage error, 1 when
// the bus failed the command. Every failure is one line on stderr.
#include <cstdio>
#include <exception>
#include <string>

#include "commands.h"

namespace mbus {

void ReportError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "mbus %s: %s\n", command.c_str(), message.c_str());
}

}  // namespace mbus

namespace {

constexpr int kUsageError = 2;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "mbus: %s (see mbus --help)\n", message.c_str());
    return kUsageError;
}

}  // namespace

// A failure that is not the bus's nor the user's (out of memory, no thread to
// start) still ends the tool with one line and status 1, not an abort.
int main(int argc, char** argv) try {
    CLI::App app{"Publish, subscribe, watch and demonstrate the RuxOS message bus", "mbus"};
    // One line per usage error, naming what was wrong; the subcommand's own
    // --help lists its options.
    app.failure_message([](const CLI::App* top, const CLI::Error& error) {
        const auto chosen = top->get_subcommands();
        const std::string help =
            chosen.empty() ? "mbus --help" : "mbus " + chosen.front()->get_name() + " --help";
        return "mbus: " + std::string(error.what()) + " (see " + help + ")\n";
    });

    app.require_subcommand(1);

    int status = 0;
    mbus::AddDemoCommand(app, status);
    mbus::AddPubCommand(app, status);
    mbus::AddSubCommand(app, status);
    mbus::AddInsightCommands(app, status);
    mbus::AddTopCommand(app, status);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Without a subcommand CLI11 reports only that one is required; name
        // the word that stood in its place.
        const bool help = dynamic_cast<const CLI::CallForHelp*>(&error) != nullptr;
        if (app.get_subcommands().empty() && !help) {
            const auto words = app.remaining();
            if (words.empty())
                return UsageError(
                    "a subcommand is required: demo, pub, sub, topics, subscribers, stat or top");
            if (words.front().rfind('-', 0) == 0) {
                return UsageError("unknown option '" + words.front() + "'");
            }
            return UsageError(
                "unknown subcommand '" + words.front() +
                "'; the subcommands are demo, pub, sub, topics, subscribers, stat and top");
        }
        // --help ends here too, with status 0.
        return app.exit(error) == 0 ? 0 : kUsageError;
    } catch (const std::exception& error) {
        // The commands run inside parse(); whatever they did not handle
        // (memory exhausted, no thread) still ends in one line.
        const auto chosen = app.get_subcommands();
        std::fprintf(stderr, "mbus%s%s: %s\n", chosen.empty() ? "" : " ",
                     chosen.empty() ? "" : chosen.front()->get_name().c_str(), error.what());
        return 1;
    }
    return status;
} catch (const std::exception& error) {
    std::fprintf(stderr, "mbus: %s\n", error.what());
    return 1;
} catch (...) {
    std::fprintf(stderr, "mbus: unexpected failure\n");
    return 1;
}

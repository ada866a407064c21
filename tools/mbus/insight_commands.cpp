// mbus topics, mbus subscribers, mbus stat: what a running bus service knows,
// read through its insight interface, as a table or with --json as one
// JSON document.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/option_checks.h"
#include "commands.h"
#include "insight_client.h"
#include "report_text.h"

namespace mbus {

namespace {

// Defaults of --connection and --json; each insight command gets its own copy.
struct InsightOptions {
    std::string connection = "messagebus";
    bool json = false;
};

// Adds --connection and --json; the command's body runs once connected.
template <typename Body>
void AddInsightCommand(CLI::App& app, int& status, const std::string& name,
                       const std::string& description, Body body) {
    // Held in a shared_ptr so the callback, which runs after parsing, still reaches the parsed
    // values.
    auto options = std::make_shared<InsightOptions>();
    CLI::App* command = app.add_subcommand(name, description);
    command
        ->add_option("--connection", options->connection,
                     "Static connection name of the bus service")
        ->type_name("NAME")
        ->capture_default_str()
        ->check(cli::ValidName());
    command->add_flag("--json", options->json, "Print one JSON document instead of a table");
    // The callback copies name and body. It runs the body only after a successful connect, and
    // prints the text only when both steps succeeded, so a failure gives one line on stderr and
    // nothing on stdout.
    command->callback([options, &status, name, body] {
        InsightClient client;
        std::string text;
        auto error = client.Connect(options->connection);
        if (!error) error = body(client, options->json, text);
        if (error) {
            ReportError(name, *error);
            status = 1;
            return;
        }
        std::fputs(text.c_str(), stdout);
        status = 0;
    });
}

}  // namespace

// Each body queries the service and formats the result as JSON or as a table only when the query
// returned no error; the error is then passed back to the callback.
void AddInsightCommands(CLI::App& app, int& status) {
    AddInsightCommand(app, status, "topics", "List the topics of a running messagebusd",
                      [](InsightClient& client, bool json, std::string& text) {
                          std::vector<TopicReport> topics;
                          auto error = client.Topics(topics);
                          if (!error) text = json ? TopicsJson(topics) : TopicsTable(topics);
                          return error;
                      });
    AddInsightCommand(app, status, "subscribers",
                      "List the subscribers of a running messagebusd and their queues",
                      [](InsightClient& client, bool json, std::string& text) {
                          std::vector<SubscriberReport> subscribers;
                          // withTopics is true, so the listing costs one more exchange per topic
                          // of each subscriber, and subscribers that vanish during the listing are
                          // left out.
                          auto error = client.Subscribers(subscribers, true);
                          if (!error) {
                              text = json ? SubscribersJson(subscribers)
                                          : SubscribersTable(subscribers);
                          }
                          return error;
                      });
    AddInsightCommand(app, status, "stat", "Show the totals of a running messagebusd",
                      [](InsightClient& client, bool json, std::string& text) {
                          StatReport stat;
                          auto error = client.Stat(stat);
                          if (!error) text = json ? StatJson(stat) : StatTable(stat);
                          return error;
                      });
}

}  // namespace mbus

// The command line of messagebusd: defaults, every option, and usage errors
// that name what was wrong.
#include "daemon/daemon_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace message_bus::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds one parse's outcome, the options it filled and whatever it wrote to its output and error
// streams, so tests can check the messages as well as the values.
struct Parsed {
    ParseOutcome outcome;
    DaemonOptions options;
    std::string out;
    std::string err;
};

// Puts the program name in argv[0] as a real command line has it; the argv pointers point into
// args, which stays alive until the parser returns.
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "messagebusd");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    // Parsed{} value-initialises every member before the parser fills it.
    Parsed parsed{};
    std::ostringstream out;
    std::ostringstream err;
    parsed.outcome =
        ParseDaemonOptions(static_cast<int>(argv.size()), argv.data(), parsed.options, out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

// With no arguments: run is true, the runtime dir is empty, the one connection name is
// "messagebus", the server name is "messagebusd" and the queue limit is 65536.
TEST(DaemonOptionsTest, DefaultsServeTheUsualNames) {
    const Parsed parsed = Parse({});
    ASSERT_TRUE(parsed.outcome.run);
    EXPECT_EQ(parsed.options.runtimeDir, "");
    EXPECT_THAT(parsed.options.connectionNames, ElementsAre("messagebus"));
    EXPECT_EQ(parsed.options.serverName, "messagebusd");
    EXPECT_EQ(parsed.options.queueLimit, 65536u);
}

// --connection may be repeated and its values keep their given order; a runtime dir that does not
// exist yet is accepted.
TEST(DaemonOptionsTest, EveryOptionIsTaken) {
    const Parsed parsed =
        Parse({"--runtime-dir", "/tmp/not-there-yet", "--connection", "one", "--connection", "two",
               "--server-name", "busd", "--queue-limit", "10"});
    ASSERT_TRUE(parsed.outcome.run) << parsed.err;
    EXPECT_EQ(parsed.options.runtimeDir, "/tmp/not-there-yet");
    EXPECT_THAT(parsed.options.connectionNames, ElementsAre("one", "two"));
    EXPECT_EQ(parsed.options.serverName, "busd");
    EXPECT_EQ(parsed.options.queueLimit, 10u);
}

// --federation takes comma-separated URLs, here two. With a retention of 60 seconds and no
// --federation-consumer-idle, the consumer idle time becomes 2 * 60 = 120, while an explicit 0 is
// kept as 0.
TEST(DaemonOptionsTest, FederationOptionsAreTakenAndDefaultToTheMachinesHostName) {
    const Parsed federated =
        Parse({"--federation", "nats://127.0.0.1:4222,nats://u:p@127.0.0.2:4222", "--host-name",
               "rig-7.lab", "--federation-stream", "FLEET", "--federation-prefix", "mb.fleet",
               "--federation-replicas", "3", "--federation-buffer", "1000",
               "--federation-retention", "60"});
    ASSERT_TRUE(federated.outcome.run) << federated.err;
    const auto& settings = federated.options.federation;
    EXPECT_THAT(settings.urls, ElementsAre("nats://127.0.0.1:4222", "nats://u:p@127.0.0.2:4222"));
    EXPECT_EQ(settings.hostName, "rig-7.lab");
    EXPECT_EQ(settings.stream, "FLEET");
    EXPECT_EQ(settings.subjectPrefix, "mb.fleet");
    EXPECT_EQ(settings.replicas, 3);
    EXPECT_EQ(settings.outboundBuffer, 1000u);
    EXPECT_EQ(settings.retentionSeconds, 60);
    EXPECT_EQ(settings.consumerIdleSeconds, 120) << "twice the retention unless given";
    EXPECT_EQ(Parse({"--federation", "nats://a:1", "--federation-consumer-idle", "0"})
                  .options.federation.consumerIdleSeconds,
              0);

    // Given only a URL, the host name comes from the machine and is not empty, the stream is
    // "MESSAGEBUS" and the outbound buffer is 65536.
    const Parsed defaults = Parse({"--federation", "tls://nats.example:4443"});
    ASSERT_TRUE(defaults.outcome.run) << defaults.err;
    EXPECT_FALSE(defaults.options.federation.hostName.empty());
    EXPECT_EQ(defaults.options.federation.stream, "MESSAGEBUS");
    EXPECT_EQ(defaults.options.federation.outboundBuffer, 65536u);

    EXPECT_TRUE(Parse({}).options.federation.urls.empty()) << "not federated by default";
}

// --help prints the usage to the output stream, returns run false and exits with status 0.
TEST(DaemonOptionsTest, HelpExitsWithSuccess) {
    const Parsed parsed = Parse({"--help"});
    EXPECT_FALSE(parsed.outcome.run);
    EXPECT_EQ(parsed.outcome.exitStatus, 0);
    EXPECT_THAT(parsed.out, HasSubstr("--queue-limit"));
    EXPECT_THAT(parsed.out, HasSubstr("--federation"));
    EXPECT_THAT(parsed.out, HasSubstr("--host-name NAME "));
    EXPECT_THAT(parsed.out, HasSubstr("--federation-login FILE "));
    // Each option shows its metavariable once, without a validator's name.
    for (const char* garbled : {"NAME:NAME", "FILE:FILE", "PREFIX:PREFIX", "URL[,URL...]:URL",
                                "HOST:PORT:HOST:PORT", "value in {"}) {
        EXPECT_THAT(parsed.out, Not(HasSubstr(garbled)));
    }
}

// Each case must return run false, exit with status 2, and print a single line on the error stream
// that starts with "messagebusd: " and contains the expected text.
TEST(DaemonOptionsTest, UsageErrorsExitWith2InOneLineNamingTheOptionAndWhatItTakes) {
    // One message for every bad queue limit, whether it is out of range, negative, not a number or
    // has trailing characters.
    const std::string queueRange = "is not a whole number from 1 to 16777216";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The cases cover numbers out of range, text that is not a number, invalid or empty names, a
    // repeated connection, runtime dirs that cannot be used, a missing value, an unknown option, a
    // stray argument, and federation options that are invalid or given without --federation.
    const Case cases[] = {
        {{"--queue-limit", "0"}, "--queue-limit: '0' " + queueRange},
        {{"--queue-limit", "-3"}, "--queue-limit: '-3' " + queueRange},
        {{"--queue-limit", "many"}, "--queue-limit: 'many' " + queueRange},
        {{"--queue-limit", "16777217"}, "--queue-limit: '16777217' " + queueRange},
        // Beyond 64 bits: refused, not clamped to some limit.
        {{"--queue-limit", "99999999999999999999"}, "'99999999999999999999' " + queueRange},
        {{"--queue-limit", "10x"}, "'10x' " + queueRange},
        {{"--connection", "a/b"}, "--connection: 'a/b' is not a valid name"},
        {{"--connection", ".."}, "--connection: '..' is not a valid name"},
        {{"--connection", ""}, "--connection: must not be empty"},
        {{"--connection", "same", "--connection", "same"}, "--connection"},
        {{"--server-name", ""}, "--server-name: must not be empty"},
        {{"--runtime-dir", "/etc/passwd"},
         "--runtime-dir: '/etc/passwd' exists and is not a directory"},
        {{"--runtime-dir", "/no/such/parent/dir"},
         "--runtime-dir: '/no/such/parent/dir' does not exist, and neither does its parent "
         "directory '/no/such/parent'"},
        {{"--runtime-dir", ""}, "--runtime-dir: must not be empty"},
        {{"--connection"}, "--connection"},
        {{"--verbose"}, "--verbose"},
        {{"stray"}, "stray"},
        {{"--federation", "http://x:1"}, "--federation"},
        {{"--federation", "nats://"}, "--federation"},
        {{"--host-name", "alpha"}, "--federation"},  // no federation to name a host in
        {{"--federation", "nats://a:1", "--host-name", "al pha"}, "--host-name"},
        {{"--federation", "nats://a:1", "--federation-replicas", "0"}, "--federation-replicas"},
        {{"--federation", "nats://a:1", "--federation-replicas", "6"}, "--federation-replicas"},
        {{"--federation", "nats://a:1", "--federation-buffer", "0"}, "--federation-buffer"},
        {{"--federation", "nats://a:1", "--federation-prefix", "a..b"}, "--federation-prefix"},
        {{"--federation", "nats://a:1", "--federation-prefix", "a.>"}, "--federation-prefix"},
        {{"--federation", "nats://a:1", "--federation-stream", "a.b"}, "--federation-stream"},
        {{"--federation", "nats://a:1", "--federation-retention", "0"}, "--federation-retention"},
        {{"--federation", "nats://a:1", "--federation-consumer-idle", "59",
          "--federation-retention", "60"},
         "--federation-consumer-idle"},
        {{"--federation", "nats://a:1", "--federation-credentials", "/no/such/file"},
         "--federation-credentials"},
        {{"--federation", "nats://a:1", "--federation-login", "/no/such/file"},
         "--federation-login"},
        {{"--federation", "nats://a:1", "--federation-key", "/etc/passwd"},
         "private key /etc/passwd may be read or changed by others (mode 0644); refused"},
        {{"--federation", "nats://a:1", "--federation-trust", "/no/such/dir"},
         "cannot find trusted keys /no/such/dir"},
        {{"--federation-key", "/etc/passwd"}, "--federation"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE prints the case's arguments with any failure, so the failing case can be
        // told apart in the loop.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed parsed = Parse(c.args);
        EXPECT_FALSE(parsed.outcome.run);
        EXPECT_EQ(parsed.outcome.exitStatus, 2);
        EXPECT_THAT(parsed.err, ::testing::StartsWith("messagebusd: "));
        EXPECT_THAT(parsed.err, HasSubstr(c.says));
        // Exactly one newline means the whole error fits on one line.
        EXPECT_EQ(std::count(parsed.err.begin(), parsed.err.end(), '\n'), 1) << parsed.err;
    }
}

// 1 and 16777216 are accepted while 0 and 16777217 are refused above, so both bounds are
// inclusive.
TEST(DaemonOptionsTest, TheBoundsOfTheQueueLimitAreAccepted) {
    for (const char* limit : {"1", "16777216"}) {
        const Parsed parsed = Parse({"--queue-limit", limit});
        ASSERT_TRUE(parsed.outcome.run) << parsed.err;
        EXPECT_EQ(parsed.options.queueLimit, std::stoul(limit));
    }
}

// The address goes to an HTTP server that reads lists and flags from the
// same text, so only one literal address and a port may pass.
TEST(DaemonOptionsTest, MetricsAddressIsOneLiteralAddressAndPort) {
    // Accepted: an IPv4 address or an IPv6 address in brackets, each followed by a port from 0 to
    // 65535.
    for (const char* address : {"127.0.0.1:9464", "127.0.0.1:0", "[::1]:9464", "127.0.0.1:65535"}) {
        const Parsed parsed = Parse({"--metrics", address});
        EXPECT_TRUE(parsed.outcome.run) << address << ": " << parsed.err;
        EXPECT_EQ(parsed.options.metricsAddress, address);
    }
    // Without --metrics the address stays empty.
    EXPECT_EQ(Parse({}).options.metricsAddress, "");

    // Refused: a missing host or port, a port above 65535 or with a sign or a suffix, host names,
    // IPv6 without brackets, IPv4 in brackets, lists, and a leading space.
    for (const char* address :
         {"9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80",
          "localhost:9464", "::1:9464", "[::1]", "127.0.0.1:80,127.0.0.1:81", "127.0.0.1:443s",
          "127.0.0.1:80r", " 127.0.0.1:80", "[127.0.0.1]:80", ":9464"}) {
        const Parsed parsed = Parse({"--metrics", address});
        EXPECT_FALSE(parsed.outcome.run) << address;
        EXPECT_EQ(parsed.outcome.exitStatus, 2) << address;
        EXPECT_THAT(parsed.err, HasSubstr("--metrics")) << address;
    }
}

}  // namespace
}  // namespace message_bus::service

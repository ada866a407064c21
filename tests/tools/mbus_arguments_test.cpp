// The mbus tool's command line: a usage error exits with 2, a failure of the
// bus with 1, each with one line on stderr that names what was wrong; --help
// of every command exits with 0. No bus service runs here: the runtime
// directory is empty. (A dynamic connection would wait 50 s for the service
// before it fails, too long for a test of the tool.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "mbus_runner.h"
#include "watchdog.h"

namespace {

using mbus_testing::RunMbus;

struct FailureCase {
    std::vector<std::string> args;
    int exitStatus;
    std::string message;  // part of the one line on stderr
};

void PrintTo(const FailureCase& failure, std::ostream* out) {
    *out << "mbus";
    for (const auto& arg : failure.args) *out << " '" << arg << "'";
}

class MbusFailureTest : public ::testing::TestWithParam<FailureCase> {
protected:
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
};

TEST_P(MbusFailureTest, ExitsWithOneLineNamingTheFault) {
    const auto run = RunMbus(GetParam().args);
    EXPECT_EQ(run.exitStatus, GetParam().exitStatus);
    ASSERT_EQ(run.err.size(), 1u) << ::testing::PrintToString(run.err);
    EXPECT_NE(run.err.front().find(GetParam().message), std::string::npos) << run.err.front();
    EXPECT_TRUE(run.out.empty()) << ::testing::PrintToString(run.out);
}

const std::string kNoStaticBus =
    "mbus pub: cannot connect to the bus service under the connection name 'messagebus' (result 10: ";

INSTANTIATE_TEST_SUITE_P(
    UsageErrors, MbusFailureTest,
    ::testing::Values(
        FailureCase{{}, 2, "a subcommand is required"},
        FailureCase{{"bogus"}, 2, "unknown subcommand 'bogus'"},
        FailureCase{{"--bogus"}, 2, "--bogus"},
        FailureCase{{"demo", "--bundles", "0"}, 2, "--bundles: '0' is not a whole number of at least 1"},
        FailureCase{{"demo", "--bundles", "many"}, 2, "--bundles: 'many'"},
        FailureCase{{"demo", "--subscribers", "0"}, 2, "--subscribers"},
        FailureCase{{"demo", "--topics", "1001"}, 2, "--topics"},
        FailureCase{{"demo", "--verbose"}, 2, "--verbose"},
        FailureCase{{"demo", "extra"}, 2, "extra"},
        FailureCase{{"pub"}, 2, "TOPIC is required"},
        FailureCase{{"pub", ""}, 2, "TOPIC: must not be empty"},
        FailureCase{{"pub", "news", "seven"}, 2, "BUNDLE_ID"},
        FailureCase{{"pub", "news", "1", "--count", "2"}, 2, "BUNDLE_ID excludes --count"},
        FailureCase{{"pub", "news", "--rate", "0"}, 2, "--rate: '0' is not a number above 0"},
        FailureCase{{"pub", "--dynamic", "--connection", "bus", "news"}, 2, "excludes"},
        FailureCase{{"sub", "news"}, 2, "--name is required"},
        FailureCase{{"sub", "--name", "me"}, 2, "TOPIC is required"},
        FailureCase{{"sub", "--name", "", "news"}, 2, "--name: must not be empty"},
        FailureCase{{"sub", "--name", "me", "news", "--count", "-1"}, 2, "--count: '-1'"}));

INSTANTIATE_TEST_SUITE_P(
    NoBusService, MbusFailureTest,
    ::testing::Values(
        FailureCase{{"pub", "news"}, 1, kNoStaticBus + "Cannot get static handle for messagebus.)"},
        FailureCase{{"sub", "--connection", "elsewhere", "--name", "me", "news"}, 1,
                    "mbus sub: cannot connect to the bus service under the connection name "
                    "'elsewhere' (result 10: "}));

class MbusHelpTest : public ::testing::TestWithParam<std::string> {
protected:
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
};

TEST_P(MbusHelpTest, PrintsUsageAndExitsWithZero) {
    std::vector<std::string> args;
    if (!GetParam().empty()) args.push_back(GetParam());
    args.push_back("--help");
    const auto run = RunMbus(args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.err.empty()) << ::testing::PrintToString(run.err);
    const std::string usage = GetParam().empty() ? "Usage: mbus [OPTIONS] SUBCOMMAND"
                                                 : "Usage: mbus " + GetParam() + " [OPTIONS]";
    std::string text;
    for (const auto& line : run.out) text += line + "\n";
    EXPECT_NE(text.find(usage), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, MbusHelpTest, ::testing::Values("", "demo", "pub", "sub"),
                         [](const auto& instance) {
                             return instance.param.empty() ? std::string("mbus") : instance.param;
                         });

}  // namespace

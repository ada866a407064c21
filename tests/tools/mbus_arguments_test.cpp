// The mbus tool's command line: a usage error exits with 2, a failure of the
// bus with 1, each with one line on stderr that names what was wrong; --help
// of every command exits with 0. No bus service runs here: the runtime
// directory is empty. (A dynamic connection would wait 50 s for the service
// before it fails, too long for a test of the tool.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "mbus_runner.h"
#include "watchdog.h"

namespace {

using mbus_testing::RunMbus;

// One failing command line: the arguments after "mbus", the expected exit status, and text that
// must appear in the single stderr line.
struct FailureCase {
    std::vector<std::string> args;
    int exitStatus;
    std::string message;  // part of the one line on stderr
};

// gtest prints a failing parameter with this, as a command line with each argument quoted.
void PrintTo(const FailureCase& failure, std::ostream* out) {
    *out << "mbus";
    for (const auto& arg : failure.args) *out << " '" << arg << "'";
}

class MbusFailureTest : public ::testing::TestWithParam<FailureCase> {
protected:
    // Members are destroyed in reverse order, so the watchdog stops watching before `dir` is
    // destroyed.
    testing_support::ScratchRuntimeDir dir;
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
};

TEST_P(MbusFailureTest, ExitsWithOneLineNamingTheFault) {
    // RunMbus gives the exit status and the tool's stdout and stderr split into lines.
    const auto run = RunMbus(GetParam().args);
    EXPECT_EQ(run.exitStatus, GetParam().exitStatus);
    ASSERT_EQ(run.err.size(), 1u) << ::testing::PrintToString(run.err);
    // A substring match, so each case names only the part of the message that matters.
    EXPECT_NE(run.err.front().find(GetParam().message), std::string::npos) << run.err.front();
    EXPECT_TRUE(run.out.empty()) << ::testing::PrintToString(run.out);
}

// This is the largest 64-bit value; the bundle-id message quotes the full signed 64-bit range.
const std::string kMaxLong = "9223372036854775807";
const std::string kBundleIdRange = "is not a whole number from -9223372036854775808 to " + kMaxLong;

// Each bound is tested just past its edge: 0 below the minimum of 1, and 1000000000001 one above
// 1000000000000. "--" makes "-9223372036854775809", one below the 64-bit minimum, read as
// BUNDLE_ID rather than as an option. Bad numbers, empty names, missing operands and conflicting
// options all count as usage errors, with exit status 2.
INSTANTIATE_TEST_SUITE_P(
    UsageErrors, MbusFailureTest,
    ::testing::Values(
        FailureCase{{}, 2, "a subcommand is required"},
        FailureCase{{"bogus"}, 2, "unknown subcommand 'bogus'"},
        FailureCase{{"--bogus"}, 2, "--bogus"},
        FailureCase{{"demo", "--bundles", "0"},
                    2,
                    "--bundles: '0' is not a whole number from 1 to 1000000000000"},
        FailureCase{{"demo", "--bundles", "many"}, 2, "--bundles: 'many' is not a whole number"},
        FailureCase{{"demo", "--bundles", "1000000000001"}, 2, "--bundles: '1000000000001'"},
        FailureCase{{"demo", "--subscribers", "0"},
                    2,
                    "--subscribers: '0' is not a whole number from 1 to 1000"},
        FailureCase{{"demo", "--topics", "1001"},
                    2,
                    "--topics: '1001' is not a whole number from 1 to 1000"},
        FailureCase{{"demo", "--topics", "2.5"}, 2, "--topics: '2.5' is not a whole number"},
        FailureCase{{"demo", "--verbose"}, 2, "--verbose"},
        FailureCase{{"demo", "extra"}, 2, "extra"}, FailureCase{{"pub"}, 2, "TOPIC is required"},
        FailureCase{{"pub", ""}, 2, "TOPIC: must not be empty"},
        FailureCase{{"pub", "news", "seven"}, 2, "BUNDLE_ID: 'seven' " + kBundleIdRange},
        // Bundle ids beyond 64 bits are refused, never clamped.
        FailureCase{{"pub", "news", "99999999999999999999"},
                    2,
                    "BUNDLE_ID: '99999999999999999999' " + kBundleIdRange},
        FailureCase{{"pub", "news", "--", "-9223372036854775809"},
                    2,
                    "BUNDLE_ID: '-9223372036854775809' " + kBundleIdRange},
        FailureCase{{"pub", "news", "1", "--count", "2"}, 2, "BUNDLE_ID excludes --count"},
        FailureCase{{"pub", "news", "--count", "99999999999999999999"},
                    2,
                    "--count: '99999999999999999999' is not a whole number from 1 to " + kMaxLong},
        FailureCase{{"pub", "news", "--rate", "0"},
                    2,
                    "--rate: '0' is not a number from 0.001 to 1000000000"},
        FailureCase{{"pub", "news", "--rate", "1e-300"}, 2, "--rate: '1e-300' is not a number"},
        FailureCase{{"pub", "news", "--rate", "inf"}, 2, "--rate: 'inf' is not a number"},
        FailureCase{{"pub", "--dynamic", "--connection", "bus", "news"}, 2, "excludes"},
        FailureCase{{"pub", "--connection", "", "news"}, 2, "--connection: must not be empty"},
        FailureCase{{"pub", "--connection", "../up", "news"},
                    2,
                    "--connection: '../up' is not a valid name"},
        FailureCase{{"sub", "news"}, 2, "--name is required"},
        FailureCase{{"sub", "--name", "me"}, 2, "TOPIC is required"},
        FailureCase{{"sub", "--name", "", "news"}, 2, "--name: must not be empty"},
        FailureCase{{"sub", "--name", "me", "news", "--count", "-1"},
                    2,
                    "--count: '-1' is not a whole number from 1 to " + kMaxLong}));

// Without a service, pub and sub say where they looked and how to start the
// daemon, in their one line; the platform's reason comes along.
TEST(MbusConnectionFailureTest, NamesTheRuntimeDirectoryAndHowToStartTheService) {
    // The watchdog is declared first and so is destroyed last; it also covers the destruction of
    // `scratch`.
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
    testing_support::ScratchRuntimeDir scratch;
    const std::string open = scratch.Path() + "/open";
    // mkdir's mode is reduced by the umask, so chmod sets 0777 explicitly to make the directory
    // writable by others for the refusal case.
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const std::string hint = "is messagebusd running? start it with: messagebusd";
    // Every string in `says` must appear in the one stderr line of that case.
    struct Case {
        std::string dir;
        std::vector<std::string> args;
        std::vector<std::string> says;
    };
    // The three cases cover an existing directory with no service, a directory that does not
    // exist, and one that others may write to. The second case also checks that the start hint
    // repeats the non-default --connection.
    const Case cases[] = {
        {scratch.Path(),
         {"pub", "news"},
         {"mbus pub: cannot connect to the bus service under the connection name 'messagebus' "
          "(result 10): ",
          "in runtime directory " + scratch.Path() + "; " + hint}},
        {scratch.Path() + "/absent",
         {"sub", "--connection", "elsewhere", "--name", "me", "news"},
         {"mbus sub: cannot connect to the bus service under the connection name 'elsewhere'",
          "runtime directory " + scratch.Path() + "/absent does not exist",
          hint + " --connection elsewhere"}},
        {open, {"pub", "news"}, {"runtime directory " + open + " refused: others may write to it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        ::setenv("RUX_IPC_DIR", c.dir.c_str(), 1);
        const auto run = RunMbus(c.args);
        // A failure to reach the bus exits with 1, as against 2 for a usage error.
        EXPECT_EQ(run.exitStatus, 1);
        ASSERT_EQ(run.err.size(), 1u) << ::testing::PrintToString(run.err);
        for (const std::string& part : c.says) {
            EXPECT_NE(run.err.front().find(part), std::string::npos)
                << "missing: " << part << "\nin: " << run.err.front();
        }
    }
}

// A threshold the logger does not know is reported once, with the accepted
// values, and the default applies (the tool's own line still follows).
TEST(MbusLogLevelTest, AnUnknownLevelIsReportedOnceAndTheDefaultApplies) {
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
    testing_support::ScratchRuntimeDir scratch;
    // Both a word and a number outside 0 to 5 must be rejected.
    for (const char* level : {"verbose", "9"}) {
        SCOPED_TRACE(level);
        ::setenv("RUX_LOG_LEVEL", level, 1);
        const auto run = RunMbus({"pub", "news"});
        ::unsetenv("RUX_LOG_LEVEL");
        EXPECT_EQ(run.exitStatus, 1);
        // The logger's warning comes first, then the tool's own connection failure, and nothing
        // else.
        ASSERT_EQ(run.err.size(), 2u) << ::testing::PrintToString(run.err);
        EXPECT_NE(run.err[0].find(std::string("[warning] platform/src/shared/logger.cpp")),
                  std::string::npos)
            << run.err[0];
        EXPECT_NE(run.err[0].find(std::string("RUX_LOG_LEVEL '") + level +
                                  "' is not a level; the accepted values are 0 to 5 or trace, "
                                  "debug, info, warning, error, critical; using warning"),
                  std::string::npos)
            << run.err[0];
        // rfind with position 0 checks that the line starts with this prefix.
        EXPECT_EQ(run.err[1].rfind("mbus pub: cannot connect", 0), 0u) << run.err[1];
    }
}

class MbusHelpTest : public ::testing::TestWithParam<std::string> {
protected:
    testing_support::Watchdog watchdog{std::chrono::seconds(60)};
};

TEST_P(MbusHelpTest, PrintsUsageAndExitsWithZero) {
    std::vector<std::string> args;
    // An empty parameter means the top-level --help; any other value is the subcommand that gets
    // --help.
    if (!GetParam().empty()) args.push_back(GetParam());
    args.push_back("--help");
    const auto run = RunMbus(args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.err.empty()) << ::testing::PrintToString(run.err);
    const std::string usage = GetParam().empty() ? "Usage: mbus [OPTIONS] SUBCOMMAND"
                                                 : "Usage: mbus " + GetParam() + " [OPTIONS]";
    std::string text;
    // Stdout lines are joined back together, so the usage text is found wherever it falls.
    for (const auto& line : run.out) text += line + "\n";
    EXPECT_NE(text.find(usage), std::string::npos) << text;
}

// An empty parameter cannot be a test name, so it is shown as "mbus"; the tests are then named
// mbus, demo, pub and sub.
INSTANTIATE_TEST_SUITE_P(EveryCommand, MbusHelpTest, ::testing::Values("", "demo", "pub", "sub"),
                         [](const auto& instance) {
                             return instance.param.empty() ? std::string("mbus") : instance.param;
                         });

}  // namespace

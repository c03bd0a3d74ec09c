/*
 * Checks how the program starts and, above all, how it fails: a startup that cannot go on must end
 * with exit code 101 and a message on stderr. Failures are provoked through replaceable run
 * options in a child process, and once by starting the real binary with no display.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "lib/run.hpp"

namespace {

using namespace ambrel;

TEST(StartupDeathTest, FailingContextBuildExits101WithBothTexts) {
    RunOptions options;
    options.context_builder = [](framework::AssetTable) -> Result<framework::AppContext> {
        return fail("invalid semantic version \"x\"");
    };
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
    // program. The expected text is a pattern searched for in the child's stderr.
    EXPECT_EXIT(run(std::move(options)), testing::ExitedWithCode(101),
                "the application context cannot be built: invalid semantic version \"x\"\n"
                "error: the generated application context failed while it was being created");
}

TEST(StartupDeathTest, FailingThreadCreationExits101) {
    // A stack no system can reserve makes the real thread creation fail.
    RunOptions options;
    // 2 to the power 62 bytes. The message still says 8MiB, as that wording does not follow this
    // option.
    options.context_thread_stack = std::size_t{1} << 62;
    // The anchors at both ends mean that nothing else may be printed to stderr.
    EXPECT_EXIT(run(std::move(options)), testing::ExitedWithCode(101),
                "^unable to create thread with 8MiB stack: .+ \\(os error [0-9]+\\)\n$");
}

TEST(Startup, ThreadNameIsTheFixedText) {
    EXPECT_EQ(std::string(kContextThreadName).size(), 32u);
    // 8 * 1024 * 1024, the 8MiB named in the error message.
    EXPECT_EQ(kContextThreadStack, 8388608u);
}

TEST(Startup, ArgumentsSwitchOnAutomationOnly) {
    std::array<char*, 3> args{const_cast<char*>("ambrel-codex"), const_cast<char*>("--automation"), nullptr};
    EXPECT_TRUE(run_options_from_args(2, args.data()).automation);
    // With a count of 1 the switch is still in the array but lies past the count, so it must not
    // be read.
    EXPECT_FALSE(run_options_from_args(1, args.data()).automation);
}

TEST(Startup, RealBinaryWithoutDisplayExits101) {
    // Both display variables are removed to force the failure, and stderr is joined to stdout
    // because popen reads stdout only.
    const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY HOME=/nonexistent-ambrel-home ") +
                                "XDG_DATA_HOME=/nonexistent-ambrel-data '" + AMBREL_CODEX_BINARY + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    const int status = pclose(pipe);
    // The exit code has a meaning only if the process ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(output.find("error while running the Ambrel Codex application: cannot open a display"),
              std::string::npos)
        << output;
}

}  // namespace

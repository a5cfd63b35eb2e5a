/*
 * Tests how PkexecLauncher turns a finished pkexec run into a LaunchEnd, and how it passes the
 * tool and socket paths to pkexec. endFor is checked directly. The fixture writes an executable
 * shell script at the launcher's path; the script records its arguments in a file and exits with a
 * chosen status. Each launch runs a GLib main loop that the completion callback quits, so each
 * test waits for exactly one callback.
 */
#include <glib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "motion_support.h"
#include "platform/pkexec_launcher.h"

namespace tonavirk {
namespace {

using namespace tonavirk::testing;

// Status alone does not decide the outcome. 127 maps to Refused for an authorization or
// missing-agent message, but to Dismissed when the output says the user cancelled. Any other
// status, or a run that did not exit normally, counts as Ran.
TEST(PkexecLauncher, ExitStatusAndErrorOutputMapOntoHowTheLaunchEnded) {
    struct Case {
        bool exited;
        int status;
        const char* errorOutput;
        LaunchEnd end;
    } cases[] = {
        {true, 126, "Error executing command as another user: Request dismissed\n", LaunchEnd::Dismissed},
        {true, 127, "Error executing command as another user: Not authorized\n", LaunchEnd::Refused},
        {true, 127, "Error executing command as another user: No authentication agent found.\n", LaunchEnd::Refused},
        {true, 127, "Authentication was CANCELLED by the user\n", LaunchEnd::Dismissed},
        {true, 0, "", LaunchEnd::Ran},
        {true, 2, "usage: tonavirk-motion <socket>\n", LaunchEnd::Ran},
        {true, 3, "cancel", LaunchEnd::Ran},  // the tool's own statuses
        {true, 4, "", LaunchEnd::Ran},
        {false, 0, "", LaunchEnd::Ran},  // the tool was killed, or the launch called off
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PkexecLauncher::endFor(c.exited, c.status, c.errorOutput), c.end) << c.status << " " << c.errorOutput;
    }
}

// A stand-in pkexec: writes its arguments one per line and exits with a given status.
class FakePkexec : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        script_ = folder_.path() + "/pkexec";
        args_ = folder_.path() + "/args";
    }
    // Each call overwrites the script, so a loop can change the exit status between launches.
    // chmod makes the script executable.
    void write(int exitStatus) {
        std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_
                               << "'\nexit " << exitStatus << "\n";
        ::chmod(script_.c_str(), 0755);
    }
    // Runs the main loop until the launch has ended.
    std::optional<LaunchEnd> launch(const std::string& tool, const std::string& socket) {
        PkexecLauncher launcher(script_);
        std::optional<LaunchEnd> result;
        int calls = 0;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        // Quitting the loop here is what lets g_main_loop_run return, and counting calls catches a
        // doubled completion.
        auto error = launcher.launch(tool, socket, [&](LaunchEnd end) {
                                 result = end;
                                 ++calls;
                                 g_main_loop_quit(loop);
                             }).error;
        // gtest only evaluates the streamed message when the expectation fails, so *error is read
        // only when an error is present.
        EXPECT_FALSE(error) << *error;
        // After an error no callback is expected, so running the loop could block forever.
        if (!error) g_main_loop_run(loop);
        g_main_loop_unref(loop);
        EXPECT_EQ(calls, error ? 0 : 1);
        return result;
    }
    std::string args() {
        std::ifstream in(args_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    SocketFolder folder_;
    std::string script_, args_;
};

TEST_F(FakePkexec, PathsTravelAsTwoArgumentsUntouchedByAnyShell) {
    write(0);
    // Quotes, a command substitution and a newline: each stays inside its argument.
    std::string tool = "/opt/my apps/\"Tonavirk\"/$(touch pwned)/tonavirk-motion";
    std::string socket = "/run/user/1000/it's;rm -rf ~\n.sock";
    EXPECT_EQ(launch(tool, socket), LaunchEnd::Ran);
    // An exact match proves that only these two arguments reach the script, each intact. A shell
    // in between would split at the space, expand the substitution or cut at the quote, semicolon
    // or newline.
    EXPECT_EQ(args(), tool + "\n" + socket + "\n");
    EXPECT_FALSE(exists("pwned"));
}

// With no error output, 126 still maps to Dismissed and 127 to Refused.
TEST_F(FakePkexec, DismissedRefusedAndRan) {
    struct Case {
        int status;
        LaunchEnd end;
    } cases[] = {{126, LaunchEnd::Dismissed}, {127, LaunchEnd::Refused}, {0, LaunchEnd::Ran}, {4, LaunchEnd::Ran}};
    for (const auto& c : cases) {
        write(c.status);
        EXPECT_EQ(launch("/tool", "/socket"), c.end) << c.status;
    }
}

// A path that does not exist must fail at once with a message naming it, and the callback must
// never fire.
TEST_F(FakePkexec, MissingPkexecCannotBeStartedAndSaysWhy) {
    PkexecLauncher launcher(folder_.path() + "/no-pkexec-here");
    bool called = false;
    auto error = launcher.launch("/tool", "/socket", [&](LaunchEnd) { called = true; }).error;
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("no-pkexec-here"), std::string::npos) << *error;
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tonavirk

// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "linux/pkexec_launcher.h"
#include "support/motion_support.h"

namespace tonavirk {
namespace {

using namespace tonavirk::testing;

// Each row goes to the static endFor. In these rows, 126 gives Dismissed and 127 gives Refused,
// unless the error output speaks of a cancel: the "CANCELLED" row at 127 gives Dismissed. The
// other statuses, and a launch that did not exit normally, give Ran whatever the output says.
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
    // The streamed status and text name the failing row, since every row runs inside one test.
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
    // Each argument goes on its own line in args_, so args() can compare them exactly. The
    // temporary ofstream closes at the end of its statement, so the script is complete before
    // chmod makes it executable.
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
        // On success error_or("") gives an empty string. After a failed launch the callback never
        // fires, so running the loop would block for ever.
        auto error = launcher
                         .launch(tool, socket,
                                 [&](LaunchEnd end) {
                                     result = end;
                                     ++calls;
                                     g_main_loop_quit(loop);
                                 })
                         .error_or("");
        EXPECT_EQ(error, "");
        if (error.empty()) g_main_loop_run(loop);
        g_main_loop_unref(loop);
        // A successful launch must end with exactly one callback, and a failed one with none.
        EXPECT_EQ(calls, error.empty() ? 1 : 0);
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

// If any shell parsed these paths, the $(...) would create "pwned" in the working directory, and
// the quote, semicolon or newline would split the text into more lines in args.
TEST_F(FakePkexec, PathsTravelAsTwoArgumentsUntouchedByAnyShell) {
    write(0);
    // Quotes, a command substitution and a newline: each stays inside its argument.
    std::string tool = "/opt/my apps/\"Tonavirk\"/$(touch pwned)/tonavirk-motion";
    std::string socket = "/run/user/1000/it's;rm -rf ~\n.sock";
    EXPECT_EQ(launch(tool, socket), LaunchEnd::Ran);
    EXPECT_EQ(args(), tool + "\n" + socket + "\n");
    EXPECT_FALSE(exists("pwned"));
}

// These scripts write no error output, so status 127 stays Refused here.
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

// Points this process's stderr at a file for one scope.
class CapturedStderr {
public:
    // dup2 leaves fd 2 without the close-on-exec flag, so children inherit it. Anything a child
    // writes to an inherited stderr would therefore land in the file.
    explicit CapturedStderr(const std::string& file) : saved_(::dup(2)) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Restoring the saved descriptor sends later test output back to the real stderr.
    ~CapturedStderr() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

// A file that cannot be opened gives an empty string.
std::string contents(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the default main context until `condition` holds, within a long wait.
bool until(const std::function<bool()>& condition) {
    // The loop makes at most 3000 rounds of 10 ms, about 30 s. Each round first dispatches every
    // pending event without blocking, so callbacks such as a launch's end can run before the
    // condition is tested.
    for (int i = 0; i < 3000; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (condition()) return true;
        g_usleep(10000);
    }
    return condition();
}

// Signal 0 only checks that the process exists. A zombie still exists, so this holds only once the
// process has been reaped.
bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Our children still running the program named `name`, zombies included.
std::vector<pid_t> childrenNamed(const std::string& name) {
    // A stat line reads "pid (comm) state ppid ...". The name is taken between the first '(' and
    // the last ')', since it may itself hold spaces or ')'. Zombies, in state Z, are still listed.
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        // Entries that are not processes have no stat file, so getline fails and they are skipped.
        if (!std::getline(in, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // The +2 skips ") ". For "4321 (pkexec) S 999" this reads state S and parent 999.
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == name) {
            found.push_back(std::stoi(entry.path().filename()));
        }
    }
    return found;
}

// The bulk is 1 << 20 bytes of 'x'. If the launcher stopped reading its pipe, the child would
// block on a full pipe and never exit, and launch() would hang. A cancel in the wording gives
// Dismissed even at 127.
TEST_F(FakePkexec, ErrorOutputIsReadThroughAPipeKeptShortAndOnlyTellsACancel) {
    struct Case {
        const char* text;
        int bulk;  // bytes more after it, more than a pipe holds
        int status;
        LaunchEnd end;
    } cases[] = {
        {"Error executing command as another user: Request dismissed", 0, 126, LaunchEnd::Dismissed},
        {"polkit-agent: authentication cancelled", 0, 127, LaunchEnd::Dismissed},
        {"Error executing command as another user: No authentication agent found.", 0, 127, LaunchEnd::Refused},
        {"Error executing command as another user: Not authorized", 1 << 20, 127, LaunchEnd::Refused},
        {"the tool complaining at length", 1 << 20, 0, LaunchEnd::Ran},
    };
    // This file must stay empty, which shows the child's stderr went to the launcher and not to
    // the inherited fd 2.
    const std::string ours = folder_.path() + "/our-stderr";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' '" << c.text << "' >&2\nhead -c " << c.bulk
                               << " /dev/zero | tr '\\0' x >&2\nexit " << c.status << "\n";
        ::chmod(script_.c_str(), 0755);
        std::optional<LaunchEnd> end;
        {
            // The scope closes before the EXPECTs, so their messages reach the real stderr.
            CapturedStderr captured(ours);
            end = launch("/tool", "/socket");
        }
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(contents(ours), "");  // nothing of theirs on the app's own stderr
    }
}

// Cancelling must end a script still blocked reading the fifo. Once the script has exec'd the tool
// under the same pid, the tool must survive the cancel and finish on its own, touching toolDone.
// Both cases end as Ran.
TEST_F(FakePkexec, CancelEndsPkexecStillAskingButNeverTheToolItBecame) {
    const std::string fifo = folder_.path() + "/fifo";
    const std::string pidFile = folder_.path() + "/pid";
    const std::string tool = folder_.path() + "/tool";
    const std::string toolDone = folder_.path() + "/tool-done";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The tool waits for the test, then says it ended by itself.
    std::ofstream(tool) << "#!/bin/sh\nread x < \"$1\"\ntouch '" << toolDone << "'\n";
    ::chmod(tool.c_str(), 0755);
    struct Case {
        const char* afterAsking;  // what the stand-in pkexec does once it has started
        bool becomesTool;
    } cases[] = {
        {"read x < \"$2\"", false},  // still waiting for the password
        {"exec \"$1\" \"$2\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterAsking);
        ::unlink(pidFile.c_str());
        // Writing to .new and then renaming means exists(pidFile) never sees a half-written pid.
        std::ofstream(script_) << "#!/bin/sh\necho $$ > '" << pidFile << ".new'\nmv '" << pidFile << ".new' '"
                               << pidFile << "'\n"
                               << c.afterAsking << "\n";
        ::chmod(script_.c_str(), 0755);
        PkexecLauncher launcher(script_);
        std::optional<LaunchEnd> ended;
        // The returned Launch tests true on success; calling it cancels the launch.
        Launch launch = launcher.launch(tool, fifo, [&](LaunchEnd end) { ended = end; });
        ASSERT_TRUE(launch) << launch.error();
        ASSERT_TRUE(until([&] { return exists(pidFile); }));
        const pid_t pid = std::stoi(contents(pidFile));
        if (c.becomesTool) {
            // The test waits for the exec, so the cancel meets the tool and not the script.
            ASSERT_TRUE(until([&] { return PkexecLauncher::stillRunning(pid, "tool"); }));
        }

        (*launch)();
        if (c.becomesTool) {
            // Opening the fifo for writing blocks until the tool has it open for reading.
            std::ofstream(fifo) << "go\n";  // the tool ends by itself
            ASSERT_TRUE(until([&] { return ended.has_value(); }));
            EXPECT_TRUE(exists(toolDone));
        } else {
            ASSERT_TRUE(until([&] { return ended.has_value(); }));
            // A killed child that was never reaped would still answer kill(pid, 0), so this also
            // shows it was reaped.
            EXPECT_TRUE(gone(pid));
        }
        EXPECT_EQ(ended, LaunchEnd::Ran);
        (*launch)();  // once it has ended: nothing
    }
}

// Nothing writes to the fifo, so every script blocks for ever. Thirty quick start/stop pairs must
// each end their script. The script file is named pkexec, which is the name /proc shows for it,
// and unreaped zombies count as left behind.
TEST_F(FakePkexec, QuickMotionOnAndOffLeavesNoPasswordDialogBehind) {
    const std::string fifo = folder_.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(script_) << "#!/bin/sh\nread x < '" << fifo << "'\n";  // asks for ever
    ::chmod(script_.c_str(), 0755);
    auto client = MotionClient::create(script_, std::make_shared<PkexecLauncher>(script_), folder_.socket());
    auto ignore = [](const std::string&, const std::optional<std::string>&) {};
    for (int i = 0; i < 30; ++i) {
        client->start([](const std::string&, double) {}, ignore);
        client->stop();
    }
    bool none = until([] { return childrenNamed("pkexec").empty(); });
    // The leftovers would otherwise block on the fifo for ever.
    if (!none) {  // let them go, so that a failure leaves nothing behind either
        for (pid_t pid : childrenNamed("pkexec")) ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(none);
}

// The launch fails at once, and its error names the missing path.
TEST_F(FakePkexec, MissingPkexecCannotBeStartedAndSaysWhy) {
    PkexecLauncher launcher(folder_.path() + "/no-pkexec-here");
    bool called = false;
    const auto launch = launcher.launch("/tool", "/socket", [&](LaunchEnd) { called = true; });
    ASSERT_FALSE(launch);
    EXPECT_NE(launch.error().find("no-pkexec-here"), std::string::npos) << launch.error();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tonavirk

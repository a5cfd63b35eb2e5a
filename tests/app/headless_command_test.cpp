// SPDX-License-Identifier: GPL-3.0-or-later
// `tonavirk --osc HOST:PORT --no-window` run as a program on this machine's /proc
// channels, sending to UDP sockets of the test on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/udp_receiver.h"

namespace tonavirk {
namespace {

using testing::UdpReceiver;

// The app with `args`, its standard error going to a file.
class App {
public:
    // In the child, standard error goes to a fresh file made by mkstemp, and standard input and
    // output go to /dev/null. The program at TONAVIRK_APP is then run with its own path as
    // argv[0]. The parent closes its copy of the descriptor, and the child's copy keeps the file
    // open.
    explicit App(const std::vector<std::string>& args) {
        char name[] = "/tmp/tonavirk-headless-XXXXXX";
        const int fd = mkstemp(name);
        errors_ = name;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fd, STDERR_FILENO);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*>(TONAVIRK_APP)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(TONAVIRK_APP, argv.data());
            // Exit code 127 marks a failed execv. _exit keeps the forked child from running the
            // test process's exit handlers or flushing its copied stdio buffers.
            _exit(127);
        }
        close(fd);
    }
    ~App() {
        // The child is killed and reaped only if its status was never collected, so a test that
        // fails before wait() leaves no process running. The error file is removed either way.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(errors_.c_str());
    }

    void signal(int number) { kill(pid_, number); }

    // The exit status, or -1 when it is still running after a generous wait (then killed).
    int wait() {
        // Polls up to 600 times at 100 ms, about a minute. A death by signal maps to 128 plus the
        // signal number: SIGKILL (9) gives 137.
        for (int i = 0; i < 600 && status_ < 0; ++i) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return status_;
    }

    std::string errors() const {
        std::ifstream in(errors_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t pid_ = -1;
    // -1 means no status has been collected yet. It also tells the destructor whether the child
    // still needs killing.
    int status_ = -1;
    std::string errors_;
};

// Messages received per address until each of `wanted` has come `count` times.
std::map<std::string, int> receiveUntil(UdpReceiver& receiver, const std::vector<std::string>& wanted, int count) {
    std::map<std::string, int> seen;
    // Done only when every wanted address has reached count. An empty list is done at once.
    const auto done = [&] {
        for (const auto& w : wanted) {
            if (seen[w] < count) return false;
        }
        return true;
    };
    while (!done()) {
        // Each wait is bounded by 15000 ms. On a timeout the failure is recorded and the partial
        // counts are returned instead of hanging.
        auto m = receiver.receive(15000);
        if (!m) {
            ADD_FAILURE() << "no message for 15 s";
            break;
        }
        // Every message, wanted or not, must carry exactly one float. CPU and memory must also lie
        // in [0, 1].
        EXPECT_EQ(m->types, "f") << m->address;
        if (m->address == "/tonavirk/mac/cpu" || m->address == "/tonavirk/mac/memory") {
            EXPECT_GE(m->values.at(0), 0.0) << m->address;
            EXPECT_LE(m->values.at(0), 1.0) << m->address;
        }
        ++seen[m->address];
    }
    return seen;
}

// The catalogue's ids, as `tonavirk --catalogue` prints them.
std::vector<std::string> catalogueIds() {
    std::vector<std::string> ids;
    // The single quotes keep a path containing spaces as one word for the shell.
    FILE* pipe = ::popen((std::string("'") + TONAVIRK_APP + "' --catalogue").c_str(), "r");
    if (!pipe) return ids;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ::pclose(pipe);
    // The ids are taken out of the JSON text with a regex rather than a parser. Capture group 1 is
    // the id.
    static const std::regex id("\"id\": \"([^\"]+)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) ids.push_back((*it)[1]);
    return ids;
}

// Each catalogue channel is named once: in the list of those sent, or on a line of its own
// with the reason it is absent, as `--sensors` gives it.
TEST(HeadlessCommandTest, NamesTheChannelsItSendsAndWhyTheOthersAreAbsent) {
    UdpReceiver receiver;
    App app({"--osc", receiver.target(), "--no-window"});
    // One CPU message shows that streaming has started, so the list of channels sent has already
    // been written when the signal arrives.
    receiveUntil(receiver, {"/tonavirk/mac/cpu"}, 1);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    const auto errors = app.errors();
    const auto start = errors.find("until interrupted: ");
    ASSERT_NE(start, std::string::npos) << errors;
    // The rest of the line after "until interrupted: " gets a comma appended, so that every id,
    // including the last one, can be matched as " id,".
    const std::string sent = errors.substr(start, errors.find('\n', start) - start) + ",";
    const auto ids = catalogueIds();
    ASSERT_FALSE(ids.empty());
    for (const auto& id : ids) {
        const bool isSent = sent.find(" " + id + ",") != std::string::npos;
        const bool isAbsent = errors.find("not sent, " + id + ": ") != std::string::npos;
        // Comparing the two booleans with NE requires exactly one of them: sent, or reported
        // absent.
        EXPECT_NE(isSent, isAbsent) << id << "\n" << errors;
    }
    EXPECT_NE(sent.find(" mac.cpu,"), std::string::npos) << sent;
}

// The middle target is a port that was bound and then closed, so packets sent to it draw a
// refusal. The app must report that refusal, keep streaming to both other targets, exit 0 on
// either signal, and log no CRITICAL or WARNING line. Each signal gets fresh receivers and a fresh
// app.
TEST(HeadlessCommandTest, StreamsToEveryTargetPastARefusingOneUntilASignal) {
    for (int number : {SIGTERM, SIGINT}) {
        UdpReceiver v4;
        UdpReceiver v6(AF_INET6);
        UdpReceiver gone;
        // The target is read before close, so it names a real port that nothing listens on
        // anymore.
        const std::string refusing = gone.target();
        gone.close();
        App app({"--osc", v4.target(), "--osc=" + refusing, "--osc", v6.target(), "--no-window"});
        // CPU load comes twice a second: each one after the first drew a refusal from the closed port.
        for (auto* receiver : {&v4, &v6}) {
            receiveUntil(*receiver, {"/tonavirk/mac/cpu", "/tonavirk/mac/memory"}, 3);
        }
        app.signal(number);
        EXPECT_EQ(app.wait(), 0) << strsignal(number) << "\n" << app.errors();
        const auto errors = app.errors();
        EXPECT_NE(errors.find("OSC target " + refusing + " refuses"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("WARNING"), std::string::npos) << errors;
    }
}

// Option and port errors exit with 2, while an unfindable host exits with 1. In the mixed cases a
// valid listening target comes first, and the final 500 ms receive shows that nothing reached even
// that target.
TEST(HeadlessCommandTest, BadTargetsAndOptionsSendNothing) {
    UdpReceiver listening;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {{"--no-window"}, 2, "--no-window needs at least one --osc HOST:PORT"},
        {{"--osc", listening.target(), "--osc", "127.0.0.1:0", "--no-window"}, 2, "port out of range in '127.0.0.1:0'"},
        {{"--osc", "127.0.0.1:65536", "--no-window"}, 2, "port out of range"},
        {{"--osc", "127.0.0.1:abc", "--no-window"}, 2, "port is not a number"},
        {{"--osc", listening.target(), "--osc", "no-such-host.invalid:9000", "--no-window"},
         1,
         "cannot find the OSC host 'no-such-host.invalid'"},
    };
    for (const auto& c : cases) {
        App app(c.args);
        EXPECT_EQ(app.wait(), c.status) << c.error;
        EXPECT_NE(app.errors().find(c.error), std::string::npos) << app.errors();
    }
    EXPECT_FALSE(listening.receive(500)) << "nothing sent";
}

}  // namespace
}  // namespace tonavirk

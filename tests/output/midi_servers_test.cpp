// SPDX-License-Identifier: GPL-3.0-or-later
// Where MIDI servers' sockets are and which of them may be connected to.
#include "output/midi_servers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support/temp_dir.h"

namespace tonavirk {
namespace {

using State = ServerSocket::State;

// Tests checkServerSocket on paths made in a temporary folder, plus the Jack and PipeWire socket
// path builders and withDeadline on fixed inputs. listenAt makes a real Unix socket file by
// binding a new socket to the path and closing it at once. The address is zeroed first, so a path
// longer than sun_path allows is cut short but stays terminated. listenAt returns only whether
// bind worked; a failed socket call makes bind fail too.
bool listenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);  // the file stays, which is all the check looks at
    return bound;
}

TEST(MidiServersTest, OnlyASocketOfTheUsersOwnIsAServer) {
    testing::TempFolder folder;
    const std::string dir = folder.path().string();
    const uid_t uid = ::getuid();
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        State state;
        const char* why;
    } cases[] = {
        {"nothing", [](const std::string&) {}, State::absent, ""},
        {"the user's socket", [](const std::string& p) { ASSERT_TRUE(listenAt(p)); }, State::ours, ""},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, State::foreign, "not a socket"},
        {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, State::foreign, "not a socket"},
        {"a link to the user's socket",
         [&](const std::string& p) {
             // The link points at a real socket the user owns, so the foreign verdict must come
             // from the path being a link, not from what it leads to.
             ASSERT_TRUE(listenAt(dir + "/real"));
             ASSERT_EQ(::symlink((dir + "/real").c_str(), p.c_str()), 0);
         },
         State::foreign, "a link"},
        {"another user's socket",
         [](const std::string& p) {
             ASSERT_TRUE(listenAt(p));
             ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
         },
         State::foreign, "owned by uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The other-owner case needs lchown to a different uid, which only root may do, so other
        // users skip it.
        if (std::string(c.what) == "another user's socket" && ::geteuid() != 0) continue;  // chown needs root
        std::error_code ignored;
        // Each case starts with neither the server path nor the link target present, so one case's
        // file cannot affect the next. The error_code keeps a missing path from throwing.
        std::filesystem::remove_all(folder.path() / "server", ignored);
        std::filesystem::remove(folder.path() / "real", ignored);
        const std::string path = dir + "/server";
        c.make(path);
        const auto found = checkServerSocket(path, uid);
        EXPECT_EQ(found.state, c.state);
        // An empty why is found in any string, so for the absent and ours cases only the state is
        // checked.
        EXPECT_NE(found.why.find(c.why), std::string::npos) << found.why;
    }
}

TEST(MidiServersTest, WhereTheServersListen) {
    EXPECT_EQ(jackServerName(nullptr), "default");
    // A null name and an empty name both mean the default server.
    EXPECT_EQ(jackServerName(""), "default");
    EXPECT_EQ(jackServerName("studio"), "studio");
    EXPECT_EQ(jackSocketPath("default", 1000), "/dev/shm/jack_default_1000_0");
    // Worked: "/" and "\\" each become "_" while dots stay, giving ".._a_b_c". Then "_0_0" appends
    // uid 0 and the trailing zero.
    EXPECT_EQ(jackSocketPath("../a/b\\c", 0), "/dev/shm/jack_.._a_b_c_0_0");  // libjack's own rewriting
    // The first argument is a socket name, the second a folder for it and the third a fallback
    // folder. No name gives pipewire-0 in the fallback folder, and a relative name goes under the
    // second folder. An absolute name stands alone, and with all three null there is no path.
    EXPECT_EQ(pipewireSocketPath(nullptr, nullptr, "/run/user/1000"), "/run/user/1000/pipewire-0");
    EXPECT_EQ(pipewireSocketPath("pw-studio", "/run/pw", "/run/user/1000"), "/run/pw/pw-studio");
    EXPECT_EQ(pipewireSocketPath("/tmp/pw.sock", nullptr, nullptr), "/tmp/pw.sock");
    EXPECT_EQ(pipewireSocketPath(nullptr, nullptr, nullptr), std::nullopt);
}

TEST(MidiServersTest, WorkThatOutlastsItsDeadlineCountsAsNoAnswer) {
    EXPECT_EQ(withDeadline<int>([] { return 7; }, std::chrono::seconds(10)), 7);
    // The test keeps the promise so it can be fulfilled after withDeadline returns. Without
    // set_value the worker thread would stay blocked for good.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // The worker blocks on the shared future, so the 50 ms pass and withDeadline reports no answer
    // while the worker still runs.
    EXPECT_EQ(withDeadline<int>(
                  [released] {
                      released.wait();
                      return 1;
                  },
                  std::chrono::milliseconds(50)),
              std::nullopt);
    release->set_value();  // the late worker ends on its own
}

}  // namespace
}  // namespace tonavirk

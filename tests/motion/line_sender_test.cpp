// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "motion-tool/line_sender.h"

namespace tonavirk::motiontool {
namespace {

using Result = LineSender::Result;

// A connected pair: the tool's end (non-blocking, small send buffer) and the app's.
struct Pair {
    int tool = -1, app = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return;
        tool = fds[0];
        app = fds[1];
        int size = 4096;  // the kernel's floor
        ::setsockopt(tool, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~Pair() {
        if (tool >= 0) ::close(tool);
        if (app >= 0) ::close(app);
    }
    std::string drain() const {
        std::string all;
        char buffer[8192];
        ssize_t n;
        while ((n = ::recv(app, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
};

TEST(LineSender, FullSocketDropsWholeLinesAndTheStreamGoesOnOnceRead) {
    Pair pair;
    ASSERT_GE(pair.tool, 0);
    LineSender sender(pair.tool);
    const std::string line = "a 0.0000 0.0000 1.0000\n";
    std::size_t sent = 0, dropped = 0;
    // Never blocks: the returns are counted, not timed.
    for (int i = 0; i < 2000; ++i) {
        Result r = sender.send(line);
        ASSERT_NE(r, Result::Gone);
        (r == Result::Sent ? sent : dropped)++;
    }
    EXPECT_GT(sent, 0u);
    EXPECT_GT(dropped, 0u);
    // What arrived is whole lines, exactly those sent.
    std::string got = pair.drain();
    EXPECT_EQ(got.size(), sent * line.size());
    EXPECT_EQ(got.find_first_not_of("a 0.1\n"), std::string::npos);
    // Read again, the socket takes the next line at once.
    EXPECT_EQ(sender.send("k 0 0 0\n"), Result::Sent);
    EXPECT_EQ(pair.drain(), "k 0 0 0\n");
}

TEST(LineSender, LineCutShortIsFinishedBeforeTheNextOne) {
    Pair pair;
    ASSERT_GE(pair.tool, 0);
    LineSender sender(pair.tool);
    // Longer than the send buffer: only its start fits.
    std::string big(200000, 'x');
    big += '\n';
    EXPECT_EQ(sender.send(big), Result::Sent);
    std::string got = pair.drain();
    ASSERT_LT(got.size(), big.size());
    // Until the rest is out, later lines are dropped rather than spliced into it.
    int rounds = 0;
    while (got.size() < big.size() && rounds++ < 1000) {
        Result r = sender.send("k 0 0 0\n");
        ASSERT_NE(r, Result::Gone);
        got += pair.drain();
        if (r == Result::Sent) break;
    }
    got += pair.drain();
    ASSERT_GE(got.size(), big.size());
    EXPECT_EQ(got.substr(0, big.size()), big);
    std::string rest = got.substr(big.size());
    EXPECT_TRUE(rest.empty() || rest == "k 0 0 0\n") << rest;
    EXPECT_EQ(sender.send("k 0 0 0\n"), Result::Sent);
    EXPECT_EQ(pair.drain(), "k 0 0 0\n");
}

TEST(LineSender, ReaderGoneIsReported) {
    Pair pair;
    ASSERT_GE(pair.tool, 0);
    LineSender sender(pair.tool);
    ::close(pair.app);
    pair.app = -1;
    EXPECT_EQ(sender.send("k 0 0 0\n"), Result::Gone);
}

}  // namespace
}  // namespace tonavirk::motiontool

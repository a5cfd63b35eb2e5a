// SPDX-License-Identifier: GPL-3.0-or-later
// Tests that touch the real preferred port; ctest runs them one at a time.
#include <gtest/gtest.h>

#include "server/web_server.h"
#include "server_support.h"

namespace tonavirk {
namespace {

// A listener on 127.0.0.1:port, or -1. SO_REUSEADDR so that connections of
// earlier runs lingering in TIME_WAIT do not count as holding the port; a
// listening socket still keeps the server's own bind out.
int holdPort(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Other programs (the app itself, when its tests run) may hold the port for a while.
int holdPortWithin(std::uint16_t port, std::chrono::seconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int fd = holdPort(port);
        if (fd >= 0 || std::chrono::steady_clock::now() >= until) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class PreferredPortTest : public ::testing::Test {
protected:
    void SetUp() override { fixture.add("index.html", "home"); }

    std::shared_ptr<WebServer> startDefault() {
        auto server = WebServer::create(queue);
        server->start(fixture.web(), [this](std::uint16_t p) { ports.push_back(p); });
        return server;
    }

    testing::FixtureFolder fixture;
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    std::vector<std::uint16_t> ports;
};

TEST_F(PreferredPortTest, FreePreferredPortIsUsedItself) {
    const int probe = holdPortWithin(WebServer::preferredPort, std::chrono::seconds(5));
    if (probe < 0) GTEST_SKIP() << "port 47123 is held by another program on this machine";
    ::close(probe);

    auto server = startDefault();
    ASSERT_TRUE(testing::waitForReady(*queue, ports, 1));
    if (ports[0] != WebServer::preferredPort && holdPort(WebServer::preferredPort) < 0) {
        GTEST_SKIP() << "another program took port 47123 while the test ran";
    }
    EXPECT_EQ(ports[0], WebServer::preferredPort);
    EXPECT_EQ(testing::parse(testing::fetch(ports[0], testing::withHost("GET / HTTP/1.1\r\n\r\n", ports[0]))).body,
              "home");
    queue->runPosted();
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(PreferredPortTest, HeldPreferredPortFallsBackToASystemPortOnce) {
    // Held by this test itself: another holder could let go at any moment.
    const int holder = holdPortWithin(WebServer::preferredPort, std::chrono::seconds(5));
    if (holder < 0) GTEST_SKIP() << "port 47123 is held by another program, so the test cannot hold it";

    auto server = startDefault();
    ASSERT_TRUE(testing::waitForReady(*queue, ports, 1));
    EXPECT_NE(ports[0], 0);
    EXPECT_NE(ports[0], WebServer::preferredPort);
    // A served request proves the server has long passed its listener setup.
    EXPECT_EQ(testing::parse(testing::fetch(ports[0], testing::withHost("GET / HTTP/1.1\r\n\r\n", ports[0]))).body,
              "home");
    queue->runPosted();
    EXPECT_EQ(ports.size(), 1u);
    ::close(holder);
}

}  // namespace
}  // namespace tonavirk

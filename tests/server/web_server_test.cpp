// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/web_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "server_support.h"

namespace tonavirk {
namespace {

using testing::Client;
using testing::fetch;
using testing::parse;

const std::string indexPage = "<!doctype html><title>home</title>";

// A served fixture folder and a server on a system-chosen port.
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture.add("index.html", indexPage);
        fixture.add("css/index.html", "css home");
        fixture.add("app.js", "console.log(1);");
        fixture.add("a b.png", "PNG with space");
        fixture.add("a+b.txt", "plus");
        fixture.add("img/x.png", "x");
        fixture.add("empty.txt", "");
        fixture.add("data.bin", std::string("\0\1\2", 3));
        fixture.add("Logo.SVG", "<svg/>");
    }

    void TearDown() override { server.reset(); }

    void startServer(WebServer::Options options = defaultOptions()) {
        server = WebServer::create(queue, std::move(options));
        server->start(fixture.web(), [this](std::uint16_t p) { ports.push_back(p); });
        ASSERT_TRUE(testing::waitForReady(*queue, ports, 1));
        port = ports.front();
    }

    static WebServer::Options defaultOptions() {
        WebServer::Options options;
        options.preferredPort = 0;
        return options;
    }

    // Sent with this server's Host, as the view sends it.
    std::string get(const std::string& request) { return fetch(port, testing::withHost(request, port)); }

    testing::FixtureFolder fixture;
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    std::shared_ptr<WebServer> server;
    std::vector<std::uint16_t> ports;
    std::uint16_t port = 0;
};

TEST_F(WebServerTest, AnswersEachRequestLineAsSpecified) {
    startServer();
    struct Case {
        std::string request;
        std::string status;  // empty: closed without a response
        std::string type;
        std::string body;
    };
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string missing = "HTTP/1.1 404 Not Found";
    const std::string html = "text/html; charset=utf-8";
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", ok, html, indexPage},
        {"GET /css/ HTTP/1.1\r\n\r\n", ok, html, "css home"},
        {"GET /app.js?v=3#top HTTP/1.1\r\n\r\n", ok, "text/javascript; charset=utf-8", "console.log(1);"},
        {"GET /a%20b.png HTTP/1.1\r\n\r\n", ok, "image/png", "PNG with space"},
        {"GET /a+b.txt HTTP/1.1\r\n\r\n", ok, "application/octet-stream", "plus"},
        {"GET /../outside.txt HTTP/1.1\r\n\r\n", missing, "text/plain", "Not found"},
        {"GET /%2e%2e/outside.txt HTTP/1.1\r\n\r\n", missing, "text/plain", "Not found"},
        {"GET /img HTTP/1.1\r\n\r\n", missing, "text/plain", "Not found"},
        {"POST /index.html HTTP/1.1\r\nContent-Length: 7\r\n\r\nx=1&y=2", ok, html, indexPage},
        {"HEAD /index.html HTTP/1.1\r\n\r\n", ok, html, indexPage},
        {"GET", ok, html, indexPage},
        {"GET  /index.html HTTP/1.1\r\n\r\n", missing, "text/plain", "Not found"},
        {"GET /empty.txt HTTP/1.1\r\n\r\n", ok, "application/octet-stream", ""},
        {"GET /data.bin HTTP/1.1\r\n\r\n", ok, "application/octet-stream", std::string("\0\1\2", 3)},
        {"GET /Logo.SVG HTTP/1.1\r\n\r\n", ok, "image/svg+xml", "<svg/>"},
        {"GET /\xC3\x28 HTTP/1.1\r\n\r\n", "", "", ""},
        {"\xFF\xFE", "", "", ""},
    };
    for (const auto& c : cases) {
        const auto response = parse(get(c.request));
        if (c.status.empty()) {
            EXPECT_TRUE(response.empty) << c.request;
            continue;
        }
        EXPECT_EQ(response.statusLine, c.status) << c.request;
        EXPECT_EQ(response.contentType, c.type) << c.request;
        EXPECT_EQ(response.contentLength, std::to_string(c.body.size())) << c.request;
        EXPECT_EQ(response.body, c.body) << c.request;
    }
}

TEST_F(WebServerTest, SendsTheHeaderBlockByteForByte) {
    startServer();
    EXPECT_EQ(get("GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 34\r\n"
              "Cache-Control: no-cache\r\n"
              "Connection: close\r\n"
              "\r\n" +
                  indexPage);
    EXPECT_EQ(get("GET /nothing-here HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Length: 9\r\n"
              "Cache-Control: no-cache\r\n"
              "Connection: close\r\n"
              "\r\n"
              "Not found");
}

TEST_F(WebServerTest, MimeTypeFollowsTheLowercasedExtension) {
    const std::pair<const char*, const char*> files[] = {
        {"page.HTML", "text/html; charset=utf-8"},
        {"x.Js", "text/javascript; charset=utf-8"},
        {"y.MJS", "text/javascript; charset=utf-8"},
        {"s.CSS", "text/css; charset=utf-8"},
        {"d.JSON", "application/json"},
        {"m.WebManifest", "application/manifest+json"},
        {"p.PNG", "image/png"},
        {"f.ICO", "image/x-icon"},
        {"w.WOFF2", "font/woff2"},
        {"a.WAV", "audio/wav"},
        {"t.htm", "application/octet-stream"},
        {"j.jpg", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"v.woff", "application/octet-stream"},
    };
    for (const auto& [name, type] : files) fixture.add(name, name);
    startServer();
    for (const auto& [name, type] : files) {
        const auto response = parse(get(std::string("GET /") + name + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(response.contentType, type) << name;
        EXPECT_EQ(response.body, name);
    }
}

// The first packet alone holds no Host: the request is misdirected, never served.
TEST_F(WebServerTest, RequestLineSplitAcrossPacketsIsJudgedOnTheFirstAlone) {
    startServer();
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send("GET /ind");
    // The answer comes before the rest is sent, so the server saw the first part only.
    const auto response = parse(client.readAll());
    client.send("ex.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(response.statusLine, "HTTP/1.1 421 Misdirected Request");
}

// A page of another site that reaches the port under its own name (DNS rebinding) sends
// its own name as Host: it gets a refusal and nothing of the page, however it asks.
TEST_F(WebServerTest, RequestsNotNamingThisServerAreMisdirected) {
    startServer();
    const std::string misdirected =
        "HTTP/1.1 421 Misdirected Request\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Length: 19\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: close\r\n"
        "\r\n"
        "Misdirected request";
    const std::string p = std::to_string(port);
    for (const std::string& request : std::vector<std::string>{
             "GET / HTTP/1.1\r\nHost: rebound.example:" + p + "\r\n\r\n",
             "GET /index.html HTTP/1.1\r\n\r\n",
             "GET",
             "GET /app.js HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port + 1) + "\r\n\r\n",
             // The Host pushed out of the one read the server makes.
             "GET /index.html?" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
         }) {
        EXPECT_EQ(fetch(port, request), misdirected) << request.substr(0, 60);
    }
    // Its own names, as the view and a person's browser send them, are served.
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p}) {
        EXPECT_EQ(parse(fetch(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n")).body, indexPage) << host;
    }
}

TEST_F(WebServerTest, SymbolicLinksAreFollowedOnlyInsideTheFolder) {
    const auto& web = fixture.web();
    std::filesystem::create_symlink("../outside.txt", web / "relative.txt");
    std::filesystem::create_symlink(fixture.base() / "outside.txt", web / "absolute.txt");
    std::filesystem::create_directory_symlink("..", web / "up");
    std::filesystem::create_symlink("index.html", web / "alias.html");
    std::filesystem::create_directory_symlink("css", web / "styles");
    startServer();

    for (const char* target : {"/relative.txt", "/absolute.txt", "/up/outside.txt"}) {
        const auto response = parse(get(std::string("GET ") + target + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(response.statusLine, "HTTP/1.1 404 Not Found") << target;
        EXPECT_EQ(response.body, "Not found") << target;
    }
    EXPECT_EQ(parse(get("GET /alias.html HTTP/1.1\r\n\r\n")).body, indexPage);
    EXPECT_EQ(parse(get("GET /styles/ HTTP/1.1\r\n\r\n")).body, "css home");
    // Out through a link and back in again still ends inside the folder.
    EXPECT_EQ(parse(get("GET /up/web/index.html HTTP/1.1\r\n\r\n")).body, indexPage);
}

TEST_F(WebServerTest, ServedFolderThatIsItselfALinkStillServes) {
    std::filesystem::create_directory_symlink(fixture.web(), fixture.base() / "linked");
    server = WebServer::create(queue, defaultOptions());
    server->start(fixture.base() / "linked" / "." / "css" / "..", [this](std::uint16_t p) { ports.push_back(p); });
    ASSERT_TRUE(testing::waitForReady(*queue, ports, 1));
    EXPECT_EQ(parse(fetch(ports[0], testing::withHost("GET / HTTP/1.1\r\n\r\n", ports[0]))).body, indexPage);
}

TEST_F(WebServerTest, ServesAFolderThatIsMissingAtStartOnceItAppears) {
    const auto later = fixture.base() / "later";
    server = WebServer::create(queue, defaultOptions());
    server->start(later, [this](std::uint16_t p) { ports.push_back(p); });
    ASSERT_TRUE(testing::waitForReady(*queue, ports, 1));
    port = ports.front();

    auto missing = parse(get("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing.body, "Not found");

    testing::writeFile(later / "index.html", indexPage);
    EXPECT_EQ(parse(get("GET / HTTP/1.1\r\n\r\n")).body, indexPage);

    std::filesystem::remove_all(later);
    EXPECT_EQ(parse(get("GET / HTTP/1.1\r\n\r\n")).statusLine, "HTTP/1.1 404 Not Found");
}

TEST_F(WebServerTest, IdleOrSlowClientsDoNotDelayOthers) {
    // Larger than what the socket buffers of both ends hold while nobody reads.
    std::string big(24 << 20, 'b');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    fixture.add("big.bin", big);
    startServer();

    Client idle(port);
    ASSERT_TRUE(idle.connected());
    Client slow(port);
    ASSERT_TRUE(slow.connected());
    slow.send(testing::withHost("GET /big.bin HTTP/1.1\r\n\r\n", port));

    // Neither the silent client nor the unread response holds this one up.
    EXPECT_EQ(parse(get("GET / HTTP/1.1\r\n\r\n")).body, indexPage);

    // The slow reader still gets its whole file.
    const auto response = parse(slow.readAll());
    EXPECT_EQ(response.contentLength, std::to_string(big.size()));
    EXPECT_EQ(response.body.size(), big.size());
    EXPECT_TRUE(response.body == big);
}

TEST_F(WebServerTest, IdleConnectionsAreClosedAfterTheBound) {
    auto options = defaultOptions();
    options.idleTimeout = std::chrono::milliseconds(50);
    startServer(options);
    Client idle(port);
    ASSERT_TRUE(idle.connected());
    bool reset = true;
    EXPECT_EQ(idle.readAll(&reset), "");
    EXPECT_FALSE(reset);
}

TEST_F(WebServerTest, AResponseGoingOutOutlivesTheIdleBound) {
    // Larger than what the socket buffers of both ends hold while nobody reads.
    std::string big(24 << 20, 'b');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    fixture.add("big.bin", big);
    auto options = defaultOptions();
    options.idleTimeout = std::chrono::milliseconds(50);
    startServer(options);

    Client paused(port);
    ASSERT_TRUE(paused.connected());
    paused.send(testing::withHost("GET /big.bin HTTP/1.1\r\n\r\n", port));
    // Reads a little, then stops reading for many idle bounds, as a media element
    // that has buffered enough does.
    std::string received(65536, '\0');
    ssize_t n = ::recv(paused.fd(), received.data(), received.size(), MSG_WAITALL);
    ASSERT_GT(n, 0);
    received.resize(static_cast<std::size_t>(n));

    // A silent peer that connected after it is still closed on time: the stalled
    // response ahead of it in activity order does not shield it.
    Client idle(port);
    ASSERT_TRUE(idle.connected());
    bool idleReset = true;
    EXPECT_EQ(idle.readAll(&idleReset), "");
    EXPECT_FALSE(idleReset);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    bool reset = true;
    received += paused.readAll(&reset);
    EXPECT_FALSE(reset);
    const auto response = parse(received);
    EXPECT_EQ(response.contentLength, std::to_string(big.size()));
    EXPECT_EQ(response.body.size(), big.size());
    EXPECT_TRUE(response.body == big);
}

// Large bodies: a file with a byte pattern that tells each offset apart, written in
// pieces and checked as it arrives, so neither side of the test holds a copy.
char patternAt(std::size_t offset) {
    std::uint32_t x = static_cast<std::uint32_t>(offset) * 2654435761u;
    x ^= x >> 15;
    return static_cast<char>(x & 0xFF);
}

void writePattern(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t at = 0; at < size; at += piece.size()) {
        const std::size_t n = std::min(piece.size(), size - at);
        for (std::size_t i = 0; i < n; ++i) piece[i] = patternAt(at + i);
        out.write(piece.data(), static_cast<std::streamsize>(n));
    }
}

struct Streamed {
    std::string head;
    std::size_t bodyBytes = 0;
    std::size_t firstWrong = std::string::npos;  // body offset of the first byte off the pattern
    bool reset = false;
};

// Reads a response to the end, comparing the body with the pattern as it comes.
Streamed readPatterned(Client& client, std::string already = {}) {
    Streamed got;
    std::string pending = std::move(already);
    bool inBody = false;
    std::vector<char> chunk(1 << 16);
    auto take = [&](const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++got.bodyBytes) {
            if (got.firstWrong == std::string::npos && data[i] != patternAt(got.bodyBytes))
                got.firstWrong = got.bodyBytes;
        }
    };
    for (;;) {
        if (!inBody) {
            const auto end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                got.head = pending.substr(0, end + 4);
                take(pending.data() + end + 4, pending.size() - end - 4);
                inBody = true;
            }
        }
        const ssize_t n = ::recv(client.fd(), chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            got.reset = n < 0;
            return got;
        }
        if (inBody)
            take(chunk.data(), static_cast<std::size_t>(n));
        else
            pending.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// The process's peak resident memory in KiB, reset first when `reset`.
long peakResidentKiB(bool reset) {
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(WebServerTest, ALargeFileGoesOutWholeToManyClientsInBoundedMemory) {
    constexpr std::size_t size = 40u << 20;
    constexpr int clients = 16;
    writePattern(fixture.web() / "large.bin", size);
    startServer();
    const std::string head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(size) +
        "\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";

    const long before = peakResidentKiB(true);
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < clients; ++i) {
        open.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(open.back()->connected());
        open.back()->send(testing::withHost("GET /large.bin HTTP/1.1\r\n\r\n", port));
    }
    std::vector<Streamed> results(clients);
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i) readers.emplace_back([&, i] { results[i] = readPatterned(*open[i]); });
    // A page asked for meanwhile is not held up behind the downloads.
    EXPECT_EQ(parse(get("GET / HTTP/1.1\r\n\r\n")).body, indexPage);
    for (auto& reader : readers) reader.join();
    const long after = peakResidentKiB(false);

    for (const Streamed& got : results) {
        EXPECT_EQ(got.head, head);
        EXPECT_EQ(got.bodyBytes, size);
        EXPECT_EQ(got.firstWrong, std::string::npos);
        EXPECT_FALSE(got.reset);
    }
    // A copy of the file per connection would be 640 MiB.
    if (before > 0 && after > 0) {
        EXPECT_LT(after - before, 64 * 1024) << "peak resident growth in KiB";
    }
}

// The length announced is the one at the start. A file cut short meanwhile ends the
// response early (no bytes past what the file held); one replaced or grown goes out
// as it was opened, up to that length.
TEST_F(WebServerTest, AFileChangedWhileGoingOutNeverSendsBeyondItsLength) {
    constexpr std::size_t size = 64u << 20;  // more than both socket buffers hold
    startServer();
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        bool whole;  // the whole announced length arrives
    };
    const Case cases[] = {
        {"shrunk", [](const auto& path) { std::filesystem::resize_file(path, 1u << 20); }, false},
        {"emptied", [](const auto& path) { std::filesystem::resize_file(path, 0); }, false},
        {"grown", [](const auto& path) { std::filesystem::resize_file(path, size * 2); }, true},
        {"replaced",
         [this](const auto& path) {
             testing::writeFile(fixture.web() / "new.bin", "other");
             std::filesystem::rename(fixture.web() / "new.bin", path);
         },
         true},
    };
    for (const auto& c : cases) {
        const auto path = fixture.web() / "changing.bin";
        writePattern(path, size);
        Client client(port);
        ASSERT_TRUE(client.connected());
        client.send(testing::withHost("GET /changing.bin HTTP/1.1\r\n\r\n", port));
        std::string first(4096, '\0');
        const ssize_t n = ::recv(client.fd(), first.data(), first.size(), 0);
        ASSERT_GT(n, 0) << c.name;
        first.resize(static_cast<std::size_t>(n));
        c.change(path);

        const Streamed got = readPatterned(client, first);
        EXPECT_EQ(parse(got.head).contentLength, std::to_string(size)) << c.name;
        EXPECT_EQ(got.firstWrong, std::string::npos) << c.name;
        EXPECT_FALSE(got.reset) << c.name;
        if (c.whole)
            EXPECT_EQ(got.bodyBytes, size) << c.name;
        else
            EXPECT_LT(got.bodyBytes, size) << c.name;
        EXPECT_EQ(parse(get("GET / HTTP/1.1\r\n\r\n")).body, indexPage) << c.name;
    }
}

// Through the running server, a file kept since the last request is served as the folder
// holds it now.
TEST_F(WebServerTest, AKeptFileIsServedAsTheFolderNowHoldsIt) {
    startServer();
    const auto kept = fixture.web() / "kept.js";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string body;
    };
    const Case cases[] = {
        {"edited", [&] { testing::writeFile(kept, "edited"); }, "edited"},
        {"replaced",
         [&] {
             testing::writeFile(fixture.web() / "next.js", "replaced");
             std::filesystem::rename(fixture.web() / "next.js", kept);
         },
         "replaced"},
        {"removed", [&] { std::filesystem::remove(kept); }, "Not found"},
        {"swapped for a link outside",
         [&] {
             std::filesystem::remove(kept);
             std::filesystem::create_symlink(fixture.base() / "outside.txt", kept);
         },
         "Not found"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(kept);
        testing::writeFile(kept, "first");
        for (int i = 0; i < 2; ++i) EXPECT_EQ(parse(get("GET /kept.js HTTP/1.1\r\n\r\n")).body, "first") << c.name;
        c.change();
        EXPECT_EQ(parse(get("GET /kept.js HTTP/1.1\r\n\r\n")).body, c.body) << c.name;
    }
}

// A peer that goes away in the middle of a file must not end the process.
TEST_F(WebServerTest, ClientsLeavingMidFileLeaveTheServerServing) {
    writePattern(fixture.web() / "large.bin", 16u << 20);
    startServer();
    for (const bool abort : {false, true}) {
        Client leaving(port);
        ASSERT_TRUE(leaving.connected());
        leaving.send(testing::withHost("GET /large.bin HTTP/1.1\r\n\r\n", port));
        char first[4096];
        ASSERT_GT(::recv(leaving.fd(), first, sizeof first, 0), 0);
        if (abort) {
            const linger reset{1, 0};
            ::setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        leaving.close();
        EXPECT_EQ(parse(get("GET / HTTP/1.1\r\n\r\n")).body, indexPage) << abort;
    }
}

TEST_F(WebServerTest, TooManyOpenConnectionsEvictTheLeastRecentlyActive) {
    auto options = defaultOptions();
    options.maxConnections = 3;
    startServer(options);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        // Each one is seen by the server before the next connects.
        EXPECT_EQ(parse(get("GET / HTTP/1.1\r\n\r\n")).body, indexPage);
    }
    // Serving the gets above evicted the oldest idle client to keep the bound: an
    // orderly close, not the receive timeout.
    bool reset = true;
    EXPECT_EQ(idle[0]->readAll(&reset), "");
    EXPECT_FALSE(reset);
    EXPECT_EQ(parse(get("GET / HTTP/1.1\r\n\r\n")).body, indexPage);
}

TEST_F(WebServerTest, LargeRequestBodyDoesNotResetTheResponse) {
    startServer();
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send(testing::withHost("POST /index.html HTTP/1.1\r\nContent-Length: 300000\r\n\r\n", port) +
                std::string(300000, 'p'));
    bool reset = true;
    const auto response = parse(client.readAll(&reset));
    EXPECT_EQ(response.body, indexPage);
    EXPECT_FALSE(reset);
}

TEST_F(WebServerTest, ListensOnLoopbackOnly) {
    std::atomic<int> listenerFd{-1};
    auto options = defaultOptions();
    options.openListener = [&](std::uint16_t p) {
        const int fd = WebServer::openLoopbackListener(p);
        listenerFd = fd;
        return fd;
    };
    startServer(options);

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listenerFd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text), "127.0.0.1");
    int reuse = 0;
    length = sizeof reuse;
    ::getsockopt(listenerFd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
    EXPECT_NE(reuse, 0);

    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    std::string external;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        if (!(a->ifa_flags & IFF_UP)) continue;
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        external = text;
        break;
    }
    ::freeifaddrs(list);
    if (external.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to try";
    Client client(port, external.c_str());
    EXPECT_FALSE(client.connected()) << external;
    EXPECT_EQ(client.connectError(), ECONNREFUSED);
}

TEST_F(WebServerTest, ConstructionOpensNothingAndDestructionJoinsTheThread) {
    std::atomic<int> opened{0};
    auto options = defaultOptions();
    options.openListener = [&](std::uint16_t p) {
        ++opened;
        return WebServer::openLoopbackListener(p);
    };
    const auto before = testing::openDescriptorCount();
    server = WebServer::create(queue, options);
    EXPECT_EQ(testing::openDescriptorCount(), before);
    EXPECT_FALSE(testing::threadNamed("tonavirk.web"));
    EXPECT_EQ(opened, 0);

    server->start(fixture.web(), [this](std::uint16_t p) { ports.push_back(p); });
    ASSERT_TRUE(testing::waitForReady(*queue, ports, 1));
    EXPECT_TRUE(testing::threadNamed("tonavirk.web"));

    // Destroying the server with clients still connected ends the thread and closes them.
    Client idle(ports[0]);
    ASSERT_TRUE(idle.connected());
    server.reset();
    EXPECT_TRUE(testing::threadGone("tonavirk.web"));
    bool reset = true;
    EXPECT_EQ(idle.readAll(&reset), "");
    EXPECT_FALSE(reset);
    EXPECT_FALSE(Client(ports[0]).connected());
}

TEST_F(WebServerTest, ReadyIsDeliveredOnTheMainQueueAndNotAfterDestruction) {
    server = WebServer::create(queue, defaultOptions());
    server->start(fixture.web(), [this](std::uint16_t p) { ports.push_back(p); });
    // Never synchronously from start.
    EXPECT_TRUE(ports.empty());
    server.reset();
    queue->runPosted();
    EXPECT_TRUE(ports.empty());
}

// Records every port the server asks its listener factory for.
struct FactoryLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint16_t> asked;
    std::vector<int> fds;

    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return asked.size() >= count; });
    }
};

TEST_F(WebServerTest, BothListenersFailingMeansReadyIsNeverCalled) {
    FactoryLog log;
    WebServer::Options options;  // the real preferred port, but no socket ever opens
    options.openListener = [&](std::uint16_t p) {
        std::lock_guard<std::mutex> guard(log.mutex);
        log.asked.push_back(p);
        log.changed.notify_all();
        return -1;
    };
    server = WebServer::create(queue, options);
    server->start(fixture.web(), [this](std::uint16_t p) { ports.push_back(p); });
    ASSERT_TRUE(log.waitFor(2));
    server.reset();  // joins: whatever it would post is posted by now
    EXPECT_EQ(queue->runPosted(), 0);
    EXPECT_TRUE(ports.empty());
    EXPECT_EQ(log.asked, (std::vector<std::uint16_t>{WebServer::preferredPort, 0}));
}

// A loopback listener on a system-chosen port, and in `holder` a bound socket that
// shares the port and keeps it taken once the listener is gone.
int sharedPortListener(int& holder) {
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd, 16) != 0) {
        ADD_FAILURE() << "stand-in listener: " << std::strerror(errno);
        return -1;
    }
    holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (holder < 0 || ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "port holder: " << std::strerror(errno);
    }
    return fd;
}

TEST_F(WebServerTest, PreferredListenerFailingLaterFallsBackOnce) {
    FactoryLog log;
    WebServer::Options options;
    // The "preferred" listener really sits on a free port so that the test does not
    // depend on 47123. A second socket shares that port (SO_REUSEPORT) and keeps it
    // taken after the listener dies, so the system cannot hand the same number to the
    // fallback and the two ports can be told apart.
    int portHolder = -1;
    options.openListener = [&](std::uint16_t p) {
        const int fd =
            p == WebServer::preferredPort ? sharedPortListener(portHolder) : WebServer::openLoopbackListener(p);
        std::lock_guard<std::mutex> guard(log.mutex);
        log.asked.push_back(p);
        log.fds.push_back(fd);
        log.changed.notify_all();
        return fd;
    };
    startServer(options);
    int preferredFd = -1;
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        preferredFd = log.fds.at(0);
    }

    ::shutdown(preferredFd, SHUT_RDWR);  // the listener dies under the server
    ASSERT_TRUE(testing::waitForReady(*queue, ports, 2));
    EXPECT_NE(ports[1], 0);
    EXPECT_NE(ports[1], ports[0]);
    EXPECT_EQ(parse(fetch(ports[1], testing::withHost("GET / HTTP/1.1\r\n\r\n", ports[1]))).body, indexPage);
    std::lock_guard<std::mutex> guard(log.mutex);
    EXPECT_EQ(log.asked, (std::vector<std::uint16_t>{WebServer::preferredPort, 0}));
    ::close(portHolder);
}

// CPU time the thread has used so far, in clock ticks, read from an already open stat file.
long cpuTicks(int statFd) {
    char text[1024];
    const ssize_t n = ::pread(statFd, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    long utime = 0, stime = 0;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
    return utime + stime;
}

TEST_F(WebServerTest, DescriptorExhaustionPausesAcceptingAndRecovers) {
    auto options = defaultOptions();
    options.acceptPause = std::chrono::milliseconds(50);
    startServer(options);
    const auto tid = testing::threadNamed("tonavirk.web");
    ASSERT_TRUE(tid);
    const std::string statPath = "/proc/self/task/" + std::to_string(*tid) + "/stat";
    const int statFd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(statFd, 0);

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // Made before the descriptors run out; the kernel completes its handshake on its own.
    const int waitingFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit tight = original;
    tight.rlim_cur = testing::openDescriptorCount() + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;
    for (;;) {
        const int fd = ::dup(statFd);
        if (fd < 0) break;
        filler.push_back(fd);
    }

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(waitingFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::connect(waitingFd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = testing::withHost("GET / HTTP/1.1\r\n\r\n", port);
    ASSERT_GT(::send(waitingFd, request.data(), request.size(), MSG_NOSIGNAL), 0);

    // While no descriptor is free the server must idle, not spin on accept: over half a
    // second a spinning thread would burn about 50 ticks.
    const long ticksBefore = cpuTicks(statFd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long ticksAfter = cpuTicks(statFd);
    EXPECT_LT(ticksAfter - ticksBefore, 20);

    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);

    // Descriptors are back: the waiting client is served, the listener lives on.
    std::string all;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(waitingFd, chunk, sizeof chunk, 0)) > 0;)
        all.append(chunk, static_cast<std::size_t>(n));
    EXPECT_EQ(parse(all).body, indexPage);
    EXPECT_EQ(parse(get("GET / HTTP/1.1\r\n\r\n")).body, indexPage);
    ::close(waitingFd);
    ::close(statFd);
}

}  // namespace
}  // namespace tonavirk

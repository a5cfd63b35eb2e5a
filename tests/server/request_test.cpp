// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/web_server.h"
#include "server_support.h"

// Under the sanitizers a failed allocation must come back as a null pointer, as it
// does in a plain build, instead of ending the process.
extern "C" const char* __tsan_default_options() {
    // The sanitizer runtime reads these hooks at startup, before main; both hooks return the same
    // option, so the thread and address sanitizer builds behave alike.
    return "allocator_may_return_null=1";
}
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace tonavirk::http {
namespace {

// Every case is checked against both the free mimeType and WebServer::mimeType, so the two must
// agree entry by entry. The lookup ignores letter case ("HTML", "Css", "SVG") but trims nothing
// ("html " falls to the default). Only the listed extensions are known; "htm", "jpg" and "woff"
// are unknown.
TEST(MimeType, TableIsCaseInsensitiveAndDefaultsToOctetStream) {
    const std::pair<const char*, const char*> cases[] = {
        {"html", "text/html; charset=utf-8"},
        {"HTML", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"Css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"SVG", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"wav", "audio/wav"},
        {"htm", "application/octet-stream"},
        {"jpg", "application/octet-stream"},
        {"txt", "application/octet-stream"},
        {"woff", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"html ", "application/octet-stream"},
    };
    for (const auto& [extension, type] : cases) {
        EXPECT_EQ(mimeType(extension), type) << extension;
        EXPECT_EQ(WebServer::mimeType(extension), type) << extension;
    }
}

TEST(MimeType, ExtensionIsTakenFromTheLastComponent) {
    EXPECT_EQ(extensionOf("/srv/www/app.min.js"), "js");
    EXPECT_EQ(extensionOf("/srv/www.d/README"), "");
    EXPECT_EQ(extensionOf("/srv/www/archive."), "");
    EXPECT_EQ(extensionOf("/srv/www/.hidden"), "hidden");
}

// The status, type and decimal length change per reply, even a length of 0. The Cache-Control and
// Connection lines and the closing blank line are fixed, and the web server tests compare whole
// responses against these same bytes.
TEST(HeaderBlock, IsExactlyTheFiveLinesAndAnEmptyLine) {
    EXPECT_EQ(headerBlock("200 OK", "image/png", 1234),
              "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1234\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(headerBlock("404 Not Found", "text/plain", 0),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

// The check runs over the whole byte string, so an embedded NUL passes. Each rejected case breaks
// a different rule: a byte no sequence may start with, a sequence cut short, overlong two- and
// three-byte forms, a surrogate, a value past U+10FFFF, and a continuation byte with no lead.
TEST(Utf8, AcceptsWellFormedAndRejectsEverythingElse) {
    const std::pair<std::string, bool> cases[] = {
        {"GET / HTTP/1.1", true},
        {std::string("a\0b", 3), true},
        {"\xC3\xA9", true},          // é
        {"\xE2\x82\xAC", true},      // €
        {"\xF0\x9F\x8E\xB5", true},  // 🎵
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xFF", false},
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"\xE2\x82", false},
    };
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(isValidUtf8(bytes), valid) << bytes;
}

// Each %XX becomes one byte, with hex digits in either case. '+' stays as it is. The result is
// nullopt when a '%' lacks two hex digits, or when the decoded bytes are not valid UTF-8, as "%FF"
// shows.
TEST(PercentDecode, DecodesEscapesAndFailsOnMalformedOnes) {
    EXPECT_EQ(percentDecode("/a%20b.png"), "/a b.png");
    EXPECT_EQ(percentDecode("/%2e%2E/x"), "/../x");
    EXPECT_EQ(percentDecode("/a+b"), "/a+b");
    EXPECT_EQ(percentDecode("/%C3%A9"), "/\xC3\xA9");
    // "%00" decodes to a real NUL, so the expected value is built with an explicit length of 2; a
    // plain literal would stop at the NUL.
    EXPECT_EQ(percentDecode("/%00"), std::string("/\0", 2));
    EXPECT_EQ(percentDecode("/100%"), std::nullopt);
    EXPECT_EQ(percentDecode("/%4"), std::nullopt);
    EXPECT_EQ(percentDecode("/%zz"), std::nullopt);
    EXPECT_EQ(percentDecode("/%FF"), std::nullopt);  // not UTF-8
}

// Dot segments are resolved by text alone, without asking the file system. A ".." drops the
// segment before it even when that segment is empty: "x//../../etc" loses "" and then "x", giving
// "/srv/www/etc". Climbing stops at "/". Repeated slashes elsewhere stay, and a path ending in "."
// or ".." keeps a trailing slash.
TEST(StandardizePath, ResolvesDotSegmentsTextually) {
    const std::pair<const char*, const char*> cases[] = {
        {"/srv/www/./a", "/srv/www/a"},
        {"/srv/www/x/../a", "/srv/www/a"},
        {"/srv/www/../../../../etc", "/etc"},
        {"/srv/www//a", "/srv/www//a"},
        {"/srv/www/x//../../etc", "/srv/www/etc"},
        {"/srv/www/x/..", "/srv/www/"},
        {"/srv/www/.", "/srv/www/"},
        {"/srv/www/", "/srv/www/"},
        {"/", "/"},
        {"/..", "/"},
        {"/a/../..", "/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(standardizePath(in), out) << in;
}

// Three outcomes are possible: File with a path under root, NotFound with an empty path, or Close.
// An empty target or one ending in '/' gets index.html. The target is cut at the first '?' or '#'.
// A target that fails to decode ("100%") is used literally, while a decoded NUL is NotFound. The
// confinement test works on whole components: "%2e%2e%2fwww2" becomes "/srv/www2/x", which shares
// the text "/srv/www" but is outside. An empty request, or bytes that are not UTF-8, give Close.
TEST(ResolveTarget, MapsTheRequestLineToAConfinedFile) {
    using Kind = Target::Kind;
    const std::string root = "/srv/www";
    struct Case {
        std::string request;
        Kind kind;
        std::string path;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Kind::File, "/srv/www/index.html"},
        {"GET /css/ HTTP/1.1\r\n\r\n", Kind::File, "/srv/www/css/index.html"},
        {"GET /app.js?v=3#top HTTP/1.1\r\n\r\n", Kind::File, "/srv/www/app.js"},
        {"GET /app.js#a?b HTTP/1.1\r\n\r\n", Kind::File, "/srv/www/app.js"},
        {"GET /a%20b.png HTTP/1.1\r\n\r\n", Kind::File, "/srv/www/a b.png"},
        {"GET /a+b.png HTTP/1.1\r\n\r\n", Kind::File, "/srv/www/a+b.png"},
        {"GET /100%.png HTTP/1.1\r\n\r\n", Kind::File, "/srv/www/100%.png"},
        {"GET", Kind::File, "/srv/www/index.html"},
        {"GET\r\n\r\n", Kind::File, "/srv/www/index.html"},
        {"GET /x", Kind::File, "/srv/www/x"},
        {"xindex.html", Kind::File, "/srv/www/index.html"},
        {"GET xindex.html HTTP/1.1", Kind::File, "/srv/www/index.html"},
        {"GET ./a/./b/../c HTTP/1.1", Kind::File, "/srv/www/a/c"},
        {"GET  /index.html HTTP/1.1", Kind::NotFound, ""},
        {"GET /../outside.txt HTTP/1.1", Kind::NotFound, ""},
        {"GET /%2e%2e/outside.txt HTTP/1.1", Kind::NotFound, ""},
        {"GET /%2e%2e%2fwww2/x HTTP/1.1", Kind::NotFound, ""},
        {"GET /../www2/x HTTP/1.1", Kind::NotFound, ""},
        // The standardised path is what gets opened: no dot segment is left to climb with.
        {"GET /x//../../etc/passwd HTTP/1.1", Kind::File, "/srv/www/etc/passwd"},
        {"GET /x//../../../etc/passwd HTTP/1.1", Kind::NotFound, ""},
        {"GET //index.html HTTP/1.1", Kind::File, "/srv/www/index.html"},
        {"GET /a//b HTTP/1.1", Kind::File, "/srv/www/a//b"},
        {"GET /.. HTTP/1.1", Kind::NotFound, ""},
        {"GET /. HTTP/1.1", Kind::NotFound, ""},
        {"GET /index.html%00.png HTTP/1.1", Kind::NotFound, ""},
        {"GET ? HTTP/1.1", Kind::NotFound, ""},
        {"", Kind::Close, ""},
        {"GET /\xFF HTTP/1.1", Kind::Close, ""},
    };
    // Each case checks both the kind and the path, so a NotFound must also carry an empty path.
    for (const auto& c : cases) {
        const Target target = resolveTarget(root, c.request);
        EXPECT_EQ(target.kind, c.kind) << c.request;
        EXPECT_EQ(target.path, c.path) << c.request;
    }
}

// Dot segments and a trailing slash are removed, except for "/" itself. A relative root is made
// absolute from the working directory, so only its first character is checked for "web".
TEST(StandardizeRoot, RemovesDotSegmentsAndMakesTheRootAbsolute) {
    EXPECT_EQ(standardizeRoot("/srv/./www/../web/"), "/srv/web");
    EXPECT_EQ(standardizeRoot("/srv/web/css/.."), "/srv/web");
    EXPECT_EQ(standardizeRoot("/"), "/");
    EXPECT_EQ(standardizeRoot("web").front(), '/');
}

TEST(NamesOwnHost, OnlyThisServersAddressAndPortInOneHostHeader) {
    struct Case {
        std::string request;
        bool own;
    };
    const std::string line = "GET / HTTP/1.1\r\n";
    const std::vector<Case> cases = {
        {line + "Host: 127.0.0.1:47123\r\n\r\n", true},
        {line + "Host: localhost:47123\r\n\r\n", true},
        {line + "host:LocalHost:47123\r\n\r\n", true},
        {line + "HOST: \t127.0.0.1:47123 \r\nAccept: */*\r\n\r\n", true},
        {line + "Accept: */*\r\nHost: 127.0.0.1:47123\r\nUser-Agent: x\r\n\r\nbody", true},
        {line + "\r\n", false},                                              // none
        {line + "Accept: */*\r\n\r\nHost: 127.0.0.1:47123\r\n\r\n", false},  // in the body
        {line + "X-Host: 127.0.0.1:47123\r\n\r\n", false},
        {line + "Host : 127.0.0.1:47123\r\n\r\n", false},
        {line + "Host: rebound.example:47123\r\n\r\n", false},
        {line + "Host: 127.0.0.1\r\n\r\n", false},
        {line + "Host: localhost\r\n\r\n", false},
        {line + "Host: 127.0.0.1:\r\n\r\n", false},
        {line + "Host: 127.0.0.1:47124\r\n\r\n", false},
        {line + "Host: 127.0.0.1:4712\r\n\r\n", false},
        {line + "Host: 127.0.0.1:047123\r\n\r\n", false},
        {line + "Host: 127.0.0.2:47123\r\n\r\n", false},
        {line + "Host: [::1]:47123\r\n\r\n", false},
        {line + "Host: localhost.rebound.example:47123\r\n\r\n", false},
        {line + "Host: 127.0.0.1:47123.rebound.example\r\n\r\n", false},
        {line + "Host: rebound.example:80@127.0.0.1:47123\r\n\r\n", false},
        {line + "Host: 127.0.0.1:47123\r\nHost: rebound.example\r\n\r\n", false},
        {line + "Host: 127.0.0.1:47123\r\n rebound.example\r\n\r\n", false},  // folded on
        {line + "Host: 127.0.0.1:47123\r\n", false},                          // headers cut off
        {line + "Host: 127.0.0.1:47123\n\n", false},                          // bare line ends
        {"GET", false},
        {"", false},
    };
    // With port 47123, a Host without a port fails ("Host: localhost" is among the false cases).
    for (const auto& c : cases) EXPECT_EQ(namesOwnHost(c.request, 47123), c.own) << c.request;
    // Only where the port is the scheme's own may it go unwritten.
    EXPECT_TRUE(namesOwnHost(line + "Host: localhost\r\n\r\n", 80));
    // With port 80, the HTTP scheme's default, the port may be left out or written.
    EXPECT_TRUE(namesOwnHost(line + "Host: 127.0.0.1:80\r\n\r\n", 80));
}

// hosted writes 47123 literally, so this constant and that string must change together.
constexpr std::uint16_t port = 47123;

// A request line sent with this server's Host.
std::string hosted(const std::string& line) {
    // The blank line closes the header block; without it namesOwnHost sees the headers as cut off
    // and the reply is the 421 refusal.
    return line + "\r\nHost: 127.0.0.1:47123\r\n\r\n";
}

// ServedFolder is driven directly here, without sockets or the server thread; each test gets a
// fresh fixture folder.
class ServedFolderTest : public ::testing::Test {
protected:
    testing::FixtureFolder fixture;
};

// Opening a FIFO for reading blocks until a writer opens it, so the test only finishes if respond
// never waits on pipe.html. A folder and a missing name get the same 404, whose body "Not found"
// is 9 bytes long.
TEST_F(ServedFolderTest, SpecialFilesAndFoldersAreNotFoundWithoutBlocking) {
    fixture.add("page.html", "<p>x</p>");
    std::filesystem::create_directories(fixture.web() / "img");
    ASSERT_EQ(::mkfifo((fixture.web() / "pipe.html").c_str(), 0600), 0);
    ServedFolder folder(fixture.web());

    EXPECT_EQ(folder.respond(hosted("GET /page.html HTTP/1.1"), port)->body.view(), "<p>x</p>");
    for (const char* request : {"GET /pipe.html HTTP/1.1", "GET /img HTTP/1.1", "GET /missing HTTP/1.1"}) {
        const auto reply = folder.respond(hosted(request), port);
        ASSERT_TRUE(reply) << request;
        EXPECT_EQ(reply->bytes(), headerBlock("404 Not Found", "text/plain", 9) + "Not found") << request;
    }
}

// The refusal holds nothing of the folder; what would be closed without an answer still is.
TEST_F(ServedFolderTest, MisdirectedRequestsGetTheRefusalAndNoFile) {
    fixture.add("page.html", "<p>x</p>");
    ServedFolder folder(fixture.web());
    // "Misdirected request" is 19 bytes, the length given to headerBlock.
    const std::string refusal = headerBlock("421 Misdirected Request", "text/plain", 19) + "Misdirected request";
    // The three requests carry a foreign Host, no Host, and a path outside the root with no Host.
    // All get the same refusal, so the Host check comes before the path is resolved.
    for (const std::string& request :
         {std::string("GET /page.html HTTP/1.1\r\nHost: rebound.example:47123\r\n\r\n"),
          std::string("GET /page.html HTTP/1.1\r\n\r\n"), std::string("GET /../outside.txt HTTP/1.1\r\n\r\n")}) {
        const auto reply = folder.respond(request, port);
        ASSERT_TRUE(reply) << request;
        EXPECT_EQ(reply->bytes(), refusal) << request;
    }
    // A path that is not UTF-8 gets no reply at all, even with a foreign Host: the Close outcome
    // wins over the refusal.
    EXPECT_FALSE(folder.respond("GET /\xC3\x28 HTTP/1.1\r\nHost: rebound.example\r\n\r\n", port));
    EXPECT_EQ(folder.respond(hosted("GET /page.html HTTP/1.1"), port)->body.view(), "<p>x</p>");
}

// Larger than memory and disk: announced in full and left to be sent from the file.
TEST_F(ServedFolderTest, AFileLargerThanMemoryIsSentFromTheFileUnread) {
    // resize_file extends the file without writing, so a file system with sparse files gives it no
    // blocks; where that fails the test skips.
    const std::uintmax_t size = std::uintmax_t{8} << 40;  // sparse: takes no disk space
    fixture.add("page.html", "<p>x</p>");
    fixture.add("huge.bin", "");
    std::error_code error;
    std::filesystem::resize_file(fixture.web() / "huge.bin", size, error);
    if (error) GTEST_SKIP() << "this file system cannot hold a sparse file of 8 TiB: " << error.message();
    ServedFolder folder(fixture.web());

    // The head announces the full 8 TiB as a std::uintmax_t length. The held body stays empty, and
    // the open descriptor and size in file carry the rest.
    const auto reply = folder.respond(hosted("GET /huge.bin HTTP/1.1"), port);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->head, headerBlock("200 OK", "application/octet-stream", size));
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(reply->file.size(), size);
    EXPECT_GE(reply->file.fd(), 0);
    EXPECT_EQ(folder.respond(hosted("GET /page.html HTTP/1.1"), port)->body.view(), "<p>x</p>");
}

// Small files are held; past the bound the file itself is the body, with the same bytes.
TEST_F(ServedFolderTest, BodiesAreHeldUpToTheBoundAndSentFromTheFileBeyond) {
    // At exactly maxHeldBodyBytes the body is held and no descriptor is kept (-1); one byte more
    // switches to sending from the file.
    const std::string held(maxHeldBodyBytes, 'h');
    std::string beyond(maxHeldBodyBytes + 1, 'b');
    // A different last byte means a copy that stops one byte short, or repeats the fill byte, does
    // not compare equal.
    beyond.back() = 'z';
    fixture.add("held.bin", held);
    fixture.add("beyond.bin", beyond);
    ServedFolder folder(fixture.web());

    const auto small = folder.respond(hosted("GET /held.bin HTTP/1.1"), port);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body.view(), held);
    EXPECT_EQ(small->file.fd(), -1);

    const auto large = folder.respond(hosted("GET /beyond.bin HTTP/1.1"), port);
    ASSERT_TRUE(large);
    EXPECT_TRUE(large->body.empty());
    // bytes() joins the head with the file's contents here, so the large reply must still equal
    // head plus every byte of the file.
    EXPECT_EQ(large->bytes(), headerBlock("200 OK", "application/octet-stream", beyond.size()) + beyond);
}

TEST_F(ServedFolderTest, AFolderPutInPlaceOfTheServedOneIsServed) {
    fixture.add("index.html", "first");
    // An interval of 0 looks at the folder on every request; one hour means the folder held first
    // is used for the whole test.
    ServedFolder folder(fixture.web(), std::chrono::milliseconds(0));
    ServedFolder slow(fixture.web(), std::chrono::hours(1));
    EXPECT_EQ(folder.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "first");
    EXPECT_EQ(slow.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "first");

    // Swapped for a fresh copy, as a rebuild or an update does.
    std::filesystem::rename(fixture.web(), fixture.base() / "web.old");
    fixture.add("index.html", "second");
    EXPECT_EQ(folder.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "second");
    // Within its recheck interval the folder held is trusted without looking.
    EXPECT_EQ(slow.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "first");

    // Gone: nothing to serve. Back again: served again.
    std::filesystem::remove_all(fixture.web());
    // Once the folder is gone, respond still returns a reply, the 404 body.
    EXPECT_EQ(folder.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "Not found");
    fixture.add("index.html", "third");
    // A folder created again at the path is served by the same ServedFolder, with no new object.
    EXPECT_EQ(folder.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "third");
}

// Once a look found the folder gone, the one held before is never served again, even
// within the interval that would otherwise trust it.
TEST_F(ServedFolderTest, AFolderFoundGoneStaysGoneUntilOneStandsThereAgain) {
    fixture.add("index.html", "first");
    ServedFolder folder(fixture.web());
    EXPECT_EQ(folder.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "first");
    std::filesystem::rename(fixture.web(), fixture.base() / "web.old");
    std::string seen;
    // The default interval is not known here, so the test polls every 20 ms for up to 20 s until a
    // recheck finds the folder gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen != "Not found" && std::chrono::steady_clock::now() < until) {
        seen = folder.respond(hosted("GET / HTTP/1.1"), port)->body.view();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(seen, "Not found");
    // Twenty further requests must all stay 404, none falling back to the folder that was moved
    // away.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(folder.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "Not found") << "request " << i;
    }
    // A new folder standing at the path is served at the very next request, without waiting for
    // another interval.
    fixture.add("index.html", "back");
    EXPECT_EQ(folder.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "back");
}

// With the default interval a swap is seen soon after, without restarting.
TEST_F(ServedFolderTest, ASwappedFolderIsSeenOnceTheIntervalHasPassed) {
    fixture.add("index.html", "first");
    ServedFolder folder(fixture.web());
    EXPECT_EQ(folder.respond(hosted("GET / HTTP/1.1"), port)->body.view(), "first");
    std::filesystem::rename(fixture.web(), fixture.base() / "web.old");
    fixture.add("index.html", "second");
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The same bounded poll as above, ending as soon as the new folder's page appears.
    while (seen != "second" && std::chrono::steady_clock::now() < until) {
        seen = folder.respond(hosted("GET / HTTP/1.1"), port)->body.view();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen, "second");
}

// A file is kept for the next request (a held one's bytes, a larger one open); whatever
// changes it, or a folder on its way, is seen at the very next request, long before the
// folder's own recheck.
TEST_F(ServedFolderTest, AKeptFileIsNeverServedStaleOrFromOutside) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const testing::FixtureFolder&)> change;
        std::string expected;
        bool keepsTail = false;  // the change leaves the file's end as it was
    };
    // Opening with in|out neither truncates nor creates the file, so writing "NEW" over "first"
    // gives "NEWst" at the same size.
    const auto overwrite = [](const fs::path& path, const std::string& bytes) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file << bytes;
    };
    const Case cases[] = {
        {"changed in place, same size",
         [&](const testing::FixtureFolder& f) { overwrite(f.web() / "sub/page.js", "NEW"); }, "NEWst", true},
        {"rewritten longer",
         [](const testing::FixtureFolder& f) { testing::writeFile(f.web() / "sub/page.js", "longer one"); },
         "longer one"},
        {"replaced by a rename over it",
         [](const testing::FixtureFolder& f) {
             // The rename replaces the directory entry in one step; the file kept from earlier
             // requests no longer has that name.
             testing::writeFile(f.web() / "sub/next.js", "renamed");
             fs::rename(f.web() / "sub/next.js", f.web() / "sub/page.js");
         },
         "renamed"},
        {"removed", [](const testing::FixtureFolder& f) { fs::remove(f.web() / "sub/page.js"); }, "Not found"},
        {"swapped for a link outside",
         [](const testing::FixtureFolder& f) {
             // The link points to outside.txt beside the served folder, whose contents must never
             // be served.
             fs::remove(f.web() / "sub/page.js");
             fs::create_symlink(f.base() / "outside.txt", f.web() / "sub/page.js");
         },
         "Not found"},
        {"swapped for a link inside",
         [](const testing::FixtureFolder& f) {
             fs::remove(f.web() / "sub/page.js");
             // The relative target resolves from sub/ to web/other.js, inside the folder, so it is
             // served.
             fs::create_symlink("../other.js", f.web() / "sub/page.js");
         },
         "other"},
        {"its folder swapped for a link outside",
         [](const testing::FixtureFolder& f) {
             // The file outside is created first, so the 404 comes from the confinement check and
             // not from a missing file.
             testing::writeFile(f.base() / "elsewhere/page.js", "outside secret");
             fs::rename(f.web() / "sub", f.base() / "sub.old");
             fs::create_directory_symlink(f.base() / "elsewhere", f.web() / "sub");
         },
         "Not found"},
        {"its folder removed", [](const testing::FixtureFolder& f) { fs::remove_all(f.web() / "sub"); }, "Not found"},
        {"written through a link from outside",
         [&](const testing::FixtureFolder& f) {
             // A hard link shares the file itself, so a write through the outside name changes
             // what the inside name holds; the inside path is unchanged, so it is served.
             fs::create_hard_link(f.web() / "sub/page.js", f.base() / "alias.js");
             overwrite(f.base() / "alias.js", "ALI");
         },
         "ALIst", true},
    };
    const auto get = [](ServedFolder& folder) { return folder.respond(hosted("GET /sub/page.js HTTP/1.1"), port); };
    // With an empty tail the file is 5 bytes and held. With a tail of maxHeldBodyBytes it is past
    // the bound, so each case runs once per way of keeping the file.
    for (const std::string& tail : {std::string(), std::string(maxHeldBodyBytes, 't')}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (tail.empty() ? ", held" : ", open");
            // This local fixture shadows the class member, so every case starts from untouched
            // files.
            testing::FixtureFolder fixture;
            fixture.add("sub/page.js", "first" + tail);
            fixture.add("other.js", "other");
            // The one-hour interval rules out a folder recheck, so only the per-file check can
            // catch each change.
            ServedFolder folder(fixture.web(), std::chrono::hours(1));
            // 5 is the length of "first".
            const std::string first = headerBlock(statusOk, mimeType("js"), 5 + tail.size()) + "first" + tail;
            // Two requests, so the second is served from what the first one kept.
            for (int i = 0; i < 2; ++i) EXPECT_EQ(get(folder)->bytes(), first) << name;
            c.change(fixture);
            const auto reply = get(folder);
            ASSERT_TRUE(reply) << name;
            // Only the in-place overwrites leave the file's end, so only they expect the tail
            // after the new bytes.
            const std::string expected = c.expected + (c.keepsTail ? tail : "");
            // Cases expecting the not-found body must come back as a 404 with text/plain, not as a
            // 200 carrying that text.
            const bool missing = c.expected == notFoundBody;
            EXPECT_EQ(reply->bytes(), headerBlock(missing ? statusNotFound : statusOk,
                                                  missing ? "text/plain" : mimeType("js"), expected.size()) +
                                          expected)
                << name;
        }
    }
}

}  // namespace
}  // namespace tonavirk::http

// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary first reads to the request logic, both textually and against a
// real folder with links pointing out of it. Any file content from outside the
// folder in a response, or a malformed response, aborts.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "server/request.h"

namespace {

namespace fs = std::filesystem;
using namespace tonavirk::http;

// Marker written into every fixture file that lies outside the served folder; finding it anywhere
// in a response's bytes means a request escaped the folder.
constexpr std::string_view secret = "SECRET-OUTSIDE-THE-FOLDER";
// Root for the purely textual resolveTarget checks; nothing is read from it on disk.
constexpr std::string_view textualRoot = "/srv/www";

// Temporary directory that holds the fixture; it is filled in once, by makeFixture, on the first
// input.
fs::path base;
// Built on the first input and kept for the rest of the process, so a null value means the fixture
// has not been made yet.
tonavirk::http::ServedFolder* folder = nullptr;

// Prints which property failed before aborting, so the crash report names the broken rule.
void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "request_fuzzer: %s\n", what);
        std::abort();
    }
}

// Creates any missing parent directories first, so a nested fixture file is written in one call.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Registered with atexit; removal errors go into an error_code so nothing throws while the process
// ends.
void cleanUp() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

void makeFixture() {
    std::string pattern = (fs::temp_directory_path() / "tonavirk-fuzz-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
    // passed and then read back as the directory name.
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    base = pattern;
    const fs::path web = base / "www";
    write(base / "outside.txt", secret);
    write(base / "www2" / "index.html", secret);
    write(web / "index.html", "<!doctype html>home");
    write(web / "css" / "index.html", "css");
    write(web / "app.js", "js");
    write(web / "a b.png", "png");
    write(web / "empty.txt", "");
    fs::create_symlink("../outside.txt", web / "out.txt");
    fs::create_symlink(base / "outside.txt", web / "abs.txt");
    fs::create_directory_symlink("..", web / "up");
    fs::create_directory_symlink("../www2", web / "sib");
    fs::create_symlink("index.html", web / "alias.html");
    folder = new ServedFolder(web);
    std::atexit(cleanUp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Inputs over maxRequestBytes are dropped without any check.
    if (size > maxRequestBytes) return 0;
    if (!folder) makeFixture();
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const Target target = resolveTarget(textualRoot, input);
    if (target.kind == Target::Kind::File) {
        const std::string prefix = std::string(textualRoot) + "/";
        // The path must start with the root plus "/", so a sibling such as "/srv/www2/a" fails
        // this check even though it begins with "/srv/www".
        check(target.path.compare(0, prefix.size(), prefix) == 0, "file outside the root");
        check(target.path.size() > prefix.size(), "the root itself as a file");
        // Appending "/" lets a trailing dot segment be caught by the same searches as an inner
        // one: "/srv/www/a/.." becomes "/srv/www/a/../".
        const std::string tail = target.path + "/";
        check(tail.find("/../") == std::string::npos && tail.find("/./") == std::string::npos,
              "dot segment left in the path");
        check(target.path.find('\0') == std::string::npos, "NUL in the path");
        check(standardizePath(target.path) == target.path, "standardisation is not stable");
    }
    // Any input that is not valid UTF-8 must resolve to Close.
    check(target.kind == Target::Kind::Close || isValidUtf8(input), "answered invalid UTF-8");

    // As sent, then with this server's Host after the request line, so the paths behind
    // the Host check are reached too.
    const auto lineEnd = input.find("\r\n");
    // With no CRLF the whole input counts as the request line, and a Host header plus the blank
    // line are appended. Otherwise the header goes straight after the first CRLF, ahead of any
    // headers the input already carries.
    const std::string hosted = lineEnd == std::string_view::npos
                                   ? std::string(input) + "\r\nHost: 127.0.0.1:47123\r\n\r\n"
                                   : std::string(input.substr(0, lineEnd + 2)) + "Host: 127.0.0.1:47123\r\n" +
                                         std::string(input.substr(lineEnd + 2));
    for (const std::string_view request : {input, std::string_view(hosted)}) {
        const Target local = resolveTarget(folder->root(), request);
        const auto reply = folder->respond(request, 47123);
        // respond must decline to answer exactly when resolveTarget, on the same on-disk root,
        // says Close.
        check(reply.has_value() == (local.kind != Target::Kind::Close), "close decision differs");
        if (!reply) continue;
        const std::string bytes = reply->bytes();
        check(bytes.find(secret) == std::string::npos, "served a file from outside the folder");
        const bool own = namesOwnHost(request, 47123);
        // The head a well-formed reply must have. If the Host names another host, it is the
        // misdirected head. For a 200 reply, it carries the MIME type of the resolved path's
        // extension and the body size. Every other case is the not-found head.
        const std::string expectedHead =
            !own ? headerBlock(statusMisdirected, "text/plain", misdirectedBody.size())
            : reply->head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0
                ? headerBlock(statusOk, mimeType(extensionOf(local.path)), reply->bodySize())
                : headerBlock(statusNotFound, "text/plain", notFoundBody.size());
        check(reply->head == expectedHead, "malformed header block");
        check(own || reply->body.view() == misdirectedBody, "served a request that names another host");
        // For our own host, a target that is not a File may only ever get the not-found body.
        check(!own || local.kind == Target::Kind::File || reply->body.view() == notFoundBody,
              "file served for a 404 target");
    }
    return 0;
}

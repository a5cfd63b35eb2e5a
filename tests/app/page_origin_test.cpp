// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/page_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tonavirk {
namespace {

TEST(PageUrl, IsTheLoopbackAddressWithAFinalSlash) {
    EXPECT_EQ(pageUrl(47123), "http://127.0.0.1:47123/");
    EXPECT_EQ(pageUrl(1), "http://127.0.0.1:1/");
    EXPECT_EQ(pageUrl(65535), "http://127.0.0.1:65535/");
}

TEST(IsPageOrigin, MatchesSchemeHostAndPortExactly) {
    struct Case {
        std::string uri;
        bool own;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:47123/", true},
        {"http://127.0.0.1:47123/sub/page.html?x=1#y", true},
        {"http://127.0.0.1:47123", true},
        {"https://127.0.0.1:47123/", false},
        {"http://localhost:47123/", false},
        {"http://127.0.0.2:47123/", false},
        {"http://127.0.0.1:4712/", false},
        {"http://127.0.0.1:471230/", false},
        {"http://127.0.0.1:47124/", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1.evil.example:47123/", false},
        {"http://evil.example/http://127.0.0.1:47123/", false},
        {"http://evil.example:47123/?u=http://127.0.0.1:47123/", false},
        {"http://127.0.0.1:47123@evil.example/", false},
        {"http://user@127.0.0.1:47123/", true},  // credentials are not part of an origin
        {"blob:http://127.0.0.1:47123/0b8f", false},
        {"file:///home/u/index.html", false},
        {"about:blank", false},
        {"", false},
        {"not a uri", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPageOrigin(c.uri, 47123), c.own) << c.uri;
}

TEST(IsPageOrigin, FollowsTheLastReportedPortAndNothingBeforeOne) {
    EXPECT_FALSE(isPageOrigin("http://127.0.0.1:47123/", std::nullopt));
    EXPECT_TRUE(isPageOrigin("http://127.0.0.1:40001/", 40001));
    EXPECT_FALSE(isPageOrigin("http://127.0.0.1:47123/", 40001));
    // The default port written out or left out is the same origin.
    EXPECT_TRUE(isPageOrigin("http://127.0.0.1/", 80));
    EXPECT_TRUE(isPageOrigin("http://127.0.0.1:80/", 80));
}

TEST(IsAllowedNavigation, KeepsEveryFrameOnThePageOrigin) {
    struct Case {
        std::string uri;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:47123/", true},
        {"http://127.0.0.1:47123/other.html?x#y", true},
        {"blob:http://127.0.0.1:47123/0b8f-11", true},
        {"data:text/html,<p>x</p>", true},
        {"DATA:text/plain,x", true},
        {"about:blank", true},
        {"about:blank#top", true},
        {"about:srcdoc", true},
        {"http://127.0.0.1:47124/", false},
        {"http://localhost:47123/", false},
        {"https://127.0.0.1:47123/", false},
        {"https://example.org/", false},
        {"http://evil.example/?u=http://127.0.0.1:47123/", false},
        {"blob:https://example.org/0b8f", false},
        {"blob:http://127.0.0.1:47124/0b8f", false},
        {"blob:", false},
        {"file:///etc/passwd", false},
        {"about:config", false},
        {"about:blankness", false},
        {"javascript:alert(1)", false},
        {"ws://127.0.0.1:47123/", false},
        {"", false},
        {"no scheme at all", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAllowedNavigation(c.uri, 47123), c.allowed) << c.uri;
}

TEST(IsAllowedNavigation, BeforeAPortIsKnownOnlyDataAndEmptyDocuments) {
    EXPECT_FALSE(isAllowedNavigation("http://127.0.0.1:47123/", std::nullopt));
    EXPECT_FALSE(isAllowedNavigation("blob:http://127.0.0.1:47123/0b8f", std::nullopt));
    EXPECT_TRUE(isAllowedNavigation("about:blank", std::nullopt));
    EXPECT_TRUE(isAllowedNavigation("data:,x", std::nullopt));
}

TEST(DisplayOrigin, ShowsSchemeHostAndPort) {
    EXPECT_EQ(displayOrigin("https://example.org/a/b?c"), "https://example.org");
    EXPECT_EQ(displayOrigin("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
    EXPECT_EQ(displayOrigin("about:blank"), "about:blank");
}

TEST(MediaDeviceWords, NamesTheDevicesAsked) {
    EXPECT_EQ(mediaDeviceWords(true, false, false), "microphone");
    EXPECT_EQ(mediaDeviceWords(false, true, false), "camera");
    EXPECT_EQ(mediaDeviceWords(true, true, false), "microphone and camera");
    EXPECT_EQ(mediaDeviceWords(false, false, true), "screen");
}

}  // namespace
}  // namespace tonavirk

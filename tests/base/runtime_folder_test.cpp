// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime_folder.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

// The path length limit passed to makeFrom. A socket path of exactly kMax bytes is accepted, as
// the second half of TheWholeSocketPathFitsTheAddress shows.
constexpr std::size_t kMax = 103;
const std::string kName = "tonavirk-motion-42.sock";

// Gives each test a fresh folder made by mkdtemp under /tmp. TearDown removes that folder with
// everything in it.
class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tonavirk-runtime-XXXXXX";
        // mkdtemp rewrites the XXXXXX in name in place and returns null on failure, so after
        // success name holds the real path.
        ASSERT_TRUE(mkdtemp(name));
        root_ = name;
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string folder(const char* name, mode_t mode) {
        std::string path = root_ + "/" + name;
        // mkdir's mode is reduced by the process umask, so the chmod that follows sets exactly the
        // mode asked for. Under a umask of 022, the 0777 for "tmp" would otherwise become 0755.
        mkdir(path.c_str(), mode);
        chmod(path.c_str(), mode);
        return path;
    }
    // A folder of ours that nobody else can enter, with the socket named `kName` in it.
    static void expectPrivateFolderFor(const SocketPlace& place) {
        const std::string& made = place.madeFolder();
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(place.path(), made + "/" + kName);
        struct stat st {};
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Only the permission bits are compared: the made folder must be 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    std::string root_;
};

TEST_F(RuntimeFolder, OwnPrivateRuntimeFolderElseANewPrivateFolderUnderTmpdirElseTmp) {
    std::string own = folder("own", 0700);
    std::string shared = folder("shared", 0755);
    std::string tmp = folder("tmp", 0777);
    using Value = std::optional<std::string>;  // nothing: the variable is unset
    // xdg and tmpdir are the first two arguments of makeFrom. An own 0700 folder is used directly,
    // even with a trailing slash. A shared, missing, relative or empty first value falls to a new
    // folder under tmpdir. A bad or unset tmpdir falls to /tmp.
    struct Case {
        Value xdg;
        Value tmpdir;
        std::string parent;  // of the socket, or of the folder made for it when `made`
        bool made;
    } cases[] = {
        {own, tmp, own, false},
        {own + "/", std::nullopt, own, false},
        {shared, tmp, tmp, true},  // others can enter it
        {root_ + "/missing", tmp, tmp, true},
        {"relative/dir", tmp, tmp, true},
        {"", tmp + "/", tmp, true},
        {std::nullopt, std::nullopt, "/tmp", true},
        {std::nullopt, "", "/tmp", true},
        {std::nullopt, "relative", "/tmp", true},
        {std::nullopt, root_ + "/missing", "/tmp", true},  // cannot be made there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.tmpdir.value_or("(unset)"));
        // std::nullopt is passed as a null pointer, while "" is passed as a real empty string, so
        // both forms are exercised.
        auto place = SocketPlace::makeFrom(c.xdg ? c.xdg->c_str() : nullptr, c.tmpdir ? c.tmpdir->c_str() : nullptr,
                                           kName, kMax);
        ASSERT_TRUE(place);
        if (c.made) {
            expectPrivateFolderFor(*place);
            // A made folder must sit directly inside the expected parent, not deeper.
            EXPECT_EQ(fs::path(place->madeFolder()).parent_path(), c.parent);
        } else {
            EXPECT_EQ(place->path(), c.parent + "/" + kName);
            EXPECT_EQ(place->madeFolder(), "");
        }
    }
    // Each place is destroyed at the end of its loop pass, and its destructor removed the folder
    // it made, so nothing is left in tmp.
    EXPECT_TRUE(fs::is_empty(tmp));  // each place took its folder away again
}

TEST_F(RuntimeFolder, TheWholeSocketPathFitsTheAddress) {
    std::string own = folder("own", 0700);
    std::string tmp = folder("tmp", 0777);
    // One byte too many in `own`, and more in a new folder under `tmp`: under /tmp it fits.
    std::string longName(kMax - own.size(), 'n');
    auto place = SocketPlace::makeFrom(own.c_str(), tmp.c_str(), longName, kMax);
    ASSERT_TRUE(place);
    EXPECT_EQ(fs::path(place->madeFolder()).parent_path(), "/tmp");
    EXPECT_LE(place->path().size(), kMax);

    // A 70-byte name gives exactly 103 bytes in own, which is accepted at the limit without making
    // a folder.
    std::string fits(kMax - own.size() - 1, 'n');
    place = SocketPlace::makeFrom(own.c_str(), tmp.c_str(), fits, kMax);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->path().size(), kMax);
    EXPECT_EQ(place->madeFolder(), "");

    // A name of kMax bytes cannot fit anywhere, because any parent adds at least a slash, so
    // makeFrom fails.
    EXPECT_FALSE(SocketPlace::makeFrom(nullptr, nullptr, std::string(kMax, 'n'), kMax));
}

TEST_F(RuntimeFolder, EachPlaceIsNewAndGoesAwayWithItsSocketOnlyOnce) {
    std::string tmp = folder("tmp", 0777);
    auto first = SocketPlace::makeFrom(nullptr, tmp.c_str(), kName, kMax);
    // Two places made from the same tmpdir get distinct folders.
    auto second = SocketPlace::makeFrom(nullptr, tmp.c_str(), kName, kMax);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    ASSERT_TRUE(std::ofstream(first->path()) << "socket");

    const std::string folderOfFirst = first->madeFolder();
    // Moving transfers ownership, so resetting the moved-from optional removes nothing, and the
    // socket file is still there.
    SocketPlace moved = std::move(*first);
    first.reset();  // the moved-from place owns nothing
    EXPECT_TRUE(fs::exists(moved.path()));
    // Move-assigning onto a place first removes the folder it held, along with the file inside,
    // then takes over second's folder.
    moved = std::move(*second);  // the old place goes, socket and folder
    EXPECT_FALSE(fs::exists(folderOfFirst));
    // second is moved from, so resetting it leaves the folder that moved now owns.
    second.reset();
    EXPECT_TRUE(fs::exists(moved.madeFolder()));
}

TEST_F(RuntimeFolder, GivenPathLosesOnlyItsFile) {
    std::string own = folder("own", 0700);
    {
        // A place given an explicit path removes only its file on destruction; the parent folder
        // stays.
        SocketPlace place = SocketPlace::at(own + "/" + kName);
        ASSERT_TRUE(std::ofstream(place.path()) << "socket");
    }
    EXPECT_TRUE(fs::exists(own));
    EXPECT_TRUE(fs::is_empty(own));
}

TEST_F(RuntimeFolder, RuntimeFolderOfAnotherUserIsNotUsed) {
    // Handing a folder to another user with chown needs root privileges, so the test is skipped
    // otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    std::string theirs = folder("theirs", 0700);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    // A 0700 folder owned by another user is refused. With tmpdir unset, the place falls back to a
    // new folder in /tmp.
    auto place = SocketPlace::makeFrom(theirs.c_str(), nullptr, kName, kMax);
    ASSERT_TRUE(place);
    expectPrivateFolderFor(*place);
    EXPECT_EQ(fs::path(place->madeFolder()).parent_path(), "/tmp");
}

}  // namespace
}  // namespace tonavirk

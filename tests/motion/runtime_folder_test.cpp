/*
 * Tests runtimeFolderFrom, which picks a folder from the runtime-folder and TMPDIR values and
 * returns it with one trailing slash. The runtime folder is used only when it is an existing
 * absolute directory that others cannot enter and that the caller owns. Otherwise a non-empty
 * TMPDIR is used, and failing that /tmp/. Each test works under a fresh mkdtemp root that TearDown
 * removes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime_folder.h"

namespace tonavirk {
namespace {

class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tonavirk-runtime-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        root_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string folder(const char* name, mode_t mode) {
        std::string path = root_ + "/" + name;
        // mkdir's mode is reduced by the umask, so chmod sets the exact bits each case relies on.
        mkdir(path.c_str(), mode);
        chmod(path.c_str(), mode);
        return path;
    }
    std::string root_;
};

TEST_F(RuntimeFolder, PrivateRuntimeFolderFirstThenTmpdirThenTmp) {
    std::string own = folder("own", 0700);
    std::string shared = folder("shared", 0755);
    std::string tmp = folder("tmp", 0777);
    using Value = std::optional<std::string>;  // nothing: the variable is unset
    struct Case {
        Value xdg;
        Value tmpdir;
        std::string expected;
    } cases[] = {
        {own, tmp, own + "/"},
        {own + "/", std::nullopt, own + "/"},
        {shared, tmp, tmp + "/"},  // others can enter it
        {root_ + "/missing", tmp, tmp + "/"},
        {"relative/dir", tmp, tmp + "/"},
        {"", tmp + "/", tmp + "/"},
        {std::nullopt, std::nullopt, "/tmp/"},
        {std::nullopt, "", "/tmp/"},
    };
    // Unset variables are passed as null pointers, kept apart from the empty-string cases, which
    // must also fall through.
    for (const auto& c : cases) {
        EXPECT_EQ(runtimeFolderFrom(c.xdg ? c.xdg->c_str() : nullptr, c.tmpdir ? c.tmpdir->c_str() : nullptr),
                  c.expected)
            << c.xdg.value_or("(unset)");
    }
}

TEST_F(RuntimeFolder, RuntimeFolderOfAnotherUserIsNotUsed) {
    // Handing the folder to another uid and gid needs root. The case shows that mode 0700 is not
    // enough when someone else owns the folder.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    std::string theirs = folder("theirs", 0700);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(runtimeFolderFrom(theirs.c_str(), nullptr), "/tmp/");
}

}  // namespace
}  // namespace tonavirk

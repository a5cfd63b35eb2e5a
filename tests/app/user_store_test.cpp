// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/user_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The store's folder sits inside TempDir's folder and does not exist at first, so the store must
// create it.
class UserStoreTest : public TempDir {
protected:
    fs::path folder() const { return dir / "data" / "tonavirk"; }
    // A member needs a value before SetUp runs. It is replaced once dir is known.
    UserStore store{fs::path()};
    void SetUp() override {
        TempDir::SetUp();
        // This must come after TempDir::SetUp, because folder() reads dir.
        store = UserStore(folder());
    }
    json ask(json message) { return store.handle(message); }
    // Returns the whole file byte for byte. A missing file reads as an empty string.
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Creates any missing parent folders. The temporary stream is flushed and closed at the end of
    // the statement.
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // Sorted, so comparisons do not depend on directory order.
    std::vector<std::string> files(const fs::path& where) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(where)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// These are the smallest texts the store accepts: a marker key set to the number 1. The tests
// below refuse version 2 and the string "1".
const std::string session = R"({"tonavirkSession":1,"osc":"127.0.0.1:9000","volume":40})";
const std::string preset = R"({"tonavirkPreset":1,"name":"Drone","voices":[{"name":"A"}]})";

// Dots, slashes and backslashes are removed, so "../../etc/passwd" becomes "etcpasswd". Non-ASCII
// bytes are removed, whitespace runs collapse to one space and are trimmed, and the result is cut
// to 60 characters.
TEST(PresetFileStem, KeepsWordsAndDropsEverythingThatCouldBeAPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Machine drone", "Machine drone"},
        {"  my   preset  ", "my preset"},
        {"../../etc/passwd", "etcpasswd"},
        {".hidden", "hidden"},
        {"a/b\\c", "abc"},
        {"dr\xc3\xb6hnen", "drhnen"},
        {"...", ""},
        {"", ""},
        {std::string(100, 'x'), std::string(60, 'x')},
        {"tab\tand-line_ok", "tab and-line_ok"},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(presetFileStem(name), stem) << name;
}

TEST_F(UserStoreTest, SessionRoundTripsAndIsReplacedWhole) {
    // Before any save, load answers with a null text, not an error.
    EXPECT_EQ(ask({{"type", "session"}, {"op", "load"}}), (json{{"type", "session"}, {"text", nullptr}}));
    // A successful save answers with null.
    EXPECT_TRUE(ask({{"type", "session"}, {"op", "save"}, {"text", session}}).is_null());
    EXPECT_EQ(ask({{"type", "session"}, {"op", "load"}})["text"], session);
    const std::string second = R"({"tonavirkSession":1,"volume":10})";
    EXPECT_TRUE(ask({{"type", "session"}, {"op", "save"}, {"text", second}}).is_null());
    // The second save replaces the file whole, with nothing carried over from the first.
    EXPECT_EQ(read(folder() / "session.json"), second);
    // No temporary file is left behind, and the folder is the user's alone.
    EXPECT_EQ(files(folder()), std::vector<std::string>{"session.json"});
    // Masked with perms::all, the folder must be exactly 0700.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(UserStoreTest, RefusesToSaveWhatIsNotASession) {
    // The last text is one byte over maxSessionBytes.
    const std::vector<std::string> texts = {"",
                                            "not json",
                                            "[1]",
                                            R"({"tonavirkPreset":1})",
                                            R"({"tonavirkSession":2})",
                                            R"({"tonavirkSession":"1"})",
                                            std::string(UserStore::maxSessionBytes + 1, ' ')};
    for (const auto& text : texts) {
        auto answer = ask({{"type", "session"}, {"op", "save"}, {"text", text}});
        // The message is cut to 40 characters so the oversized case stays readable.
        EXPECT_EQ(answer["status"], "error") << text.substr(0, 40);
    }
    // No refused save creates a file.
    EXPECT_FALSE(fs::exists(folder() / "session.json"));
}

TEST_F(UserStoreTest, ACorruptOrForeignSessionIsRefusedAndKeptAside) {
    // A truncated session and valid JSON without the marker.
    const std::vector<std::string> bad = {"{\"tonavirkSession\":1", R"({"some":"other app"})"};
    // Counts refusals to pick the name the kept copy should have.
    int n = 0;
    for (const auto& text : bad) {
        write(folder() / "session.json", text);
        auto answer = ask({{"type", "session"}, {"op", "load"}});
        EXPECT_TRUE(answer["text"].is_null());
        EXPECT_NE(answer["message"].get<std::string>().find("was not a Tonavirk session"), std::string::npos);
        // Set aside, never overwritten: the second refusal gets a name of its own.
        const fs::path kept = folder() / (n++ == 0 ? "session-refused.json" : "session-refused-2.json");
        EXPECT_EQ(read(kept), text);
        // The refused file is moved aside, not copied, so the next load starts empty.
        EXPECT_FALSE(fs::exists(folder() / "session.json"));
    }
    // A later save leaves the refused copy untouched.
    EXPECT_TRUE(ask({{"type", "session"}, {"op", "save"}, {"text", session}}).is_null());
    EXPECT_EQ(read(folder() / "session-refused.json"), bad[0]);
}

TEST_F(UserStoreTest, LinksAreNeitherFollowedNorWrittenThrough) {
    const fs::path outside = dir / "outside.json";
    write(outside, session);
    fs::create_directories(folder());
    fs::create_symlink(outside, folder() / "session.json");
    // session.json is a link to a file outside the folder. It is not read.
    EXPECT_TRUE(ask({{"type", "session"}, {"op", "load"}})["text"].is_null());
    // The save is answered as a success, yet the file behind the link keeps its text.
    EXPECT_TRUE(ask({{"type", "session"}, {"op", "save"}, {"text", R"({"tonavirkSession":1})"}}).is_null());
    EXPECT_EQ(read(outside), session);
    // A data folder that is a link to elsewhere is not used at all.
    fs::remove_all(folder());
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", folder());
    // A data folder that is a directory link makes every save an error, and nothing lands at the
    // target.
    EXPECT_EQ(ask({{"type", "session"}, {"op", "save"}, {"text", session}})["status"], "error");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(UserStoreTest, LibrarySavesRenamesAndDeletesByNameOnly) {
    auto list = ask({{"type", "library"}, {"op", "list"}});
    EXPECT_EQ(list["presets"], json::array());
    // The name goes through presetFileStem, so "../My drone" is saved as "My drone" under
    // presets/, not beside session.json.
    auto saved = ask({{"type", "library"}, {"op", "save"}, {"name", "../My drone"}, {"text", preset}});
    EXPECT_EQ(saved["saved"], "My drone");
    ASSERT_EQ(saved["presets"].size(), 1U);
    // Each entry pairs the file stem with the stored text.
    EXPECT_EQ(saved["presets"][0], (json{{"file", "My drone"}, {"text", preset}}));
    EXPECT_FALSE(fs::exists(folder() / "My drone.json"));
    EXPECT_EQ(read(folder() / "presets" / "My drone.json"), preset);

    ask({{"type", "library"}, {"op", "save"}, {"name", "Other"}, {"text", preset}});
    // Renaming onto an existing name is refused and leaves both files in place.
    auto clash = ask({{"type", "library"}, {"op", "rename"}, {"name", "My drone"}, {"to", "Other"}, {"text", preset}});
    EXPECT_EQ(clash["status"], "error");
    auto renamed =
        ask({{"type", "library"}, {"op", "rename"}, {"name", "My drone"}, {"to", "Night"}, {"text", preset}});
    EXPECT_EQ(renamed["saved"], "Night");
    EXPECT_EQ(files(folder() / "presets"), (std::vector<std::string>{"Night.json", "Other.json"}));
    ask({{"type", "library"}, {"op", "delete"}, {"name", "Other"}});
    EXPECT_EQ(files(folder() / "presets"), std::vector<std::string>{"Night.json"});

    // Refused: no usable name, not a preset, too large; a foreign file in the folder is named, not sent.
    EXPECT_EQ(ask({{"type", "library"}, {"op", "save"}, {"name", "///"}, {"text", preset}})["status"], "error");
    EXPECT_EQ(ask({{"type", "library"}, {"op", "save"}, {"name", "x"}, {"text", "{}"}})["status"], "error");
    EXPECT_EQ(ask({{"type", "library"},
                   {"op", "save"},
                   {"name", "x"},
                   {"text", std::string(UserStore::maxPresetBytes + 1, ' ')}})["status"],
              "error");
    write(folder() / "presets" / "foreign.json", "<html>");
    // Saving under its name leaves the foreign file alone.
    EXPECT_EQ(ask({{"type", "library"}, {"op", "save"}, {"name", "foreign"}, {"text", preset}})["status"], "error");
    EXPECT_EQ(read(folder() / "presets" / "foreign.json"), "<html>");
    list = ask({{"type", "library"}, {"op", "list"}});
    // Only Night is sent. The foreign file is reported by name with a message, and its content is
    // never sent.
    EXPECT_EQ(list["presets"].size(), 1U);
    EXPECT_EQ(list["refused"],
              (json::array({{{"file", "foreign"}, {"message", "the file is not a Tonavirk preset"}}})));
    // Unknown types are answered with null.
    EXPECT_TRUE(ask({{"type", "other"}}).is_null());
}

}  // namespace
}  // namespace tonavirk

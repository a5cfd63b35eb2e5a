// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/user_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace tonavirk {

namespace {

constexpr const char* sessionFile = "session.json";
// A session file the page could not use is kept here instead of being saved over.
constexpr const char* refusedSessionFile = "session-refused.json";
constexpr const char* presetsFolder = "presets";
// The longest preset file stem presetFileStem keeps.
constexpr std::size_t maxStemBytes = 60;
// What one list answer may carry in all.
constexpr std::size_t maxListBytes = 8 * 1024 * 1024;

// Owns at most one file descriptor (-1 for none) and closes it on destruction; it can be moved but
// not copied.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes its own descriptor before taking the other one.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// A folder of ours: made 0700 when missing, then opened without following a link and
// taken only when it is a directory owned by this user.
Fd openOwnFolder(int parent, const char* name) {
    // EEXIST is accepted, so an existing folder passes on to the checks. These run on the opened
    // descriptor rather than the path, so whatever is checked is what gets used.
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return Fd();
    Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.ok() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return Fd();
    return fd;
}

Fd openFolder(const std::filesystem::path& folder, bool presets) {
    // The data folder's parents are the user's own ($XDG_DATA_HOME); ours is made here.
    std::error_code error;
    // Errors are ignored here; if the parents could not be made, the open below fails and nothing
    // is returned.
    std::filesystem::create_directories(folder.parent_path(), error);
    // The parent is opened through any links, as the user's own folder; only our folder, and
    // presets inside it, must pass openOwnFolder.
    Fd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok()) return Fd();
    Fd own = openOwnFolder(parent.get(), folder.filename().c_str());
    if (!presets || !own.ok()) return own;
    return openOwnFolder(own.get(), presetsFolder);
}

// A regular file's text, or nothing (missing, a link, not a file, larger than `limit`).
std::optional<std::string> readFile(int folder, const std::string& name, std::size_t limit, bool* tooLarge = nullptr) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then refuses.
    // O_NOFOLLOW refuses a link.
    Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd.ok() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // The size comes from fstat before anything is read. Only this case sets `tooLarge`, so a
    // caller can tell "too large" from "missing or not a file".
    if (static_cast<std::size_t>(info.st_size) > limit) {
        if (tooLarge) *tooLarge = true;
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    // Interrupted reads are retried. If the file is shorter than fstat said, reading stops at end
    // of file and the text is cut to what was read.
    while (done < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

// Writes the whole text to a temporary file beside `name`, then renames it over `name`:
// a reader sees the old file or the new one, never part of either.
bool writeFile(int folder, const std::string& name, std::string_view text) {
    // Shared by every call, so temporary names within one process differ even across threads.
    static std::atomic<unsigned> serial{0};
    std::string temporary;
    Fd fd;
    // Up to eight names are tried; only a name that already exists (EEXIST) moves on to the next,
    // and O_EXCL guarantees the file opened is a new one.
    for (int attempt = 0; attempt < 8 && !fd.ok(); attempt++) {
        temporary = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-" + name;
        fd = Fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok() && errno != EEXIST) return false;
    }
    if (!fd.ok()) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // The data is flushed to disk before the rename, so the name never points at a file whose
    // contents are not yet written.
    ok = ok && ::fsync(fd.get()) == 0;
    if (ok) ok = ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
    // On any failure the temporary file is removed and `name` is untouched.
    if (!ok) ::unlinkat(folder, temporary.c_str(), 0);
    return ok;
}

// The error answer: the message's type, status "error" and a text for the user.
nlohmann::json error(const char* type, std::string message) {
    return {{"type", type}, {"status", "error"}, {"message", std::move(message)}};
}

std::string textMember(const nlohmann::json& message, const char* key) {
    auto found = message.find(key);
    // A missing or non-text member reads as empty text, which every caller treats as absent.
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// Keeps ASCII letters, digits, '-' and '_'. A space or tab becomes one space, and only after a
// kept character. Everything else, including '.', '/' and non-ASCII bytes, is dropped, and
// trailing spaces go. For example, "  My  preset!" gives "My preset".
std::string presetFileStem(std::string_view name) {
    std::string stem;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool word = g_ascii_isalnum(static_cast<gchar>(byte)) || c == '-' || c == '_';
        if (word) {
            stem += c;
        } else if ((c == ' ' || c == '\t') && !stem.empty() && stem.back() != ' ') {
            stem += ' ';
        }
        // Stops at 60 bytes; a trailing space at the cut is then trimmed, so the result may be 59
        // bytes.
        if (stem.size() >= maxStemBytes) break;
    }
    while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
    return stem;
}

bool isOurDocument(std::string_view text, const char* key) {
    // Parsing without exceptions: bad JSON comes back discarded. The mark must be a number equal
    // to 1 at the top level of an object.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return false;
    auto mark = document.find(key);
    return mark != document.end() && mark->is_number() && *mark == 1;
}

UserStore::UserStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path UserStore::defaultFolder() {
    // The data folder is tonavirk under GLib's user data directory.
    return std::filesystem::path(g_get_user_data_dir()) / "tonavirk";
}

bool UserStore::handles(const nlohmann::json& message) {
    // Only objects whose "type" is "session" or "library" are ours.
    if (!message.is_object()) return false;
    const std::string type = textMember(message, "type");
    return type == "session" || type == "library";
}

nlohmann::json UserStore::handle(const nlohmann::json& message) {
    // Messages that are not ours answer null.
    if (!handles(message)) return nullptr;
    return textMember(message, "type") == "session" ? session(message) : library(message);
}

nlohmann::json UserStore::session(const nlohmann::json& message) {
    const std::string op = textMember(message, "op");
    // The folder is opened and checked again on every request.
    Fd folder = openFolder(folder_, false);
    if (!folder.ok()) return error("session", "The app's data folder " + folder_.string() + " cannot be used.");
    if (op == "load") {
        bool tooLarge = false;
        auto text = readFile(folder.get(), sessionFile, maxSessionBytes, &tooLarge);
        // A missing file, a link or anything that is not a regular file all answer "no saved
        // session" with no message; only a file that exists but is too large or unusable is moved
        // aside.
        if (!text && !tooLarge) return {{"type", "session"}, {"text", nullptr}};
        if (text && isOurDocument(*text, "tonavirkSession")) return {{"type", "session"}, {"text", *text}};
        // Kept aside under a name of its own, so the next save destroys nothing the user may want back.
        std::string kept;
        // Tries session-refused.json, then session-refused-2.json up to -20. RENAME_NOREPLACE
        // never overwrites an earlier kept file; if every try fails, the file stays where it is.
        for (int n = 1; n <= 20 && kept.empty(); n++) {
            std::string name =
                n == 1 ? std::string(refusedSessionFile) : "session-refused-" + std::to_string(n) + ".json";
            if (::renameat2(folder.get(), sessionFile, folder.get(), name.c_str(), RENAME_NOREPLACE) == 0) kept = name;
        }
        std::string where = kept.empty() ? std::string("left in place") : "kept as " + (folder_ / kept).string();
        return {{"type", "session"},
                {"text", nullptr},
                {"message", std::string("The saved session was not a Tonavirk session") +
                                (tooLarge ? " (too large)" : "") + "; it was " + where + " and the defaults loaded."}};
    }
    if (op == "save") {
        const std::string text = textMember(message, "text");
        // The size is checked before parsing, so an oversized text is never parsed.
        if (text.size() > maxSessionBytes) return error("session", "The session is too large to save.");
        if (!isOurDocument(text, "tonavirkSession")) return error("session", "That is not a Tonavirk session.");
        if (!writeFile(folder.get(), sessionFile, text)) return error("session", "The session could not be saved.");
        // A successful save answers null, the same as an unknown op.
        return nullptr;
    }
    return nullptr;
}

nlohmann::json UserStore::library(const nlohmann::json& message) {
    const std::string op = textMember(message, "op");
    // Listing needs no name and opens its own folder.
    if (op == "list") return list();
    Fd folder = openFolder(folder_, true);
    if (!folder.ok()) return error("library", "The app's preset folder cannot be used.");
    // The stem has no '/' or '.', so the file name always stays inside the preset folder.
    const std::string name = presetFileStem(textMember(message, "name"));
    if (name.empty()) return error("library", "A preset needs a name with a letter or digit in it.");
    const std::string file = name + ".json";
    if (op == "save" || op == "rename") {
        const std::string text = textMember(message, "text");
        // Both save and rename carry the preset's text and must pass the size and mark checks.
        if (text.size() > maxPresetBytes) return error("library", "The preset is too large to keep.");
        if (!isOurDocument(text, "tonavirkPreset")) return error("library", "That is not a Tonavirk preset.");
        std::string target = file;
        if (op == "rename") {
            const std::string to = presetFileStem(textMember(message, "to"));
            if (to.empty()) return error("library", "A preset needs a name with a letter or digit in it.");
            target = to + ".json";
            struct stat info {};
            // A rename is refused when the new name exists as anything, including a link, unless
            // it is the same file. Renaming to the same stem just rewrites the text.
            if (target != file && ::fstatat(folder.get(), target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                return error("library", "A preset named \"" + to + "\" is already in the library.");
        } else {
            struct stat info {};
            const bool exists = ::fstatat(folder.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            // Only a preset of ours is saved over; anything else in the folder stays as it is.
            if (exists) {
                // A link, a non-regular file or an oversized file fails readFile and is refused
                // like a foreign document.
                auto old = readFile(folder.get(), file, maxPresetBytes);
                if (!old || !isOurDocument(*old, "tonavirkPreset"))
                    return error("library", "The library folder holds a file named \"" + file +
                                                "\" that is not a Tonavirk preset; choose another name.");
            }
            // Only a new file counts against the limit. It is counted from a full listing, which
            // stops at maxPresets accepted presets.
            if (!exists && list()["presets"].size() >= maxPresets)
                return error("library", "The library is full (" + std::to_string(maxPresets) + " presets).");
        }
        // A rename writes the text under the new name first, then removes the old file. The unlink
        // result is ignored, so a failed unlink leaves both files.
        if (!writeFile(folder.get(), target, text)) return error("library", "The preset could not be saved.");
        if (target != file) ::unlinkat(folder.get(), file.c_str(), 0);
        // Drops ".json" (5 bytes) to report the stem that was written.
        return list(target.substr(0, target.size() - 5));
    }
    if (op == "delete") {
        // Deleting a preset that is not there counts as success.
        if (::unlinkat(folder.get(), file.c_str(), 0) != 0 && errno != ENOENT)
            return error("library", "The preset could not be deleted.");
        return list();
    }
    return nullptr;
}

nlohmann::json UserStore::list(std::string_view saved) {
    nlohmann::json presets = nlohmann::json::array();
    nlohmann::json refused = nlohmann::json::array();
    Fd folder = openFolder(folder_, true);
    if (folder.ok()) {
        // Listed through the folder already opened and checked, never by its path again.
        std::vector<std::string> names;
        // fdopendir takes ownership of the descriptor it gets, so it gets a duplicate, and
        // `folder` stays open for readFile below.
        const int listing = ::dup(folder.get());
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        // If fdopendir fails, the duplicate is still ours to close.
        if (!dir && listing >= 0) ::close(listing);
        while (dir) {
            const dirent* entry = ::readdir(dir);
            if (!entry) break;
            const std::string file = entry->d_name;
            // Only names ending in ".json" with a non-empty stem are considered.
            if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
            const std::string stem = file.substr(0, file.size() - 5);
            // The stem must come back unchanged from presetFileStem. Temporary files such as
            // ".tmp-12-0-x.json" lose their leading dot and are skipped, as is "My  preset.json"
            // with its double space.
            if (presetFileStem(stem) != stem) continue;  // not a name of ours
            names.push_back(stem);
        }
        if (dir) ::closedir(dir);
        // Sorted by byte value, so the order is stable and the limit keeps the first names.
        std::sort(names.begin(), names.end());
        std::size_t total = 0;
        for (const auto& stem : names) {
            // Names past the limit appear in neither list.
            if (presets.size() >= maxPresets) break;
            bool tooLarge = false;
            auto text = readFile(folder.get(), stem + ".json", maxPresetBytes, &tooLarge);
            // A preset is accepted only while the running total stays within maxListBytes; one
            // that would pass it goes to `refused`.
            if (text && isOurDocument(*text, "tonavirkPreset") && total + text->size() <= maxListBytes) {
                total += text->size();
                presets.push_back({{"file", stem}, {"text", *text}});
            } else {
                refused.push_back(
                    {{"file", stem},
                     {"message", tooLarge ? "the file is too large" : "the file is not a Tonavirk preset"}});
            }
        }
    }
    nlohmann::json answer = {{"type", "library"}, {"presets", presets}, {"refused", refused}};
    // "saved" appears only after a save or rename, naming the stem written.
    if (!saved.empty()) answer["saved"] = std::string(saved);
    return answer;
}

}  // namespace tonavirk

// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace tonavirk::sysfs {

// Only the end is trimmed; leading blanks are left for the parsers to remove.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

namespace {
std::string_view withoutLeadingBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}
}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
    text = withoutLeadingBlanks(trimmed(text));
    // from_chars rejects a leading '+' for integers, so it is removed here: " +45000\n" gives
    // 45000.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Overflow makes from_chars report an error, so an out-of-range value gives nothing rather
    // than a clipped number.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<double> parseNumber(std::string_view text) {
    // No '+' is removed here, so "+1.5" does not parse while "-12.5" does.
    text = withoutLeadingBlanks(trimmed(text));
    double value = 0;
    const char* end = text.data() + text.size();
    // from_chars for double is always the C locale, whatever the process locale is.
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

namespace {
// One read from the start: procfs and sysfs make the whole text in one go, and a second
// read at an offset would make it all over again.
ssize_t readFromStart(int fd, char* buffer, std::size_t limit) {
    ssize_t n;
    do {
        // pread at offset 0 needs no seek on a descriptor kept open. A call cut short by a signal
        // is retried. Text longer than `limit` is cut at `limit` bytes.
        n = ::pread(fd, buffer, limit, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}
}  // namespace

std::optional<std::string> readOpenText(int fd, std::size_t limit) {
    // The string is sized to `limit` for the read, then shrunk to the bytes actually read and then
    // to the trimmed length.
    std::string buffer(limit, '\0');
    ssize_t n = readFromStart(fd, buffer.data(), limit);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    buffer.resize(trimmed(buffer).size());
    return buffer;
}

std::optional<std::string> readText(const std::string& path, std::size_t limit) {
    // A fresh KeptFile is used, so the file is opened and closed on each call.
    KeptFile file(path);
    std::string buffer(limit, '\0');
    auto text = file.read(buffer.data(), limit);
    if (!text) return std::nullopt;
    // A copy is needed because `text` points into `buffer`, which dies on return.
    return std::string(trimmed(*text));
}

std::optional<std::int64_t> readInteger(const std::string& path) {
    // Attributes longer than 64 bytes are cut at 64, and parseInteger sees only that part.
    char buffer[64];
    KeptFile file(path);
    auto text = file.read(buffer, sizeof buffer);
    if (!text) return std::nullopt;
    return parseInteger(*text);
}

std::optional<double> readNumber(const std::string& path) {
    char buffer[64];
    KeptFile file(path);
    auto text = file.read(buffer, sizeof buffer);
    if (!text) return std::nullopt;
    return parseNumber(*text);
}

namespace {
// Digit runs compare by value, so "thermal_zone2" sorts before "thermal_zone10".
bool naturalLess(const std::string& a, const std::string& b) {
    // Example: "zone2" against "zone10" matches "zone", then compares the digit runs "2" and "10"
    // by length (1 < 2), so it is less. Leading zeros are dropped first, so "07" equals "7".
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9';
        const bool db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && a[ie] >= '0' && a[ie] <= '9') ++ie;
            while (je < b.size() && b[je] >= '0' && b[je] <= '9') ++je;
            std::string_view na(a.data() + i, ie - i), nb(b.data() + j, je - j);
            while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name ran out: the one with less left over sorts first, so "zone" comes before "zone1"
    // and equal names are not less.
    return (a.size() - i) < (b.size() - j);
}
}  // namespace

std::vector<std::string> listByPrefix(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // An empty prefix matches every entry.
        if (name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir returns entries in no set order; sorting gives callers a stable order.
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

KeptFile::~KeptFile() {
    close();
}

// The moved-from object gets -1, so its destructor closes nothing.
KeptFile::KeptFile(KeptFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
    if (this != &other) {
        // Closes this object's own descriptor before taking the other's, so it is not leaked.
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void KeptFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<std::string_view> KeptFile::read(char* buffer, std::size_t limit) {
    // Opened lazily, on the first read or after a failed read closed it. O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return std::nullopt;
    ssize_t n = readFromStart(fd_, buffer, limit);
    if (n < 0) {
        // Closing on failure makes the next call reopen the path, which picks up a file that was
        // removed and made again.
        close();
        return std::nullopt;
    }
    // The view points into the caller's buffer and is valid only while that buffer is unchanged.
    return std::string_view(buffer, static_cast<std::size_t>(n));
}

double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 500000000 ns give 12.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string driverName(const std::string& folder) {
    std::string link = folder;
    // Works whether `folder` ends in a slash or not.
    if (!link.empty() && link.back() != '/') link += '/';
    link += "device/driver";
    char target[512];
    // readlink does not add a terminator, so only `n` bytes are used. A missing link gives -1,
    // hence nothing. A target of 511 bytes or more is cut short.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    const std::string_view text(target, static_cast<std::size_t>(n));
    const auto slash = text.rfind('/');
    // For example, "../../bus/platform/drivers/acpi-fan" gives "acpi-fan"; a target without a
    // slash is taken whole.
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace tonavirk::sysfs

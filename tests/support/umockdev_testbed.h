// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tonavirk::testing {

// A fake machine: /sys, /dev and /proc of this process answer from a umockdev testbed
// for as long as the object lives. Needs the umockdev preload (see umockdevMain).
class Testbed {
public:
    Testbed() : tb_(umockdev_testbed_new()) {}
    ~Testbed() {
        if (handler_) umockdev_testbed_detach_ioctl(tb_, handlerNode_.c_str(), nullptr);
        g_clear_object(&handler_);
        g_clear_object(&tb_);
    }
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    static bool active() { return umockdev_in_mock_environment(); }

    // Devices from a file in umockdev's text format; lines starting with '#' are comments.
    // With `only`, just the device of that /sys/devices path (to put back a removed one).
    bool addFile(const std::string& path, const std::string& only = {}) {
        std::ifstream in(path);
        if (!in) {
            ADD_FAILURE() << path << ": cannot be read";
            return false;
        }
        std::string text, line;
        bool keep = only.empty();
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '#') continue;
            if (!only.empty() && line.rfind("P: ", 0) == 0) keep = "/sys" + line.substr(3) == only;
            if (keep) text += line + '\n';
        }
        // Blank lines after a header of comments would start an empty description.
        text.erase(0, text.find_first_not_of('\n') == std::string::npos ? text.size() : text.find_first_not_of('\n'));
        GError* error = nullptr;
        bool ok = umockdev_testbed_add_from_string(tb_, text.c_str(), &error);
        if (error) {
            ADD_FAILURE() << path << ": " << error->message;
            g_error_free(error);
        }
        return ok;
    }
    void set(const std::string& syspath, const std::string& name, const std::string& value) {
        umockdev_testbed_set_attribute(tb_, syspath.c_str(), name.c_str(), value.c_str());
    }
    void remove(const std::string& syspath) { umockdev_testbed_remove_device(tb_, syspath.c_str()); }

    // The folder that stands for "/" in redirected paths.
    std::string root() const {
        gchar* dir = umockdev_testbed_get_root_dir(tb_);
        std::string r(dir);
        g_free(dir);
        return r;
    }
    // Writes a file below the fake root, e.g. "proc/net/wireless", in place (an open
    // descriptor sees the new text, as with the kernel's own files).
    void writeFile(const std::string& relative, const std::string& text) {
        const std::string path = root() + "/" + relative;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        std::ofstream(path, std::ios::trunc) << text;
    }
    // A fixture's text with its '#' comment lines left out.
    static std::string fixtureText(const std::string& path) {
        std::ifstream in(path);
        EXPECT_TRUE(in) << path;
        std::string text, line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '#') continue;
            text += line + '\n';
        }
        return text;
    }

    // Hands the ioctls on the device node `node` to `handler` (whose "handle-ioctl"
    // signal the caller connected); detached when the testbed goes.
    bool attachIoctl(const std::string& node, UMockdevIoctlBase* handler) {
        GError* error = nullptr;
        bool ok = umockdev_testbed_attach_ioctl(tb_, node.c_str(), handler, &error);
        if (error) {
            ADD_FAILURE() << node << ": " << error->message;
            g_error_free(error);
        }
        if (ok) {
            handler_ = UMOCKDEV_IOCTL_BASE(g_object_ref(handler));
            handlerNode_ = node;
        }
        return ok;
    }

private:
    UMockdevTestbed* tb_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string handlerNode_;
};

// Runs the tests with umockdev's preload in place, starting the binary again with it
// when it is missing, so that ctest can run the binary directly.
inline int umockdevMain(int argc, char** argv) {
    const char* preload = ::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload")) {
        std::string value = "libumockdev-preload.so.0";
        if (preload && *preload) value += std::string(":") + preload;
        ::setenv("LD_PRELOAD", value.c_str(), 1);
        // AddressSanitizer wants its runtime first; the preload is harmless before it.
        const char* asan = ::getenv("ASAN_OPTIONS");
        std::string options = asan ? asan : "";
        if (options.find("verify_asan_link_order") == std::string::npos) {
            options += std::string(options.empty() ? "" : ":") + "verify_asan_link_order=0";
            ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        }
        ::execv("/proc/self/exe", argv);
        return 127;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace tonavirk::testing

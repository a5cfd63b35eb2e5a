#pragma once

// A fake machine for the real Linux sources: umockdev's testbed diverts /sys, /dev and
// /proc for this process (the preload library must be loaded: see reexecUnderUmockdev).

#include <umockdev.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tonavirk::testing {

// Testbed files carry a header of '#' lines saying what they mirror; umockdev's own
// format has no comments, so they are dropped before loading.
inline std::string readTestbedFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing testbed file " + path);
    std::string line, text;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        text += line;
        text += '\n';
    }
    // Leading blank lines would start an empty device description.
    const auto first = text.find_first_not_of('\n');
    return first == std::string::npos ? std::string() : text.substr(first);
}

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

    void load(const std::string& path) {
        GError* error = nullptr;
        const std::string text = readTestbedFile(path);
        if (!umockdev_testbed_add_from_string(tb_, text.c_str(), &error)) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error(path + ": " + message);
        }
    }

    void set(const std::string& syspath, const char* name, const std::string& value) {
        umockdev_testbed_set_attribute(tb_, syspath.c_str(), name, value.c_str());
    }
    void remove(const std::string& syspath) { umockdev_testbed_remove_device(tb_, syspath.c_str()); }

    // Hands the ioctls on `node` to `handler` (a "handle-ioctl" signal connected by the caller).
    void attachIoctl(const std::string& node, UMockdevIoctlBase* handler) {
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(tb_, node.c_str(), handler, &error)) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error(node + ": " + message);
        }
        handler_ = UMOCKDEV_IOCTL_BASE(g_object_ref(handler));
        handlerNode_ = node;
    }

private:
    UMockdevTestbed* tb_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string handlerNode_;
};

}  // namespace tonavirk::testing

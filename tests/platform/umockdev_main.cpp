// Test entry for binaries that run the real sources on umockdev testbeds: the process
// runs again with umockdev's preload library, which diverts /sys, /dev and /proc.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const char* preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "libumockdev-preload")) {
        std::string value = "libumockdev-preload.so.0";
        if (preload && *preload) value += std::string(":") + preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        // AddressSanitizer wants to be first in the list; the preload goes first here.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":") .append("verify_asan_link_order=0").c_str(), 1);
#ifdef TONAVIRK_TSAN_SUPPRESSIONS
        // umockdev's ioctl worker and GLib's teardown race inside the libraries themselves.
        if (!getenv("TSAN_OPTIONS")) setenv("TSAN_OPTIONS", "suppressions=" TONAVIRK_TSAN_SUPPRESSIONS, 1);
#endif
        execv("/proc/self/exe", argv);
        return 127;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

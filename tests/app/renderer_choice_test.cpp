// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/renderer_choice.h"

#include <gtest/gtest.h>

namespace tonavirk {
namespace {

using Environment = std::map<std::string, std::string>;

TEST(RendererChoiceTest, SoftwareGlGetsTheCheapPathsAndNothingTheUserSetIsOverridden) {
    const EnvironmentSettings cheap{{"GSK_RENDERER", "cairo"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    const std::string llvmpipe = "llvmpipe (LLVM 19.1.7, 256 bits)";
    struct Case {
        const char* name;
        std::string renderer;
        Environment environment;
        EnvironmentSettings expected;
    };
    const Case cases[] = {
        {"llvmpipe", llvmpipe, {}, cheap},
        {"softpipe", "softpipe", {}, cheap},
        {"swrast", "Mesa DRI swrast", {}, cheap},
        {"classic software rasteriser", "Software Rasterizer", {}, cheap},
        {"Mesa's software driver", "swrast", {}, cheap},
        {"software on a display without 3D", "kms_swrast", {}, cheap},
        {"Mesa's driver for a GPU", "radeonsi", {}, {}},
        {"a virtual GPU backed by the host's", "virtio_gpu", {}, {}},
        {"any case", "LLVMPIPE (LLVM 15.0.6, 128 bits)", {}, cheap},
        {"forced software, renderer unknown", "", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, cheap},
        {"forced software, spelled true", "", {{"LIBGL_ALWAYS_SOFTWARE", "true"}}, cheap},
        {"software turned off", "", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, {}},
        {"a GPU", "AMD Radeon Graphics (radeonsi, renoir, LLVM 19.1.7, DRM 3.61)", {}, {}},
        {"another GPU", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", {}, {}},
        {"a GPU named with pipe in it", "NVIDIA GeForce RTX 3060/PCIe/SSE2", {}, {}},
        {"unknown", "", {}, {}},
        {"user chose GSK", llvmpipe, {{"GSK_RENDERER", "ngl"}}, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
        {"user chose an empty GSK", llvmpipe, {{"GSK_RENDERER", ""}}, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
        {"user disabled compositing",
         llvmpipe,
         {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}},
         {{"GSK_RENDERER", "cairo"}}},
        {"user forced compositing", llvmpipe, {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, {{"GSK_RENDERER", "cairo"}}},
        {"user chose both", llvmpipe, {{"GSK_RENDERER", "gl"}, {"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseRenderer(c.renderer, c.environment), c.expected) << c.name;
    }
}

TEST(RendererChoiceTest, FramesAreDrawnOnTheProcessorWhenEitherCheapPathIsInEffect) {
    struct Case {
        const char* name;
        Environment environment;
        bool expected;
    };
    const Case cases[] = {
        {"nothing chosen", {}, false},
        {"both cheap paths", {{"GSK_RENDERER", "cairo"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, true},
        {"cairo alone", {{"GSK_RENDERER", "cairo"}}, true},
        {"cairo in capitals", {{"GSK_RENDERER", "Cairo"}}, true},
        {"WebKit without compositing alone", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "yes"}}, true},
        {"GL renderers, compositing", {{"GSK_RENDERER", "ngl"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, false},
        {"forced compositing", {{"GSK_RENDERER", "vulkan"}, {"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drawsFramesOnProcessor(c.environment), c.expected) << c.name;
    }
}

TEST(RendererChoiceTest, TheProbeFollowsTheBackendsGtkTries) {
    using enum DisplayBackend;
    struct Case {
        const char* name;
        Environment environment;
        std::vector<DisplayBackend> expected;
    };
    const Case cases[] = {
        // Wayland first, even where DISPLAY is set too (Xwayland's).
        {"GTK's own order", {}, {wayland, x11}},
        {"any", {{"GDK_BACKEND", "*"}}, {wayland, x11}},
        {"X11 asked for", {{"GDK_BACKEND", "x11"}}, {x11}},
        {"Wayland asked for", {{"GDK_BACKEND", "wayland"}}, {wayland}},
        {"X11 first, then any", {{"GDK_BACKEND", "x11,*"}}, {x11, wayland}},
        {"capitals", {{"GDK_BACKEND", "X11"}}, {x11}},
        {"a backend without GL to ask", {{"GDK_BACKEND", "broadway"}}, {}},
        {"an empty entry and an unknown one", {{"GDK_BACKEND", ",nonsense,wayland"}}, {wayland}},
        {"empty", {{"GDK_BACKEND", ""}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayBackends(c.environment), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tonavirk

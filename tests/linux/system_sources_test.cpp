// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/system_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "support/fixture_machine.h"

namespace tonavirk {
namespace {

// Runs against the real root "/". idleSeconds is overridden so the result does not hang on the
// session, and a loopback link "lo" with statistics is expected.
TEST(LinuxSystemSourcesTest, ListTheRunningLinks) {
    LinuxSystemSources::Overrides overrides;
    overrides.idleSeconds = [] { return std::optional<double>(0.0); };
    LinuxSystemSources sources("/", std::move(overrides));
    std::vector<LinkEntry> links;
    ASSERT_TRUE(sources.links(links));
    EXPECT_TRUE(
        std::any_of(links.begin(), links.end(), [](const LinkEntry& e) { return e.name == "lo" && e.hasStats; }));
}

// The "laptop" tree must give the same figures whether its root has "", "/" or "//" appended. Idle
// seconds and uptime are overridden, so those two checks show the overrides are what the sources
// return.
TEST(LinuxSystemSourcesTest, EachFigureFromItsPartUnderTheRootWithOrWithoutSlashes) {
    testing::FixtureMachine m("laptop");
    for (const std::string suffix : {"", "/", "//"}) {
        LinuxSystemSources::Overrides overrides;
        overrides.idleSeconds = [] { return std::optional<double>(12.5); };
        overrides.uptime = [] { return 7.0; };
        LinuxSystemSources sources(m.root.string() + suffix, std::move(overrides));
        EXPECT_EQ(sources.thermalState(), ThermalState::serious) << suffix;  // TCPU is past its passive trip
        EXPECT_EQ(sources.thermalZones().size(), 4u) << suffix;
        EXPECT_TRUE(sources.cpuTicks()) << suffix;
        EXPECT_EQ(sources.memoryLevel(), 35.0) << suffix;
        EXPECT_EQ(sources.idleSeconds(), 12.5) << suffix;
        EXPECT_EQ(sources.uptime(), 7.0) << suffix;
    }
}

}  // namespace
}  // namespace tonavirk

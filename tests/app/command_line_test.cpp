// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <glib.h>

#include "app/reader_table.h"

namespace tonavirk {
namespace {

using Mode = CommandLine::Mode;

// The table fixes the precedence: --help or -h wins over any other mode given with it, a repeated
// option is accepted, and any two of --sensors, --catalogue and --version are refused with both
// named in the order they were typed. An unknown option, a bare argument or even an empty argument
// gives Mode::error and is quoted in the message.
TEST(CommandLineTest, ModesAndMistakes) {
    const struct {
        std::vector<std::string_view> args;
        Mode mode;
        std::string error;
    } cases[] = {
        {{}, Mode::window, ""},
        {{"--sensors"}, Mode::sensors, ""},
        {{"--catalogue"}, Mode::catalogue, ""},
        {{"--catalogue", "--help"}, Mode::help, ""},
        {{"--version"}, Mode::version, ""},
        {{"--help"}, Mode::help, ""},
        {{"-h"}, Mode::help, ""},
        {{"--sensors", "--sensors"}, Mode::sensors, ""},
        {{"--sensors", "--help"}, Mode::help, ""},
        {{"--help", "--version"}, Mode::help, ""},
        {{"--sensors", "--version"}, Mode::error, "--sensors and --version cannot be given together"},
        {{"--catalogue", "--sensors"}, Mode::error, "--catalogue and --sensors cannot be given together"},
        {{"--version", "--catalogue"}, Mode::error, "--version and --catalogue cannot be given together"},
        {{"--sensor"}, Mode::error, "unknown option '--sensor'"},
        {{"--sensors", "-x"}, Mode::error, "unknown option '-x'"},
        {{"file.json"}, Mode::error, "unexpected argument 'file.json'"},
        {{""}, Mode::error, "unexpected argument ''"},
    };
    for (const auto& c : cases) {
        const auto line = parseCommandLine(c.args);
        // Only the first argument labels a failing case, with "(none)" for the empty list, so
        // cases that begin alike, such as the several starting with --sensors, show the same
        // label.
        const std::string shown = c.args.empty() ? "(none)" : std::string(c.args.front());
        EXPECT_EQ(line.mode, c.mode) << shown;
        EXPECT_EQ(line.error, c.error) << shown;
    }
    // usageText is only checked to mention the options, not for its exact wording.
    EXPECT_NE(usageText().find("--sensors"), std::string::npos);
    EXPECT_NE(usageText().find("--catalogue"), std::string::npos);
}

// Per the table, --osc takes its target from the next argument or after '=', may be repeated, and
// keeps the targets in order. Brackets are stripped from an IPv6 host: "[::1]:2" gives host "::1",
// port 2. --no-window turns window mode into headless mode, but only when at least one target is
// given, and --help still wins over it.
TEST(CommandLineTest, OscTargetsAndTheHeadlessMode) {
    const struct {
        std::vector<std::string_view> args;
        Mode mode;
        std::vector<OscTarget> targets;
        std::string error;
    } cases[] = {
        {{"--osc", "127.0.0.1:9000"}, Mode::window, {{"127.0.0.1", 9000}}, ""},
        {{"--osc=h:1", "--no-window", "--osc", "[::1]:2"}, Mode::headless, {{"h", 1}, {"::1", 2}}, ""},
        {{"--no-window", "--osc", "h:1"}, Mode::headless, {{"h", 1}}, ""},
        {{"--no-window", "--help"}, Mode::help, {}, ""},
        {{"--no-window"}, Mode::error, {}, "--no-window needs at least one --osc HOST:PORT to stream to"},
        {{"--osc"}, Mode::error, {}, "--osc needs a target: --osc HOST:PORT"},
        {{"--osc", "h:0", "--no-window"}, Mode::error, {}, "--osc: port out of range in 'h:0' (1-65535)"},
        {{"--osc=", "--no-window"}, Mode::error, {}, "--osc: no port in '' (HOST:PORT)"},
        // The target is taken as the value even when it looks like an option.
        {{"--osc", "--no-window"}, Mode::error, {}, "--osc: no port in '--no-window' (HOST:PORT)"},
        {{"--sensors", "--osc", "h:1"}, Mode::error, {}, "--osc cannot be given with --sensors"},
        {{"--no-window", "--osc", "h:1", "--version"}, Mode::error, {}, "--no-window cannot be given with --version"},
    };
    for (const auto& c : cases) {
        const auto line = parseCommandLine(c.args);
        std::string shown;
        // The whole command line, joined with spaces, labels a failure here, because cases often
        // share their first argument.
        for (auto a : c.args) shown += std::string(a) + " ";
        EXPECT_EQ(line.mode, c.mode) << shown;
        // Every error case expects no targets, so a failed parse leaves oscTargets empty even
        // after a valid --osc, as in "--sensors --osc h:1".
        EXPECT_EQ(line.oscTargets, c.targets) << shown;
        EXPECT_EQ(line.error, c.error) << shown;
    }
    EXPECT_NE(usageText().find("--no-window"), std::string::npos);
}

// Each Discovery logs one debug message per skipped entry, prefixed with its name. Then it logs
// either "no NAME: reason" when it has no sensor to read, or "NAME: reads LABEL at PATH (driver
// D)" for each sensor it reads. The battery case has no sensor and a reason. The chip case has one
// sensor and an empty reason.
TEST(DiscoveryLogTest, EveryDecisionIsOneDebugMessageOfTheAppsDomain) {
    std::vector<std::string> messages;
    const guint handler = g_log_set_handler(
        "tonavirk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
        [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer data) {
            // The vector travels through g_log's user-data pointer because a lambda without
            // captures is needed to convert to the plain C function pointer the handler takes.
            // Messages at other levels are dropped.
            if (level & G_LOG_LEVEL_DEBUG) static_cast<std::vector<std::string>*>(data)->push_back(message);
        },
        &messages);
    Discovery battery{"battery",
                      {},
                      {"hidpp_battery_0 (Battery, Device scope): a device's own battery, not the computer's"},
                      "only a Device-scope battery found at /sys/class/power_supply/hidpp_battery_0"};
    Discovery chip{"chip temperature",
                   {{"Package id 0", "/sys/class/hwmon/hwmon4/temp1_input", "coretemp"}},
                   {"hwmon2 (nvme): a drive's sensor, never read: each read sends the drive a command that keeps it "
                    "awake"},
                   ""};
    logDiscovery(battery);
    logDiscovery(chip);
    // The handler is removed before the comparison, so later tests' logging in this domain is not
    // collected into a vector that no longer exists.
    g_log_remove_handler("tonavirk", handler);
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "battery: hidpp_battery_0 (Battery, Device scope): a device's own battery, not the computer's",
                  "no battery: only a Device-scope battery found at /sys/class/power_supply/hidpp_battery_0",
                  "chip temperature: hwmon2 (nvme): a drive's sensor, never read: each read sends the drive a command "
                  "that keeps it awake",
                  "chip temperature: reads Package id 0 at /sys/class/hwmon/hwmon4/temp1_input (driver coretemp)"}));
}

}  // namespace
}  // namespace tonavirk

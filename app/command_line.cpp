// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/command_line.h"

namespace tonavirk {

namespace {

// Turns the arguments after the program name into one CommandLine: a single mode, any number of
// OSC targets, and a no-window flag that becomes the headless mode at the end. Parsing walks the
// list left to right and returns an error result at the first bad argument. After the loop, a few
// checks reject flags that make no sense together. optionOf turns a mode back into its option for
// error messages.
const char* optionOf(CommandLine::Mode mode) {
    switch (mode) {
        case CommandLine::Mode::sensors:
            return "--sensors";
        case CommandLine::Mode::catalogue:
            return "--catalogue";
        case CommandLine::Mode::version:
            return "--version";
        default:
            return "--help";
    }
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
    CommandLine line;
    bool noWindow = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        CommandLine::Mode mode;
        // Both "--osc HOST:PORT" and "--osc=HOST:PORT"; substr(6) skips the six characters of
        // "--osc=".
        if (arg == "--osc" || arg.starts_with("--osc=")) {
            std::string_view value;
            if (arg != "--osc") {
                value = arg.substr(6);
            } else if (i + 1 < args.size()) {
                // The next argument is always taken as the value, so "--osc --help" parses
                // "--help" as the target.
                value = args[++i];
            } else {
                return {CommandLine::Mode::error, "--osc needs a target: --osc HOST:PORT"};
            }
            auto target = parseOscTarget(value);
            if (!target) return {CommandLine::Mode::error, "--osc: " + target.error()};
            // Targets keep their command-line order and repeats are all kept.
            line.oscTargets.push_back(*std::move(target));
            continue;
        }
        // Only noted here: the checks after the loop decide what it means, so its position does
        // not matter.
        if (arg == "--no-window") {
            noWindow = true;
            continue;
        }
        if (arg == "--sensors") {
            mode = CommandLine::Mode::sensors;
        } else if (arg == "--catalogue") {
            mode = CommandLine::Mode::catalogue;
        } else if (arg == "--help" || arg == "-h") {
            mode = CommandLine::Mode::help;
        } else if (arg == "--version") {
            mode = CommandLine::Mode::version;
        } else {
            // A leading dash counts as an unknown option; anything else is a stray argument.
            const bool option = arg.starts_with("-");
            return {CommandLine::Mode::error,
                    std::string(option ? "unknown option " : "unexpected argument ") + "'" + std::string(arg) + "'"};
        }
        // Help wins over everything; otherwise one mode at a time.
        if (mode == CommandLine::Mode::help || line.mode == CommandLine::Mode::help) {
            // Help absorbs any mode given before or after it: "--version --help" and "--help
            // --version" both give help. A conflict found earlier still wins, as in "--sensors
            // --catalogue --help".
            line.mode = CommandLine::Mode::help;
        } else if (line.mode != CommandLine::Mode::window && line.mode != mode) {
            // "--sensors --catalogue" gives "--sensors and --catalogue cannot be given together";
            // repeating the same option is accepted, since line.mode equals mode.
            return {CommandLine::Mode::error,
                    std::string(optionOf(line.mode)) + " and " + optionOf(mode) + " cannot be given together"};
        } else {
            line.mode = mode;
        }
    }
    // Help skips the checks below, so "--help --no-window" still prints the help text.
    if (line.mode == CommandLine::Mode::help) return line;
    // Checked first, so "--sensors --no-window" reports the missing --osc rather than the mode
    // conflict.
    if (noWindow && line.oscTargets.empty()) {
        return {CommandLine::Mode::error, "--no-window needs at least one --osc HOST:PORT to stream to"};
    }
    if (line.mode != CommandLine::Mode::window && (noWindow || !line.oscTargets.empty())) {
        // When both flags are present, only --no-window is named, as in "--version --no-window
        // --osc h:1".
        return {CommandLine::Mode::error,
                std::string(noWindow ? "--no-window" : "--osc") + " cannot be given with " + optionOf(line.mode)};
    }
    // Headless is reached only from window mode, with at least one target.
    if (noWindow) line.mode = CommandLine::Mode::headless;
    return line;
}

// Kept in step by hand with parseCommandLine; a new option needs a line in both.
std::string usageText() {
    return "Usage: tonavirk [--osc HOST:PORT ...] [--no-window]\n"
           "       tonavirk [--sensors | --catalogue | --version | --help]\n"
           "\n"
           "Plays your computer's sensors as a musical instrument: a window with the\n"
           "instrument page, fed twenty times a second.\n"
           "\n"
           "  --osc HOST:PORT  also send every reading, as it is read, as an OSC message over\n"
           "             UDP to HOST:PORT ([ADDRESS]:PORT for IPv6): address /tonavirk/ and the\n"
           "             channel id with '/' for '.' (/tonavirk/mac/cpu), one float; may be repeated\n"
           "  --no-window  with --osc: no window, page or server, only OSC, until Ctrl+C or\n"
           "             SIGTERM\n"
           "  --sensors  print what each sensor reader found on this computer (device, file,\n"
           "             driver), its first readings, and why any channel is missing; then exit\n"
           "  --catalogue  print every channel the app can offer (id, label, unit, range,\n"
           "               rate, reader) as JSON and exit\n"
           "  --version  print the version and exit\n"
           "  --help     print this text and exit\n"
           "\n"
           "G_MESSAGES_DEBUG=tonavirk logs each decision the readers take when they look for\n"
           "their sensors.\n";
}

}  // namespace tonavirk

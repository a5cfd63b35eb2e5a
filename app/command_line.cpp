#include "app/command_line.h"

namespace tonavirk {

namespace {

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
    for (auto arg : args) {
        CommandLine::Mode mode;
        if (arg == "--sensors") {
            mode = CommandLine::Mode::sensors;
        } else if (arg == "--catalogue") {
            mode = CommandLine::Mode::catalogue;
        } else if (arg == "--help" || arg == "-h") {
            mode = CommandLine::Mode::help;
        } else if (arg == "--version") {
            mode = CommandLine::Mode::version;
        } else {
            const bool option = arg.starts_with("-");
            return {CommandLine::Mode::error,
                    std::string(option ? "unknown option " : "unexpected argument ") + "'" + std::string(arg) + "'"};
        }
        // Help wins over everything; otherwise one mode at a time.
        if (mode == CommandLine::Mode::help || line.mode == CommandLine::Mode::help) {
            line.mode = CommandLine::Mode::help;
        } else if (line.mode != CommandLine::Mode::window && line.mode != mode) {
            return {CommandLine::Mode::error,
                    std::string(optionOf(line.mode)) + " and " + optionOf(mode) + " cannot be given together"};
        } else {
            line.mode = mode;
        }
    }
    return line;
}

std::string usageText() {
    return "Usage: tonavirk [--sensors | --catalogue | --version | --help]\n"
           "\n"
           "Plays your computer's sensors as a musical instrument: a window with the\n"
           "instrument page, fed twenty times a second.\n"
           "\n"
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

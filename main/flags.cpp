/*
 * Parses the arguments one at a time until a non-option, a lone "-", or "--". Each option takes
 * one or two dashes and an optional =value. An option other than list-devices, h or help stops the
 * parse at once with an Error outcome, and h or help stops it with Help. usageText builds the help
 * listing from the same name and usage constants.
 */
#include "main/flags.h"

#include "base/go_json.h"

namespace trevanik::main {

namespace {

constexpr const char* kListDevices = "list-devices";
constexpr const char* kListDevicesUsage = "List all available media devices and exit";

// Each match sets out and returns true in one comma expression; with no match out is left as it
// was.
bool parseBool(const std::string& text, bool& out) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) return out = true, true;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) return out = false, true;
    }
    return false;
}

Flags failure(std::string message) {
    Flags f;
    f.outcome = Flags::Outcome::Error;
    f.message = std::move(message);
    return f;
}

}  // namespace

Flags parseFlags(const std::vector<std::string>& args) {
    Flags flags;
    for (const std::string& arg : args) {
        // A lone "-" or any argument not starting with '-' ends the loop; for {"-list-devices",
        // "file", "-h"}, "-h" is never seen.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the options
            dashes = 2;
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure("bad flag syntax: " + arg);
        }
        bool hasValue = false;
        std::string value;
        // For "--list-devices=false", name is "list-devices=false", eq is 12, value becomes
        // "false" and name "list-devices".
        if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
            hasValue = true;
            value = name.substr(eq + 1);
            name.erase(eq);
        }
        if (name != kListDevices) {
            if (name == "h" || name == "help") {
                flags.outcome = Flags::Outcome::Help;
                return flags;
            }
            return failure("flag provided but not defined: -" + name);
        }
        // A bare flag means true; when the flag is repeated, the last one wins.
        if (!hasValue) {
            flags.listDevices = true;
        } else if (!parseBool(value, flags.listDevices)) {
            return failure("invalid boolean value " + goQuote(value) + " for -" + name +
                           ": parse error");
        }
    }
    return flags;
}

std::string usageText(const std::string& program) {
    return "Usage of " + program + ":\n  -" + kListDevices + "\n    \t" + kListDevicesUsage + "\n";
}

}  // namespace trevanik::main

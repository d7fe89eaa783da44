// trevanik's command line: one boolean option, parsed by the usual single-dash flag rules.
#pragma once

#include <string>
#include <vector>

namespace trevanik::main {

struct Flags {
    enum class Outcome {
        Run,    // go on with the parsed options
        Help,   // print the usage, exit 0
        Error,  // print message and usage, exit 2
    };
    Outcome outcome = Outcome::Run;
    bool listDevices = false;
    std::string message;  // the parser's error line for Outcome::Error
};

// Parses the arguments after the program name. Options take one or two dashes; a boolean option
// takes a value only as name=value, never from the next argument; parsing stops at "--" or at the
// first argument that is not an option, and what follows is ignored.
Flags parseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option, newline-terminated.
std::string usageText(const std::string& program);

}  // namespace trevanik::main

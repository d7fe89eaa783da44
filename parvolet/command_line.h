// The command line of parvolet: argument rules, usage text and the checks of input and output.
#pragma once

#include <optional>
#include <string>

#include "parvolet/hls_config.h"

namespace parvolet {

// Writes the usage text to standard output.
void printUsage(const std::string& programName);

// True when the address begins with one of the stream schemes (case-sensitive).
bool isStreamUri(const std::string& input);

bool validateInput(const std::string& input);
bool validateOutputDirectory(const std::string& path);

// Applies the argument rules; prints the usage and returns nothing when they fail. The
// returned configuration has the defaults plus the two paths and enableJavaScript.
std::optional<HLSConfig> parseArguments(int argc, const char* const* argv);

}  // namespace parvolet

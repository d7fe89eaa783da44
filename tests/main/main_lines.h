// trevanik's console lines of its "main" component, as the tests of the whole program compare them.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace trevanik::testing {

// Lines of the "main" component, without their time ("INFO [main]: ...").
inline std::vector<std::string> mainLines(const std::string& out) {
    std::vector<std::string> lines;
    static const std::regex line(R"(\[[0-9:]{8}\] ([A-Z]+ \[main\]: [^\n]*))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        lines.push_back((*it)[1]);
    }
    return lines;
}

inline const std::vector<std::string> kStartLines = {
    "INFO [main]: Starting background runner services...",
    "INFO [main]: All background services are running.",
    "INFO [main]: Starting GUI. This will block until the application exits.",
};

// The orderly shutdown, however the main loop ended.
inline const std::vector<std::string> kShutdownLines = {
    "INFO [main]: GUI closed. Beginning graceful shutdown sequence.",
    "INFO [main]: Stopping scheduler...",
    "INFO [main]: Stopping OBS client...",
    "INFO [main]: Stopping web server...",
    "INFO [main]: Stopping media source manager...",
    "INFO [main]: Closing logger...",
    "DEBUG [main]: Application shutdown complete.",
};

}  // namespace trevanik::testing

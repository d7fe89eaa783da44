/*
 * Measures a browser's process group from /proc. groupUse adds up the CPU ticks of every process
 * in the group, and waitingIn reads the state and wait channel of one process. StartProgress keeps
 * the group's ticks and time at a look; workedSinceLook compares the CPU used since then with a
 * share of the wall time and looks again.
 */
#include "parvolet/browser/chromium/start_progress.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace parvolet::browser::chromium {

namespace {

std::string readAll(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

GroupUse groupUse(pid_t group) {
    GroupUse use;
    std::error_code ec;
    // A process that ends during the scan gives an empty read, has no ')' and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readAll(entry.path().string() + "/stat");
        // The fields after the name, which is in parentheses and may hold any character:
        // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long long ppid = 0, pgrp = 0, skip = 0, utime = 0, stime = 0;
        fields >> state >> ppid >> pgrp;
        // Skips session, tty, tpgid, flags, minflt, cminflt, majflt and cmajflt.
        for (int i = 0; i < 8; ++i) fields >> skip;
        fields >> utime >> stime;
        if (!fields || pgrp != group) continue;
        use.ticks += utime + stime;
        ++use.processes;
    }
    return use;
}

std::string waitingIn(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string stat = readAll(dir + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return "";
    const char state = stat[close + 2];
    const std::string wchan = readAll(dir + "/wchan");
    switch (state) {
        case 'R': return "running";
        case 'D':
            return "in an uninterruptible wait" +
                   (wchan.empty() || wchan == "0" ? "" : " in " + wchan);
        case 'S': return "sleeping" + (wchan.empty() || wchan == "0" ? "" : " in " + wchan);
        case 'T':
        case 't': return "stopped";
        case 'Z': return "ended";
        default: return std::string("in state ") + state;
    }
}

void StartProgress::look() {
    ticksAtLook = groupUse(group).ticks;
    lookedAt = std::chrono::steady_clock::now();
}

void StartProgress::lookIfOlderThan(std::chrono::milliseconds age) {
    if (std::chrono::steady_clock::now() - lookedAt > age) look();
}

bool StartProgress::workedSinceLook(double share, double& used, double& seconds) {
    const int64_t before = ticksAtLook;
    const auto since = lookedAt;
    look();
    // Ticks become seconds through the system's tick rate, read once.
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    used = static_cast<double>(ticksAtLook - before) / static_cast<double>(ticksPerSecond);
    seconds = std::chrono::duration<double>(lookedAt - since).count();
    // For example, with share 0.1 over 10 seconds, using 0.5 CPU seconds is below 1.0 and gives
    // false.
    return used >= share * seconds;
}

}  // namespace parvolet::browser::chromium

#include "platform/linux/process/live_owner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::process {

namespace {

// A process's start is kept in ticks of the boot clock (10 ms) and a file's time may lag the wall
// clock by a tick of its own: a start this little after the file's time may still be before it.
constexpr double kClockGrainSeconds = 0.1;

std::optional<std::string> procFile(pid_t pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether /proc shows this process's PID namespace, in which `pid` is the number kill() meant.
bool procShowsOwnNamespace() {
    char link[32] = {};
    const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
    return n > 0 &&
           std::string_view(link, static_cast<std::size_t>(n)) == std::to_string(::getpid());
}

// The process a number belongs to: itself for a process, another for a thread.
std::optional<pid_t> threadGroup(pid_t pid) {
    const auto status = procFile(pid, "status");
    if (!status) return std::nullopt;
    const std::size_t at = status->find("\nTgid:");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream line(status->substr(at + 6));
    long group = 0;
    if (!(line >> group)) return std::nullopt;
    return static_cast<pid_t>(group);
}

// When the process started, in seconds of the boot clock.
std::optional<double> startedAt(pid_t pid) {
    const auto stat = procFile(pid, "stat");
    if (!stat) return std::nullopt;
    // The name in parentheses may hold anything, spaces and parentheses too: the fields that
    // follow come after the last ')'. The start is the 20th of them (field 22 of the line).
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string skipped;
    for (int i = 0; i < 19; ++i) fields >> skipped;
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return std::nullopt;
    return static_cast<double>(ticks) / static_cast<double>(perSecond);
}

double seconds(const timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace

bool isLiveOwner(pid_t pid, const timespec& madeAt) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    if (!procShowsOwnNamespace()) return true;
    const auto group = threadGroup(pid);
    const auto started = startedAt(pid);
    if (!group || !started) return true;
    if (*group != pid) return false;
    // Both ages as of now: the process's on the boot clock, the file's on the wall clock.
    timespec boot{}, wall{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
        ::clock_gettime(CLOCK_REALTIME, &wall) != 0) {
        return true;
    }
    const double processAge = seconds(boot) - *started;
    const double madeAgo = seconds(wall) - seconds(madeAt);
    return processAge + kClockGrainSeconds >= madeAgo;
}

}  // namespace platform::process

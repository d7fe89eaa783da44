#include "platform/linux/audio/user_server.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::audio {

namespace {

namespace fs = std::filesystem;

std::string named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

std::string homeFolder() {
    if (std::string home = named("HOME"); !home.empty()) return home;
    const passwd* user = ::getpwuid(::getuid());
    return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

// The library's folder of the user: the old ~/.pulse where it is still there.
fs::path pulseFolder(const fs::path& home) {
    std::error_code ec;
    if (fs::is_directory(home / ".pulse", ec)) return home / ".pulse";
    if (std::string config = named("XDG_CONFIG_HOME"); !config.empty()) {
        return fs::path(config) / "pulse";
    }
    return home / ".config" / "pulse";
}

// The machine's identifier as the library reads it, the host name where the system has none.
std::string machineId() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string line;
        if (std::ifstream in(file); in && std::getline(in, line) && !line.empty()) return line;
    }
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) != 0) return "";
    return host.data();
}

}  // namespace

std::string userServerWithoutRuntimeFolder() {
    if (!named("XDG_RUNTIME_DIR").empty() || !named("PULSE_SERVER").empty() ||
        !named("PULSE_RUNTIME_PATH").empty()) {
        return "";
    }
    const std::string home = homeFolder();
    const std::string machine = machineId();
    if (home.empty() || machine.empty()) return "";
    const fs::path runtime = pulseFolder(home) / (machine + "-runtime");
    // As the library checks it before use: the link leads to a folder of the user's only.
    struct stat folder {};
    if (::stat(runtime.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != ::getuid() || (folder.st_mode & 0777) != 0700) {
        return "";
    }
    const fs::path socket = runtime / "native";
    struct stat server {};
    if (::stat(socket.c_str(), &server) != 0 || !S_ISSOCK(server.st_mode)) return "";
    return "unix:" + socket.string();
}

}  // namespace platform::audio

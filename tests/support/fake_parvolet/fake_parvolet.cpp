// Stand-in segmenter for tests: "parvolet <address> <folder>". It writes its process number to
// "fake.pid" in the folder; the address
// "fake://MODE[/ARG][?query]" (user information allowed before MODE; "http://" or "https://" in
// place of "fake://" for a web page) chooses what it does:
//   ready      a preliminary playlist, then one with a segment entry at once; more segments
//              until it is asked to end
//   late/MS    the preliminary playlist at once, the segment entry after MS milliseconds
//   never      the preliminary playlist and an error line naming the address; never a segment
//   stubborn   like ready, but ignores the terminate request
//   crash      one error line, then ends at once with a failure
//   missing    a few lines, the last naming the address as a file that does not exist, then
//              ends at once with a failure
//   short      a whole playlist of three segments with its end tag, then ends at once, as for a
//              file shorter than the first look at the playlist
//   chatty     5120 bytes of standard error in 64-byte lines, then never a segment
//   steps      the step lines of a page run's start up to the page's load, in pieces, with an
//              error line between them; then never a segment
//   steps/only the same without the error line
//   helper     starts a helper process that ignores the terminate request and writes its number
//              to "helper.pid"; then like ready
//   probe      writes "probe.txt" (its open descriptors, whether it leads its process group, its
//              blocked signals, its parent-death signal, its arguments, where standard input and
//              output go); then like ready
#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/step_line.h"

namespace {

volatile sig_atomic_t terminated = 0;

void onTerminate(int) {
    terminated = 1;
}

std::string folder;
int probeArgc = 0;
char** probeArgv = nullptr;

void writeFile(const std::string& name, const std::string& text) {
    // Written beside and renamed, as a segmenter replaces its playlist.
    std::string tmp = folder + "/." + name + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(tmp.c_str(), (folder + "/" + name).c_str());
}

void preliminaryPlaylist() {
    writeFile("playlist.m3u8",
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
              "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:EVENT\n");
}

void segmentPlaylist(int segments, bool ended = false) {
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < segments; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "part0_segment%03d.ts", i);
        writeFile(name, "not really MPEG-TS");
        text += "#EXTINF:2.000000,\n" + std::string(name) + "\n";
    }
    if (ended) text += "#EXT-X-ENDLIST\n";
    writeFile("playlist.m3u8", text);
}

void logLine(const char* level, const std::string& text) {
    std::string line = "[2026-01-01 00:00:00] [" + std::string(level) + "] " + text + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
}

void errorLine(const std::string& text) {
    logLine("ERROR", text);
}

void infoLine(const std::string& text) {
    logLine("INFO", text);
}

// Segments every 200 ms until asked to end (or, when the request is ignored, until killed).
int runSegments() {
    for (int i = 1; !terminated; ++i) {
        segmentPlaylist(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}

void idleUntilTerminated() {
    while (!terminated) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string readLink(const std::string& path) {
    char buf[512];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

void writeProbe() {
    std::ostringstream out;
    out << "fds:";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (std::atoi(e->d_name) != own) out << ' ' << e->d_name;
        }
        ::closedir(d);
    }
    out << "\nleader: " << (::getpgrp() == ::getpid() ? "yes" : "no") << "\n";
    int deathSignal = 0;
    ::prctl(PR_GET_PDEATHSIG, &deathSignal);
    out << "parent-death signal: " << deathSignal << "\n";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out << line << "\n";
    }
    out << "args:";
    for (int i = 1; i < probeArgc; ++i) out << " [" << probeArgv[i] << "]";
    out << "\nstdin: " << readLink("/proc/self/fd/0") << "\nstdout: " << readLink("/proc/self/fd/1")
        << "\n";
    writeFile("probe.txt", out.str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        errorLine("expected exactly two arguments");
        return 1;
    }
    probeArgc = argc;
    probeArgv = argv;
    const std::string address = argv[1];
    folder = argv[2];
    std::string rest = address;
    for (const char* scheme : {"fake://", "http://", "https://"}) {
        if (::strncasecmp(address.c_str(), scheme, std::strlen(scheme)) == 0) {
            rest = address.substr(std::strlen(scheme));
        }
    }
    if (auto at = rest.find('@'); at != std::string::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::string mode = rest.substr(0, rest.find('/'));
    const std::string arg =
        rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);

    writeFile("fake.pid", std::to_string(::getpid()));
    struct sigaction sa {};
    sa.sa_handler = mode == "stubborn" ? SIG_IGN : onTerminate;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);

    if (mode == "ready" || mode == "stubborn") {
        preliminaryPlaylist();
        return runSegments();
    }
    if (mode == "late") {
        preliminaryPlaylist();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
        return runSegments();
    }
    if (mode == "never") {
        preliminaryPlaylist();
        errorLine("Failed to open input: " + address);
        idleUntilTerminated();
        return 0;
    }
    if (mode == "crash") {
        errorLine("decoder exploded");
        return 1;
    }
    if (mode == "missing") {
        for (int i = 0; i < 20; ++i) {
            infoLine("Checking the input, attempt " + std::to_string(i + 1));
        }
        errorLine("Input file does not exist: " + address);
        return 1;
    }
    if (mode == "short") {
        segmentPlaylist(3, true);
        return 0;
    }
    if (mode == "chatty") {
        for (int i = 0; i < 80; ++i) {
            char line[65];
            std::snprintf(line, sizeof line, "chatty line %04d %s\n", i,
                          "..............................................");
            [[maybe_unused]] ssize_t n = ::write(2, line, 64);  // 17 + 46 + 1 bytes
        }
        idleUntilTerminated();
        return 0;
    }
    if (mode == "steps") {
        preliminaryPlaylist();
        const std::string stamp = "2026-01-01 00:00:00";
        std::vector<std::string> lines = {
            trevanik::stepLine(stamp,
                               "display (starting the private X display and its sound server)"),
            trevanik::stepLine(stamp, "browser start (waiting for Chromium to start)"),
            "[" + stamp + "] [ERROR] Audio capture error: no sink\n",
            trevanik::stepLine(stamp, "page load (waiting for the page to arrive)")};
        if (arg == "only") lines.erase(lines.begin() + 2);
        for (const std::string& line : lines) {
            // Each in two writes: a line's start alone does not yet say what it is.
            const std::size_t half = line.size() / 2;
            [[maybe_unused]] ssize_t n = ::write(2, line.data(), half);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            n = ::write(2, line.data() + half, line.size() - half);
        }
        idleUntilTerminated();
        return 0;
    }
    if (mode == "helper") {
        pid_t helper = ::fork();
        if (helper == 0) {
            ::signal(SIGTERM, SIG_IGN);
            for (;;) ::pause();
        }
        writeFile("helper.pid", std::to_string(helper));
        return runSegments();
    }
    if (mode == "probe") {
        writeProbe();
        return runSegments();
    }
    errorLine("unknown mode in " + address);
    return 1;
}

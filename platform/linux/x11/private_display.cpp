#include "platform/linux/x11/private_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/random.h"
#include "platform/linux/x11/display_lock.h"

namespace platform::x11 {

namespace {

using trevanik::Error;
using trevanik::osError;

constexpr std::string_view cookieName = "MIT-MAGIC-COOKIE-1";
constexpr uint16_t familyWild = 0xFFFF;  // any address

// One entry of an X authority file: each field a big-endian length and its bytes.
void appendField(std::string& out, std::string_view bytes) {
    out += static_cast<char>((bytes.size() >> 8) & 0xFF);
    out += static_cast<char>(bytes.size() & 0xFF);
    out += bytes;
}

std::string authEntry(const std::string& number,
                      const std::array<uint8_t, PrivateDisplay::cookieSize>& cookie) {
    std::string entry;
    entry += static_cast<char>(familyWild >> 8);
    entry += static_cast<char>(familyWild & 0xFF);
    appendField(entry, "");
    appendField(entry, number);
    appendField(entry, cookieName);
    appendField(entry,
                std::string_view(reinterpret_cast<const char*>(cookie.data()), cookie.size()));
    return entry;
}

// Written whole under a fresh name and moved into place, readable by the owner only.
trevanik::Status writeAuthFile(const std::string& path, const std::string& contents) {
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return osError("create " + partial);
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const Error error = osError("write " + partial);
            ::close(fd);
            ::unlink(partial.c_str());
            return error;
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        const Error error = osError("rename " + partial);
        ::unlink(partial.c_str());
        return error;
    }
    return trevanik::Status::success();
}

}  // namespace

trevanik::Result<std::unique_ptr<PrivateDisplay>> PrivateDisplay::start(
    const DisplayOptions& options) {
    if (options.width <= 0 || options.height <= 0) {
        return Error("X display: a screen of " + std::to_string(options.width) + "x" +
                     std::to_string(options.height) + " cannot be made");
    }
    std::unique_ptr<PrivateDisplay> display(new PrivateDisplay());
    if (auto drawn = trevanik::randomBytes(display->secret); !drawn) {
        return Error::wrap("X display: draw its cookie", drawn.error());
    }
    display->authPath = options.authFile;
    // The server takes every cookie of the file whatever display it names; the display's own
    // number is written in once the server has started, for the clients.
    if (auto written = writeAuthFile(display->authPath, authEntry("", display->secret)); !written) {
        return Error::wrap("X display", written.error());
    }
    // A server that keeps no lock may hold a number's socket: the server started there ends at
    // once, and the next free number is tried.
    int first = options.firstDisplayNumber;
    for (int attempt = 1;; ++attempt) {
        auto lock = DisplayLock::claim(first, displayNumbersTried);
        if (!lock) return lock.error();
        // The display holds the lock from the start, so that a server that did not start in time
        // ends before the number is free again.
        display->lock = std::move(*lock);
        bool ended = false;
        auto started = display->startServer(options, display->lock->number(), ended);
        if (started) break;
        if (!ended || attempt == serverStartsTried) return started.error();
        first = display->lock->number() + 1;
        display->lock.reset();
    }
    const std::string number = std::to_string(display->lock->number());
    if (auto written = writeAuthFile(display->authPath, authEntry(number, display->secret));
        !written) {
        return Error::wrap("X display", written.error());
    }
    display->displayName = ":" + number;
    display->screenWidth = options.width;
    display->screenHeight = options.height;
    return display;
}

trevanik::Status PrivateDisplay::startServer(const DisplayOptions& options, int number,
                                             bool& ended) {
    int named[2];
    if (::pipe2(named, O_CLOEXEC) != 0) return osError("X display: pipe");
    platform::process::OutputTail lastWords;
    platform::process::StartOptions startOptions;
    startOptions.descriptors = {named[1]};
    // The server goes with the run, however the run ends. It listens on an abstract socket
    // only, which leaves nothing on disk even when it is killed outright. It keeps no lock of its
    // own (-displayfd): the display's lock is this process's. It has no GLX: what draws there
    // draws without OpenGL, and GLX alone would load Mesa's software renderer, some 200 MB of
    // libraries, which a machine that has not run it lately reads from disk for seconds.
    startOptions.parentDeathSignal = SIGTERM;
    const std::string screen =
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    std::string error;
    server = platform::process::Child::start(
        options.program,
        {":" + std::to_string(number), "-displayfd", "3", "-auth", authPath, "-nolisten", "tcp",
         "-nolisten", "unix", "-extension", "GLX", "-screen", "0", screen},
        lastWords.sink(), error, startOptions);
    ::close(named[1]);
    if (!server) {
        ::close(named[0]);
        return Error("X display: start " + options.program + ": " + error);
    }
    // The server writes its display number and a new line once it takes connections.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + options.startLimit;
    while (said.find('\n') == std::string::npos && !ended) {
        if (options.interrupted && options.interrupted()) {
            ::close(named[0]);
            return Error("X display: interrupted while the server started");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::close(named[0]);
            return Error("X display: " + options.program + " named no display within " +
                         std::to_string(options.startLimit.count()) + " ms");
        }
        pollfd wait{named[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
        if (ready <= 0) continue;
        char bytes[32];
        const ssize_t n = ::read(named[0], bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || said.size() > 16) {
            ended = true;
        } else {
            said.append(bytes, static_cast<size_t>(n));
        }
    }
    ::close(named[0]);
    if (ended) {
        server->waitExit(std::chrono::milliseconds(1000));
        server.reset();
        const std::string last = lastWords.lastLine();
        return Error("X display: " + options.program + " ended before it took connections on :" +
                     std::to_string(number) + (last.empty() ? std::string() : ": " + last));
    }
    if (said != std::to_string(number) + "\n") {
        return Error("X display: " + options.program +
                     " started on another display than :" + std::to_string(number));
    }
    return trevanik::Status::success();
}

PrivateDisplay::~PrivateDisplay() {
    if (server) {
        std::string ignored;
        if (server->signalGroup(SIGTERM, ignored))
            server->waitExit(std::chrono::milliseconds(1000));
        server->collect();
    }
    if (!authPath.empty()) ::unlink(authPath.c_str());
}

}  // namespace platform::x11

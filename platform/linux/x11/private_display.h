// PrivateDisplay: an X server of the process's own (Xvfb) on a display number that no other X
// server uses or will take (claimed by the lock-file convention), which only holders of a fresh
// cookie may use, reached through an abstract local socket: no network port, no socket file. It
// has no OpenGL (GLX). A program drawn there (a browser's window) is read back through
// ScreenGrabber.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/linux/process/process.h"
#include "platform/linux/x11/display_lock.h"

namespace platform::x11 {

struct DisplayOptions {
    std::string program = "/usr/bin/Xvfb";
    int width = 1280;
    int height = 720;
    // Written with the cookie before the server starts (mode 0600), removed with the display.
    std::string authFile;
    // How long the server may take to name its display.
    std::chrono::milliseconds startLimit{10000};
    // True once the caller has been interrupted: the wait for the server then ends at once.
    std::function<bool()> interrupted;
    // The first display number tried: above those of a machine's own X servers (:0 on), of
    // xvfb-run (:99) and of the usual remote sessions.
    int firstDisplayNumber = 100;
};

class PrivateDisplay {
  public:
    static constexpr size_t cookieSize = 16;

    static trevanik::Result<std::unique_ptr<PrivateDisplay>> start(const DisplayOptions& options);

    // Asks the server to end and collects it: killed when it has not ended within a second.
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", for DISPLAY.
    const std::string& name() const { return displayName; }
    // For XAUTHORITY: the cookie, for this display.
    const std::string& authFile() const { return authPath; }
    const std::array<uint8_t, cookieSize>& cookie() const { return secret; }
    int width() const { return screenWidth; }
    int height() const { return screenHeight; }

  private:
    static constexpr int displayNumbersTried = 1000;
    static constexpr int serverStartsTried = 4;

    PrivateDisplay() = default;
    // Starts the server on `number` and waits until it takes connections; `ended` tells a
    // server that ended before it did.
    trevanik::Status startServer(const DisplayOptions& options, int number, bool& ended);

    std::unique_ptr<platform::process::Child> server;
    // Removed after the server has ended.
    std::optional<DisplayLock> lock;
    std::string displayName;
    std::string authPath;
    std::array<uint8_t, cookieSize> secret{};
    int screenWidth = 0;
    int screenHeight = 0;
};

}  // namespace platform::x11

// ScreenGrabber: reads rectangles of an X screen into memory shared with the server (MIT-SHM), so
// that a picture costs the server one copy and no bytes on the socket.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace platform::x11 {

class ScreenGrabber {
  public:
    struct Picture {
        const uint8_t* pixels = nullptr;  // 32-bit BGRX rows, valid until the next grab
        int width = 0;
        int height = 0;
        int stride = 0;
    };

    // Connects to `display` (":N") with the MIT-MAGIC-COOKIE-1 `cookie`.
    static trevanik::Result<std::unique_ptr<ScreenGrabber>> connect(
        const std::string& display, std::span<const uint8_t> cookie);

    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    int screenWidth() const;
    int screenHeight() const;

    // What the screen shows now of the rectangle, cut to the screen; an error when nothing of
    // it lies on the screen or the server is gone.
    trevanik::Result<Picture> grab(int x, int y, int width, int height);

  private:
    struct Connection;
    explicit ScreenGrabber(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection;
};

}  // namespace platform::x11

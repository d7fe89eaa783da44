/*
 * Connects to an X display with a cookie, takes the screen the display name selects, and requires
 * a depth of 24 or 32 and MIT-SHM 1.2. It then creates an anonymous memory file the size of the
 * whole screen at 4 bytes per pixel, maps it, and attaches it to the server as a segment.
 * Connection owns the link, the segment and the mapping and releases them in its destructor, so
 * every early return from connect frees whatever was set up so far. grab clips the rectangle to
 * the screen, has the server write its pixels into the segment at offset 0, and returns a Picture
 * over the mapping, which the next grab overwrites.
 */
#include "platform/linux/x11/screen_grabber.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "base/os_error.h"

namespace platform::x11 {

using trevanik::Error;

namespace {

// xcb allocates replies and errors with malloc, so they are released with free.
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// A missing error object is reported as code 0.
std::string xError(const std::string& what, const xcb_generic_error_t* error) {
    return what + ": X error " + std::to_string(error ? error->error_code : 0);
}

}  // namespace

struct ScreenGrabber::Connection {
    xcb_connection_t* link = nullptr;
    xcb_window_t root = 0;
    int width = 0;
    int height = 0;
    xcb_shm_seg_t segment = 0;
    bool attached = false;
    uint8_t* memory = nullptr;
    size_t size = 0;

    // The segment is detached while the link is still open, and only then is the link closed and
    // the mapping removed; attached is set only after the server accepted the segment.
    ~Connection() {
        if (attached) xcb_shm_detach(link, segment);
        if (link != nullptr) xcb_disconnect(link);
        if (memory != nullptr) ::munmap(memory, size);
    }
};

trevanik::Result<std::unique_ptr<ScreenGrabber>> ScreenGrabber::connect(
    const std::string& display, std::span<const uint8_t> cookie) {
    auto c = std::make_unique<Connection>();
    // Static and non-const because xcb_auth_info_t takes a char pointer; the length passed leaves
    // out the terminating NUL.
    static char name[] = "MIT-MAGIC-COOKIE-1";
    xcb_auth_info_t auth{static_cast<int>(sizeof name - 1), name, static_cast<int>(cookie.size()),
                         const_cast<char*>(reinterpret_cast<const char*>(cookie.data()))};
    int screenNumber = 0;
    // xcb writes here the screen part of the display name, 0 for ":N".
    c->link = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, &screenNumber);
    if (const int failure = xcb_connection_has_error(c->link); failure != 0) {
        return Error("X display " + display + ": connection refused or lost (xcb error " +
                     std::to_string(failure) + ")");
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c->link));
    // A display name asking for a screen past the last leaves rem at 0, which is refused below.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return Error("X display " + display + ": no screen");
    const xcb_screen_t* screen = screens.data;
    // The buffer size below and the stride in grab count 4 bytes per pixel for these depths.
    if (screen->root_depth != 24 && screen->root_depth != 32) {
        return Error("X display " + display + ": a screen of depth " +
                     std::to_string(screen->root_depth) + " (24 or 32 wanted)");
    }
    c->root = screen->root;
    c->width = screen->width_in_pixels;
    c->height = screen->height_in_pixels;

    // Memory handed to the server as a descriptor: it goes with the last of the two that use it,
    // and nothing is left in the system's shared memory table.
    Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(c->link, xcb_shm_query_version(c->link), nullptr));
    if (!version || (version->major_version < 1) ||
        (version->major_version == 1 && version->minor_version < 2)) {
        return Error("X display " + display + ": no shared memory by descriptor (MIT-SHM 1.2)");
    }
    // Sized for the whole screen so that any clipped rectangle fits at offset 0; for example
    // 1280x720 gives 3,686,400 bytes. The cast to size_t comes before the multiplication so that
    // it is not done in int.
    c->size = static_cast<size_t>(c->width) * c->height * 4;
    // MFD_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::memfd_create("screen-grab", MFD_CLOEXEC);
    if (fd < 0) return trevanik::osError("X display: memfd_create");
    if (::ftruncate(fd, static_cast<off_t>(c->size)) != 0) {
        const Error error = trevanik::osError("X display: size the shared memory");
        ::close(fd);
        return error;
    }
    // The mapping stays valid after xcb closes the descriptor.
    void* mapped = ::mmap(nullptr, c->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        const Error error = trevanik::osError("X display: map the shared memory");
        ::close(fd);
        return error;
    }
    c->memory = static_cast<uint8_t*>(mapped);
    c->segment = xcb_generate_id(c->link);
    // The descriptor is sent and closed by xcb.
    Reply<xcb_generic_error_t> refused(
        xcb_request_check(c->link, xcb_shm_attach_fd_checked(c->link, c->segment, fd, 0)));
    // xcb_request_check waits for the server's answer, so a refused segment fails here rather than
    // at the first grab.
    if (refused) return Error(xError("X display " + display + ": share memory", refused.get()));
    c->attached = true;
    return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(c)));
}

ScreenGrabber::ScreenGrabber(std::unique_ptr<Connection> connection)
    : connection(std::move(connection)) {}

ScreenGrabber::~ScreenGrabber() = default;

int ScreenGrabber::screenWidth() const {
    return connection->width;
}

int ScreenGrabber::screenHeight() const {
    return connection->height;
}

trevanik::Result<ScreenGrabber::Picture> ScreenGrabber::grab(int x, int y, int width, int height) {
    Connection& c = *connection;
    // Example on a 1280-wide screen: x = -100 and width = 300 give left 0 and right 200, so 200
    // columns are read. A negative width counts as 0, which makes the rectangle empty and an
    // error.
    const int left = std::clamp(x, 0, c.width);
    const int top = std::clamp(y, 0, c.height);
    const int right = std::clamp(x + std::max(width, 0), 0, c.width);
    const int bottom = std::clamp(y + std::max(height, 0), 0, c.height);
    if (right <= left || bottom <= top) {
        return Error("X display: " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                     std::to_string(x) + "," + std::to_string(y) + " lies off the screen");
    }
    // A lost link is caught before the request is sent.
    if (xcb_connection_has_error(c.link) != 0) return Error("X display: the connection is lost");
    xcb_generic_error_t* failure = nullptr;
    // The reply comes only after the server has written the image into the segment at offset 0, so
    // the pixels are ready once it arrives; ~0u asks for every plane.
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c.link,
        xcb_shm_get_image(c.link, c.root, static_cast<int16_t>(left), static_cast<int16_t>(top),
                          static_cast<uint16_t>(right - left), static_cast<uint16_t>(bottom - top),
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, c.segment, 0),
        &failure));
    // Wrapped so the error is freed whether or not a reply came.
    Reply<xcb_generic_error_t> refused(failure);
    if (!reply) return Error(xError("X display: read the screen", refused.get()));
    Picture picture;
    // Rows are packed at 4 bytes per pixel, so the stride is the clipped width times 4, not the
    // screen's; the pointer stays usable only while this grabber lives and until the next grab.
    picture.pixels = c.memory;
    picture.width = right - left;
    picture.height = bottom - top;
    picture.stride = picture.width * 4;
    return picture;
}

}  // namespace platform::x11

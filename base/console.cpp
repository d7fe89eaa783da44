/*
 * Writes a console line, retrying interrupted and partial writes until the whole line is out.
 */
#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace trevanik {

void writeConsoleLine(Stream stream, std::string_view text) {
    // Appending the newline to a copy lets text and newline go out in the same write call.
    std::string line(text);
    line += '\n';
    int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console must never fail the caller
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace trevanik

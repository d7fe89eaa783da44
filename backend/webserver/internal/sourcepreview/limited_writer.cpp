/*
 * Keeps a byte-bounded tail of written text, with the mutex guarding the buffer and the cut flag
 * across threads.
 */
#include "backend/webserver/internal/sourcepreview/limited_writer.h"

#include <algorithm>

namespace trevanik::webserver::sourcepreview {

void LimitedWriter::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (buf_.size() + bytes.size() > maxSize_) {
        std::size_t excess = buf_.size() + bytes.size() - maxSize_;
        std::size_t drop = std::min(excess, buf_.size());
        if (drop > 0) {
            // The last dropped byte decides the flag: with a limit of 10, a buffer of "abc\ndefgh"
            // and 3 new bytes, drop is 2 and buf_[1] is 'b', so the flag is set.
            cutMidLine_ = buf_[drop - 1] != '\n';
            buf_.erase(0, drop);
        }
    }
    buf_.append(bytes);
}

std::string LimitedWriter::text() const {
    std::lock_guard lock(mu_);
    return buf_;
}

bool LimitedWriter::cutMidLine() const {
    std::lock_guard lock(mu_);
    return cutMidLine_;
}

}  // namespace trevanik::webserver::sourcepreview

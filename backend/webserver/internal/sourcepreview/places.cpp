/*
 * Counts held places, both in all and for each connection; only the counts change, and nothing
 * here locks.
 */
#include "backend/webserver/internal/sourcepreview/places.h"

namespace trevanik::webserver::sourcepreview {

bool Places::take(const std::string& connectionID) {
    auto own = byConnection_.find(connectionID);
    // With limit 1, if connection A holds one stopping preview, others is 0 and A's replacement is
    // admitted, making held 2. A second replacement then sees others 1 and is refused.
    const std::size_t others = held_ - (own == byConnection_.end() ? 0 : 1);
    if (others >= limit_) return false;
    ++held_;
    ++byConnection_[connectionID];
    return true;
}

void Places::giveBack(const std::string& connectionID) {
    --held_;
    auto own = byConnection_.find(connectionID);
    if (own != byConnection_.end() && --own->second == 0) byConnection_.erase(own);
}

}  // namespace trevanik::webserver::sourcepreview

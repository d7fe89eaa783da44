// Places that previews hold from their start until their child has been collected, counted in
// all and per connection. Not locked: its owner guards it.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace trevanik::webserver::sourcepreview {

class Places {
  public:
    explicit Places(std::size_t limit) : limit_(limit) {}

    // Takes a place for a preview of the connection, unless `limit` are held. The connection's
    // own previous preview, while it still stops, leaves its place to the one that replaces it,
    // so a replacement is never refused because of it; further stopping ones do count.
    bool take(const std::string& connectionID);
    void giveBack(const std::string& connectionID);

    std::size_t limit() const { return limit_; }

  private:
    const std::size_t limit_;
    std::size_t held_ = 0;
    std::map<std::string, std::size_t> byConnection_;
};

}  // namespace trevanik::webserver::sourcepreview

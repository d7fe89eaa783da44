// Web pages served on loopback for previews of pages: "/still" paints once and never changes,
// "/moving" is redrawn every animation frame.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace trevanik::webserver::testing {

// Serves the pages on 127.0.0.1, one request per connection, on a thread of its own until it
// goes.
class PageServer {
  public:
    PageServer();
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // 0 when the server could not listen.
    int port() const { return port_; }
    // The address of "/still" or "/moving".
    std::string url(const std::string& page) const;

  private:
    void serve();

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace trevanik::webserver::testing

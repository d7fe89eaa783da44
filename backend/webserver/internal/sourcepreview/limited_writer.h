// The kept tail of a child's standard error, for the message shown to the operator.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace trevanik::webserver::sourcepreview {

class LimitedWriter {
  public:
    explicit LimitedWriter(std::size_t maxSize = 1024) : maxSize_(maxSize) {}

    // Drops from the front as many kept bytes as the new ones would exceed the limit by (never
    // more than are kept), then appends all of them: the last maxSize bytes are kept, except
    // right after one write longer than that, which is kept whole.
    void Write(std::string_view bytes);

    std::string text() const;
    // Whether the kept bytes begin inside a line, because its start has been dropped.
    bool cutMidLine() const;

  private:
    mutable std::mutex mu_;
    std::string buf_;
    std::size_t maxSize_;
    bool cutMidLine_ = false;
};

}  // namespace trevanik::webserver::sourcepreview

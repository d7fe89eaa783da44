// Runs a test in the local time zone it names, and gives the process its own zone back after.
#pragma once

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace trevanik::testing {

class LocalZone {
  public:
    explicit LocalZone(const std::string& zone) {
        if (const char* old = getenv("TZ")) saved_ = old;
        set(zone);
    }
    ~LocalZone() {
        if (saved_) {
            set(*saved_);
        } else {
            unsetenv("TZ");
            tzset();
        }
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

    static void set(const std::string& zone) {
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

}  // namespace trevanik::testing

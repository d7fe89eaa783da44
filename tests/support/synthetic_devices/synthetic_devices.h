// Turns the synthetic devices on for one test, optionally with a control file, and restores the
// environment afterwards.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/synthetic/synthetic.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::testing {

class SyntheticDevices {
  public:
    SyntheticDevices() {
        if (const char* v = std::getenv(platform::synthetic::kEnvironmentVariable)) saved_ = v;
        ::setenv(platform::synthetic::kEnvironmentVariable, control_.c_str(), 1);
        control("");
    }
    ~SyntheticDevices() {
        if (saved_) {
            ::setenv(platform::synthetic::kEnvironmentVariable, saved_->c_str(), 1);
        } else {
            ::unsetenv(platform::synthetic::kEnvironmentVariable);
        }
    }
    SyntheticDevices(const SyntheticDevices&) = delete;
    SyntheticDevices& operator=(const SyntheticDevices&) = delete;

    // Replaces the control file's text; it is read at the next open of a synthetic device.
    void control(const std::string& text) { std::ofstream(control_) << text; }

  private:
    TempDir dir_;
    std::string control_ = dir_.file("control");
    std::optional<std::string> saved_;
};

}  // namespace trevanik::testing

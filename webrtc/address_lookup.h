// A host name looked up without blocking: GLib's resolver, answered on the main loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "webrtc/main_loop.h"

namespace webrtc {

// True for a numeric IPv4 or IPv6 address.
bool isNumericAddress(const std::string& host);

class AddressLookup {
  public:
    // Must be called on the loop's thread. done gets the first IPv4 address (else the first
    // address), or nothing when the name does not resolve; it runs on the loop's thread unless
    // the lookup was destroyed first.
    static std::unique_ptr<AddressLookup> Start(
        const std::string& host, std::function<void(std::optional<std::string>)> done);
    // Cancels a lookup still running; done is not called any more.
    ~AddressLookup();
    AddressLookup(const AddressLookup&) = delete;
    AddressLookup& operator=(const AddressLookup&) = delete;

  private:
    struct State;
    AddressLookup() = default;
    std::shared_ptr<State> state_;
};

}  // namespace webrtc

// The registry of capture drivers and the filters that select among them.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sorvane/pkg/driver/driver.h"

namespace sorvane::driver {

using FilterFn = std::function<bool(const Driver&)>;

class Manager {
  public:
    // Wraps the adapter in a driver with a fresh identifier and keeps it for good. Throws Fault
    // for an adapter that is absent or records neither video nor audio.
    Status Register(std::shared_ptr<Adapter> adapter, Info info);
    // Every driver the filter accepts, in no defined order. The filter runs under the registry's
    // lock and must not call into the registry.
    std::vector<DriverPtr> Query(const FilterFn& filter) const;

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, DriverPtr> drivers_;
};

// The program's one registry; device drivers register into it from their start-up code.
Manager& GetManager();

FilterFn FilterVideoRecorder();
FilterFn FilterAudioRecorder();
FilterFn FilterDeviceType(std::string deviceType);
FilterFn FilterNot(FilterFn f);
// True when every filter is (tried in order, stopping at the first false); true for none.
FilterFn FilterAnd(std::vector<FilterFn> filters);
FilterFn FilterAll();

}  // namespace sorvane::driver

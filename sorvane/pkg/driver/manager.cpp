/*
 * Keeps every registered driver under its generated identifier behind one mutex, and builds the
 * predicates that Query applies; the filters are plain functions of a driver and combine through
 * FilterNot and FilterAnd.
 */
#include "sorvane/pkg/driver/manager.h"

namespace sorvane::driver {

Status Manager::Register(std::shared_ptr<Adapter> adapter, Info info) {
    // The driver is made before the lock is taken, so a constructor that throws leaves the
    // registry unchanged.
    auto d = std::make_shared<Driver>(std::move(adapter), std::move(info));
    std::lock_guard lock(mu_);
    drivers_.emplace(d->ID(), std::move(d));
    return {};
}

std::vector<DriverPtr> Manager::Query(const FilterFn& filter) const {
    std::lock_guard lock(mu_);
    std::vector<DriverPtr> out;
    for (const auto& [id, d] : drivers_) {
        // Only shared pointers are copied out, so callers use the drivers after the lock is
        // released.
        if (filter(*d)) out.push_back(d);
    }
    return out;
}

Manager& GetManager() {
    static Manager m;
    return m;
}

FilterFn FilterVideoRecorder() {
    return [](const Driver& d) { return d.IsVideoRecorder(); };
}

FilterFn FilterAudioRecorder() {
    return [](const Driver& d) { return d.IsAudioRecorder(); };
}

FilterFn FilterDeviceType(std::string deviceType) {
    return [t = std::move(deviceType)](const Driver& d) { return d.Info().DeviceType == t; };
}

FilterFn FilterNot(FilterFn f) {
    return [f = std::move(f)](const Driver& d) { return !f(d); };
}

FilterFn FilterAnd(std::vector<FilterFn> filters) {
    return [fs = std::move(filters)](const Driver& d) {
        for (const auto& f : fs) {
            if (!f(d)) return false;
        }
        return true;
    };
}

FilterFn FilterAll() {
    return [](const Driver&) { return true; };
}

}  // namespace sorvane::driver

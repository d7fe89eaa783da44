// The camera driver: every video capture device of the machine (and the synthetic cameras when
// they are enabled) as a capture driver of the registry, delivering 4:2:0 frames.
#pragma once

#include "sorvane/pkg/driver/manager.h"

namespace sorvane::driver::camera {

// Registers the cameras present now under their names (device type "camera"). When they cannot
// be listed, prints "Failed to list camera: <reason>" on standard output and registers none.
// Called once at start-up, before anything selects a device.
void Initialize(Manager& manager = GetManager());

}  // namespace sorvane::driver::camera

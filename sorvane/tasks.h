// The capture layer's background tasks (a binding's RTP writer and RTCP reader). Each runs on a
// thread of its own that owns, through its function's captures, everything it touches, so it may
// outlive whoever started it; it ends on its own when its reads fail or it is stopped.
#pragma once

#include <functional>
#include <string>

namespace sorvane {

// Runs fn on a new thread; an exception escaping fn is logged (scope "sorvane") and ends the task.
void SpawnTask(std::string name, std::function<void()> fn);

// How many such tasks are running now (for checks that nothing is left behind).
int RunningTasks();

}  // namespace sorvane

// The capture layer's background tasks (a binding's RTP writer and RTCP reader, the read of the
// frame a stoppable bind waits for). They run on the threads of the capture layer's own task
// group. Each owns, through its function's captures, everything it touches, since the last
// reference to a track or a sender may go on one of them; it ends on its own when its reads end
// (a frame read, a failed read) or it is unbound. Whoever shuts the capture devices down
// for the process waits for them (WaitForTasks); the group joins any left when the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace sorvane {

// Runs fn on a new thread of the group; an exception escaping fn is logged (scope "sorvane") and
// ends the task. The stop token is set when the process ends.
void SpawnTask(std::string name, std::function<void(std::stop_token)> fn);

// How many such tasks are running now (for checks that nothing is left behind).
int RunningTasks();

// Waits up to `limit` until no task runs and joins the ended ones; returns the names of the tasks
// still running then. Tasks started later run as usual.
std::vector<std::string> WaitForTasks(std::chrono::milliseconds limit);

}  // namespace sorvane

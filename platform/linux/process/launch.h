// Starting one program in a process group of its own, with the standard descriptors, inherited
// descriptors, environment and parent-death signal set up in the child between vfork and exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::process {

struct LaunchPlan {
    std::string program;                   // a path, not looked up
    std::vector<std::string> argv;         // argv[0] included
    std::vector<std::string> environment;  // the whole environment, "NAME=value" each
    int errorOutput = -1;                  // becomes descriptor 2; 0 and 1 are the null device
    std::vector<int> descriptors;          // descriptors[i] becomes descriptor 3 + i
    int parentDeathSignal = 0;             // 0: none
};

// The caller's environment with `overrides` ("NAME=value") in place of the entries they name.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

// Starts the program and returns its process id once it runs the program; -1 with the reason in
// `error` when it could not (nothing is left running then). The signal mask and every
// disposition start at their defaults in the program, whatever the caller blocked or ignored;
// no descriptor other than the planned ones is inherited. Safe to call from any thread.
pid_t launch(const LaunchPlan& plan, std::string& error);

}  // namespace platform::process

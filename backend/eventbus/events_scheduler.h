// Records published by the scheduler.
#pragma once

#include <string_view>

#include "backend/eventbus/program.h"
#include "base/gotime.h"

namespace trevanik::eventbus {

struct TargetProgramState {
    GoTime Timestamp;          // the evaluation's "now"
    ProgramPtr TargetProgram;  // what should be on air; absent when nothing should be
    ProgramPtr NextProgram;    // the next program to come; absent when none
    Duration SeekOffset{0};    // how long the target has been running
    // Set off by a client's commit: the first evaluation of the schedule it wrote. False for the
    // tick's, a start's and a hand edit's, whose switches the schedule itself makes.
    bool ByCommit = false;
    std::string_view GetTopic() const { return "scheduler.state.targetProgram"; }
};

}  // namespace trevanik::eventbus

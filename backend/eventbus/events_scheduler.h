// Records published by the scheduler.
#pragma once

#include <string_view>

#include "base/gotime.h"
#include "backend/eventbus/program.h"

namespace trevanik::eventbus {

struct TargetProgramState {
    GoTime Timestamp;          // the evaluation's "now"
    ProgramPtr TargetProgram;  // what should be on air; absent when nothing should be
    ProgramPtr NextProgram;    // the next program to come; absent when none
    Duration SeekOffset{0};    // how long the target has been running
    std::string_view GetTopic() const { return "scheduler.state.targetProgram"; }
};

}  // namespace trevanik::eventbus

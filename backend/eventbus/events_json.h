// JSON forms of the records sent to browsers as they are (their keys are part of the protocol).
#pragma once

#include "base/go_json.h"
#include "backend/eventbus/events_obsclient.h"
#include "backend/eventbus/program.h"

namespace trevanik::eventbus {

OrderedJson toJson(const Program& program);
OrderedJson toJson(const OBSConnected& record);
OrderedJson toJson(const OBSVirtualCamStarted& record);
OrderedJson toJson(const OBSVirtualCamStopped& record);
OrderedJson toJson(const OBSProgramChanged& record);

}  // namespace trevanik::eventbus

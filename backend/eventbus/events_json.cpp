/*
 * Turns bus records into ordered JSON objects for browsers. Keys keep the order they are written
 * in, so each function also fixes the order browsers see. Text fields that may be empty are left
 * out when empty, times go through formatRFC3339Nano, and OBSProgramChanged nests the Program form
 * for each program it holds.
 */
#include "backend/eventbus/events_json.h"

namespace trevanik::eventbus {

OrderedJson toJson(const Program& p) {
    OrderedJson j = OrderedJson::object();
    j["id"] = p.ID;
    j["title"] = p.Title;
    if (!p.SourceName.empty()) j["sourceName"] = p.SourceName;
    if (!p.SceneName.empty()) j["sceneName"] = p.SceneName;
    if (!p.InputKind.empty()) j["inputKind"] = p.InputKind;
    if (!p.URI.empty()) j["uri"] = p.URI;
    // Both JSON fields are written every time, as null for a program without them, unlike the
    // optional text fields above.
    j["inputSettings"] = anyValue(p.InputSettings);
    j["transform"] = anyValue(p.Transform);
    j["start"] = formatRFC3339Nano(p.Start);
    j["end"] = formatRFC3339Nano(p.End);
    return j;
}

OrderedJson toJson(const OBSConnected& r) {
    OrderedJson j = OrderedJson::object();
    j["obsVersion"] = r.OBSVersion;
    j["timestamp"] = formatRFC3339Nano(r.Timestamp);
    return j;
}

OrderedJson toJson(const OBSVirtualCamStarted& r) {
    OrderedJson j = OrderedJson::object();
    j["Timestamp"] = formatRFC3339Nano(r.Timestamp);
    return j;
}

OrderedJson toJson(const OBSVirtualCamStopped& r) {
    OrderedJson j = OrderedJson::object();
    j["Timestamp"] = formatRFC3339Nano(r.Timestamp);
    return j;
}

OrderedJson toJson(const OBSProgramChanged& r) {
    OrderedJson j = OrderedJson::object();
    j["timestamp"] = formatRFC3339Nano(r.Timestamp);
    // Each program key appears only when its pointer is set, so a switch from or to nothing leaves
    // that side out.
    if (r.PreviousProgram) j["previousProgram"] = toJson(*r.PreviousProgram);
    if (r.CurrentProgram) j["currentProgram"] = toJson(*r.CurrentProgram);
    // A zero offset is left out, so a switch without a seek has no seekOffsetMs key.
    if (r.SeekOffsetMs != 0) j["seekOffsetMs"] = r.SeekOffsetMs;
    return j;
}

}  // namespace trevanik::eventbus

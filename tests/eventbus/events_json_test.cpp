/*
 * Checks the fixed topic string of each event type and the exact JSON that toJson and encodeJson
 * produce for records sent to browsers. Helpers parse RFC 3339 text into GoTime and build a sample
 * program and a default source. Each case compares a whole encoded string, which pins key order,
 * escaping, number form and time format.
 */
#include "backend/eventbus/events.h"

#include <set>

#include <gtest/gtest.h>

#include "backend/eventbus/eventbus.h"

namespace trevanik::eventbus {
namespace {

GoTime at(const char* rfc3339) {
    return parseRFC3339(rfc3339).value();
}

// Reads the topic from a default-constructed record, so every type listed must be
// default-constructible.
template <Event T>
std::string topicOf() {
    return std::string(T{}.GetTopic());
}

TEST(EventCatalogue, TopicsAreFixedPerType) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {topicOf<MediaSourceReady>(), "mediasource.lifecycle.ready"},
        {topicOf<MediaSourceLost>(), "mediasource.lifecycle.lost"},
        {topicOf<MediaAcquireFailed>(), "mediasource.lifecycle.acquire_failed"},
        {topicOf<MediaSourceStopped>(), "mediasource.lifecycle.stopped"},
        {topicOf<MediaSourceUnrecoverable>(), "mediasource.lifecycle.unrecoverable"},
        {topicOf<OBSConnected>(), "obs.system.connected"},
        {topicOf<OBSDisconnected>(), "obs.system.disconnected"},
        {topicOf<OBSVirtualCamStarted>(), "obs.virtualcam.started"},
        {topicOf<OBSVirtualCamStopped>(), "obs.virtualcam.stopped"},
        {topicOf<OBSProgramChanged>(), "obs.program.changed"},
        {topicOf<TargetProgramState>(), "scheduler.state.targetProgram"},
        {topicOf<WebServerStarted>(), "webserver.lifecycle.started"},
        {topicOf<WebServerStopped>(), "webserver.lifecycle.stopped"},
        {topicOf<WebSocketClientConnected>(), "webserver.websocket.clientConnected"},
        {topicOf<WebSocketClientDisconnected>(), "webserver.websocket.clientDisconnected"},
        {topicOf<WebSocketSendMessageToClient>(), "webserver.websocket.sendToClient"},
        {topicOf<WebSocketBroadcastMessage>(), "webserver.websocket.broadcast"},
        {topicOf<WebSocketClientsChanged>(), "webserver.stats.websocketClientsChanged"},
        {topicOf<WebRTCConnectionsChanged>(), "webserver.stats.webrtcConnectionsChanged"},
        {topicOf<GetScheduleRequested>(), "webserver.command.getSchedule"},
        {topicOf<CommitScheduleRequested>(), "webserver.command.commitSchedule"},
        {topicOf<GetStatusRequested>(), "webserver.command.getStatus"},
        {topicOf<StatusResponse>(), "webserver.response.status"},
    };
    // The set's size equals the number of cases only if no two types share a topic.
    std::set<std::string> unique;
    for (const auto& [got, want] : cases) {
        EXPECT_EQ(got, want);
        unique.insert(got);
    }
    EXPECT_EQ(unique.size(), cases.size());
    // A filled record answers like a default-constructed one.
    EXPECT_EQ((OBSConnected{"29.0.2", GoTime::now()}.GetTopic()), "obs.system.connected");
}

ProgramPtr sampleProgram() {
    auto p = std::make_shared<Program>();
    p->ID = "p1";
    p->Title = "Morning <News> & more";
    p->SourceName = "news";
    p->InputKind = "ffmpeg_source";
    p->URI = "/media/news.mp4";
    p->InputSettings =
        nlohmann::json::parse(R"({"looping": true, "b": 12345678901234567890, "a": 1.5})");
    // Start keeps its +01:00 offset and End its fraction. The expected text shows 09:00:00+01:00,
    // and 10:30:00.25Z with the trailing zero of .250 dropped.
    p->Start = at("2026-12-14T09:00:00+01:00");
    p->End = at("2026-12-14T10:30:00.250Z");
    return p;
}

// With no URI, Start or End set, the expected JSON has no uri key and shows both zero times as
// 0001-01-01T00:00:00Z.
ProgramPtr defaultSource() {
    auto p = std::make_shared<Program>();
    p->ID = kDefaultSourceID;
    p->Title = kDefaultSourceTitle;
    p->SourceName = "fallback";
    p->InputKind = "color_source_v3";
    p->InputSettings = nlohmann::json::parse(R"({"color": 4278190335})");
    return p;
}

// Four OBSProgramChanged records cover a first switch with no previous program, a switch to the
// default source, a running program with a seek offset of 1500, and going off air with no current
// program. A null program or a zero seek offset leaves its key out.
TEST(EventCatalogue, JsonFormsOfTheRecordsSentToBrowsers) {
    const GoTime ts = at("2026-12-14T10:00:00.123456789+01:00");
    OBSProgramChanged firstSwitch{ts, nullptr, sampleProgram(), 0};
    OBSProgramChanged toDefault{at("2026-12-14T11:00:00Z"), sampleProgram(), defaultSource(), 0};
    OBSProgramChanged running{at("2026-12-14T11:00:00.5-05:30"), nullptr, sampleProgram(), 1500};
    OBSProgramChanged offAir{at("2026-12-14T11:00:00Z"), sampleProgram(), nullptr, 0};

    const std::string program =
        R"({"id":"p1","title":"Morning \u003cNews\u003e \u0026 more","sourceName":"news",)"
        R"("inputKind":"ffmpeg_source","uri":"/media/news.mp4",)"
        R"("inputSettings":{"a":1.5,"b":12345678901234567000,"looping":true},"transform":null,)"
        R"("start":"2026-12-14T09:00:00+01:00","end":"2026-12-14T10:30:00.25Z"})";
    const std::string fallback =
        R"({"id":"default-source","title":"Default Source","sourceName":"fallback",)"
        R"("inputKind":"color_source_v3","inputSettings":{"color":4278190335},"transform":null,)"
        R"("start":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z"})";

    // The virtual camera records encode their time under a capitalised "Timestamp", unlike the
    // others' "timestamp". Times keep their offset and shortest fraction, as in .1-02:00.
    const std::vector<std::pair<OrderedJson, std::string>> cases = {
        {toJson(OBSConnected{"29.0.2", ts}),
         R"({"obsVersion":"29.0.2","timestamp":"2026-12-14T10:00:00.123456789+01:00"})"},
        {toJson(OBSVirtualCamStarted{at("2026-12-14T10:00:00Z")}),
         R"({"Timestamp":"2026-12-14T10:00:00Z"})"},
        {toJson(OBSVirtualCamStopped{at("2026-12-14T10:00:00.1-02:00")}),
         R"({"Timestamp":"2026-12-14T10:00:00.1-02:00"})"},
        {toJson(firstSwitch),
         R"({"timestamp":"2026-12-14T10:00:00.123456789+01:00","currentProgram":)" + program + "}"},
        {toJson(toDefault), R"({"timestamp":"2026-12-14T11:00:00Z","previousProgram":)" + program +
                                R"(,"currentProgram":)" + fallback + "}"},
        {toJson(running), R"({"timestamp":"2026-12-14T11:00:00.5-05:30","currentProgram":)" +
                              program + R"(,"seekOffsetMs":1500})"},
        {toJson(offAir),
         R"({"timestamp":"2026-12-14T11:00:00Z","previousProgram":)" + program + "}"},
    };
    for (const auto& [json, want] : cases) EXPECT_EQ(encodeJson(json), want);
}

// The span of about 2025 years exceeds the nanosecond range, so sub yields 9223372036854775807 ns.
// Dividing by 1,000,000 gives 9223372036854 ms, which must also appear unchanged in the encoded
// JSON.
TEST(EventCatalogue, SeekOffsetOfAFarPastStartSaturates) {
    const Duration d = sub(at("2026-12-14T10:00:00Z"), at("0002-01-01T00:00:00Z"));
    OBSProgramChanged r{GoTime(), nullptr, sampleProgram(), d.count() / 1'000'000};
    EXPECT_EQ(r.SeekOffsetMs, 9223372036854);
    EXPECT_NE(encodeJson(toJson(r)).find(R"("seekOffsetMs":9223372036854)"), std::string::npos);
}

}  // namespace
}  // namespace trevanik::eventbus

// How a program's address, settings and transform become what is sent to OBS.
#include <gtest/gtest.h>

#include "backend/obsclient/internal/switcher/address.h"
#include "backend/obsclient/internal/switcher/input_settings.h"
#include "backend/obsclient/internal/switcher/switcher.h"
#include "backend/obsclient/internal/switcher/transform.h"
#include "backend/obsclient/state.h"
#include "tests/obsclient/test_support.h"

namespace trevanik::obsclient::switcher {
namespace {

using nlohmann::json;

TEST(AddressTest, RemoteOnlyWithSchemeAndHost) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"rtmp://live.example.com/app/key", true},
        {"srt://:9000?mode=listener", true},
        {"https://example.com/page", true},
        {"rtsp://user:pw@cam.local:554/stream", true},
        {"file://server/share/clip.mp4", true},
        {"D:\\media\\clip.mp4", false},
        {"/home/user/clip.mp4", false},
        {"clips/clip.mp4", false},
        {"file:///C:/clip.mp4", false},
        {"http://", false},
        {"http://user@/path", false},
        {"1rtmp://host/app", false},
        {"rtmp://host\n/app", false},
        {"", false},
    };
    for (const auto& [uri, remote] : cases) {
        EXPECT_EQ(isRemoteAddress(uri), remote) << uri;
    }
}

// One settings case: the input kind and address feed withAddress over the defaults, then the
// program's own settings are merged on top and the result compared with expected.
struct SettingsCase {
    const char* name;
    std::string kind;
    std::string uri;
    json defaults;
    json program;
    json expected;
};

// The address lands in a key chosen by kind: "input" with is_local_file false for a remote ffmpeg
// address, "local_file" with true for a local one, "url" for a browser, a one-entry "playlist" for
// vlc, and nowhere for any other kind.
TEST(InputSettingsTest, AddressByKindThenProgramSettingsOnTop) {
    const json ffmpegDefaults = {{"buffering_mb", 2}, {"is_local_file", true}};
    const std::vector<SettingsCase> cases = {
        {"ffmpeg remote",
         "ffmpeg_source",
         "rtmp://host/live/x",
         ffmpegDefaults,
         nullptr,
         {{"buffering_mb", 2}, {"input", "rtmp://host/live/x"}, {"is_local_file", false}}},
        {"ffmpeg local",
         "ffmpeg_source",
         "D:\\media\\a.mp4",
         ffmpegDefaults,
         nullptr,
         {{"buffering_mb", 2}, {"local_file", "D:\\media\\a.mp4"}, {"is_local_file", true}}},
        {"browser",
         "browser_source",
         "https://example.com",
         {{"width", 800}},
         nullptr,
         {{"width", 800}, {"url", "https://example.com"}}},
        {"vlc",
         "vlc_source",
         "D:\\a.mkv",
         json::object(),
         nullptr,
         {{"playlist", json::array({{{"value", "D:\\a.mkv"}}})}}},
        {"other kind ignores the address",
         "color_source_v3",
         "ignored",
         {{"color", 1}},
         {{"width", 640}},
         {{"color", 1}, {"width", 640}}},
        {"program value wins over the mapping",
         "ffmpeg_source",
         "rtmp://host/x",
         json::object(),
         {{"is_local_file", true}},
         {{"input", "rtmp://host/x"}, {"is_local_file", true}}},
        {"nested object replaced whole",
         "color_source_v3",
         "",
         {{"a", {{"x", 1}, {"y", 2}}}},
         {{"a", {{"x", 3}}}},
         {{"a", {{"x", 3}}}}},
        {"settings that are not an object are ignored",
         "browser_source",
         "http://x",
         json::object(),
         json::array({1, 2}),
         {{"url", "http://x"}}},
    };
    // One capture across all cases, so the count of 1 below proves only the array settings logged
    // the failure; the null settings of other cases merge without a message.
    testing::LogCapture logs;
    for (const auto& c : cases) {
        // The merge is shallow: a program key replaces the whole value, as the nested case shows
        // with "a" losing its "y".
        json got = mergeSettings(withAddress(c.defaults, c.kind, c.uri), c.program, *logs.log);
        EXPECT_EQ(got, c.expected) << c.name << ": " << got.dump();
    }
    EXPECT_EQ(logs.count({"Could not merge settings: program.InputSettings is not a valid map",
                          "settings=[1,2]"}),
              1u);
}

// A transform case: the user's JSON, whether decoding over the base must succeed, and checks on
// the decoded result when it does.
struct TransformCase {
    const char* name;
    json user;
    bool ok;
    std::function<void(const SceneItemTransform&)> check;
};

// The base is the stretch transform for 1920x1080, so any field a case does not set must keep its
// stretch value, such as boundsHeight 1080 when only positionX is given.
TEST(TransformTest, UserKeysDecodeOverTheBase) {
    const SceneItemTransform base = stretchTransform(1920, 1080);
    const std::vector<TransformCase> cases = {
        {"empty object", json::object(), true,
         [](const SceneItemTransform& t) {
             EXPECT_EQ(t.boundsType, "OBS_BOUNDS_STRETCH");
             EXPECT_EQ(t.boundsWidth, 1920);
             EXPECT_EQ(t.alignment, 5);
         }},
        {"one number",
         {{"positionX", 100}},
         true,
         [](const SceneItemTransform& t) {
             EXPECT_EQ(t.positionX, 100);
             EXPECT_EQ(t.boundsHeight, 1080);
         }},
        {"letter case aside",
         {{"POSITIONY", 7.5}},
         true,
         [](const SceneItemTransform& t) { EXPECT_EQ(t.positionY, 7.5); }},
        {"last of two spellings wins",
         {{"POSITIONX", 1}, {"positionX", 2}},
         true,
         [](const SceneItemTransform& t) { EXPECT_EQ(t.positionX, 2); }},
        {"text and flag fields",
         {{"boundsType", "OBS_BOUNDS_NONE"}, {"cropToBounds", true}},
         true,
         [](const SceneItemTransform& t) {
             EXPECT_EQ(t.boundsType, "OBS_BOUNDS_NONE");
             EXPECT_TRUE(t.cropToBounds);
         }},
        {"null and unknown keys change nothing",
         {{"positionX", nullptr}, {"opacity", 3}},
         true,
         [](const SceneItemTransform& t) { EXPECT_EQ(t.positionX, 0); }},
        {"text in a number field", {{"positionX", "100"}}, false, nullptr},
        {"number in a flag field", {{"cropToBounds", 1}}, false, nullptr},
        {"number in the text field", {{"boundsType", 2}}, false, nullptr},
        {"not an object", json::array({1}), false, nullptr},
    };
    // Keys match regardless of letter case and a later spelling overrides an earlier one; null
    // values and unknown keys such as "opacity" are skipped, while a value of the wrong JSON type
    // fails the whole decode.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decodeOver(base, c.user);
        ASSERT_EQ(got.ok(), c.ok);
        if (c.ok) c.check(*got);
    }
    auto err = decodeOver(base, {{"positionX", "100"}});
    EXPECT_EQ(err.error().text(), "cannot decode string into transform field \"positionX\"");
}

// Checking both the size and each key proves the output holds exactly these nineteen keys and
// nothing else.
TEST(TransformTest, EncodesAllNineteenFields) {
    json out = toJson(stretchTransform(1280, 720));
    const std::vector<std::string> keys = {
        "alignment",    "boundsAlignment", "boundsHeight", "boundsType", "boundsWidth",
        "cropToBounds", "cropBottom",      "cropLeft",     "cropRight",  "cropTop",
        "height",       "positionX",       "positionY",    "rotation",   "scaleX",
        "scaleY",       "sourceHeight",    "sourceWidth",  "width"};
    EXPECT_EQ(out.size(), keys.size());
    for (const auto& k : keys) EXPECT_TRUE(out.contains(k)) << k;
    EXPECT_EQ(out["boundsType"], "OBS_BOUNDS_STRETCH");
    EXPECT_EQ(out["boundsWidth"], 1280);
    EXPECT_EQ(out["cropToBounds"], false);
}

TEST(NamesTest, DisplayNamesAndStateTexts) {
    EXPECT_EQ(DisplayName(nullptr), "<none>");
    EXPECT_EQ(DisplayName(testing::makeProgram("p1", "News", "news")), "News");
    EXPECT_EQ(DisplayName(testing::makeProgram("p1", "", "news")), "Untitled (p1)");
    EXPECT_EQ(String(State::Disconnected), "Disconnected");
    EXPECT_EQ(String(State::Connecting), "Connecting");
    EXPECT_EQ(String(State::Connected), "Connected");
    EXPECT_EQ(String(State::Reconnecting), "Reconnecting");
    EXPECT_EQ(String(static_cast<State>(7)), "Unknown(7)");
}

}  // namespace
}  // namespace trevanik::obsclient::switcher

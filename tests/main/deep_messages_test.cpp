// Browser messages the program cannot take as they are, against the real program: nested far
// deeper than anything may nest, each action answers as it answers a payload that does not decode;
// with a number no double holds, a commit is told where it is. The connection and the program go
// on, and the program ends cleanly.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/main/trevanik_process.h"

namespace trevanik::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using webserver::testing::clientTextFrame;
using webserver::testing::parseServerFrames;

constexpr std::size_t kLevels = 100000;

const std::string kStatus =
    R"({"action":"currentStatus","payload":{"obsConnected":false,"obsVersion":"","virtualCamActive":false}})";

std::string deepArrays() {
    return std::string(kLevels, '[') + std::string(kLevels, ']');
}

std::string deepObjects() {
    std::string text;
    for (std::size_t i = 0; i < kLevels; ++i) text += R"({"":)";
    return text + "1" + std::string(kLevels, '}');
}

struct DeepMessage {
    const char* action;
    // The beginnings of what the connection gets for it, in order.
    std::vector<std::string> answers;
};

TEST(HostileClients, MessagesNestedFarTooDeepAreAnsweredAsUndecodableAndTheProgramGoesOn) {
    TrevanikProcess t("", scheduleDocument(2));
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory"));
    const DeepMessage messages[] = {
        {"getStatus", {kStatus}},
        {"getSchedule", {R"({"action":"currentSchedule","payload":{"version":"1.0",)"}},
        {"commitSchedule",
         {R"({"action":"commitError","payload":{"message":"Invalid JSON format"}})"}},
        {"startPreview",
         {R"({"action":"previewError","payload":{"error":"Invalid preview request format"}})"}},
        {"stopPreview", {}},
        {"noSuchAction", {}},
    };
    for (const auto& [shape, nested] :
         {std::pair{"arrays", deepArrays()}, std::pair{"objects", deepObjects()}}) {
        for (const auto& m : messages) {
            const std::string name = std::string(m.action) + " of " + shape;
            auto c = t.webSocket("127.0.0.2");
            ASSERT_NE(c, nullptr) << name;
            // The settings of a preview request, as the console sends them, too deep.
            const std::string message = std::string(R"({"action":")") + m.action +
                                        R"(","payload":{"inputKind":"ffmpeg_source",)"
                                        R"("uri":"/srv/media/film.mp4","inputSettings":{"k":)" +
                                        nested + "}}}";
            // Then a question whose answer comes after everything the first one gets.
            ASSERT_TRUE(c->send(clientTextFrame(message) +
                                clientTextFrame(R"({"action":"getStatus","payload":{}})")))
                << name;
            std::vector<std::string> want = m.answers;
            want.push_back(kStatus);
            const auto texts =
                parseServerFrames(c->readUntil(
                                      [&](const std::string& got) {
                                          return parseServerFrames(got).texts.size() >= want.size();
                                      },
                                      20s))
                    .texts;
            ASSERT_EQ(texts.size(), want.size()) << name << "\n" << t.output();
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_THAT(texts[i], StartsWith(want[i])) << name;
            }
            EXPECT_EQ(t.get("127.0.0.3"), "HTTP/1.1 200 OK") << name;
        }
    }
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0) << t.output();
}

// JSON, but with a number beyond a double: the commit is refused with the number's place, and the
// connection is still served.
TEST(HostileClients, CommitsHoldingNumbersNoDoubleHoldsAreToldWhereAndTheConnectionStays) {
    TrevanikProcess t("", scheduleDocument(2));
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory"));
    const std::string refused =
        R"({"action":"commitError","payload":{"message":"Invalid JSON format: parse error at )"
        R"(line 1, column 20: number beyond the range of a double"}})";
    const struct {
        std::string number;
        std::string answer;
    } rows[] = {
        {"1e400", refused},
        {"-1e400", refused},
        {std::string(401, '9'), refused},
        {"-" + std::string(401, '9') + ".5", refused},
        // Too small for a double is zero, as everywhere.
        {"1e-400", R"({"action":"commitSuccess","payload":{}})"},
    };
    auto c = t.webSocket("127.0.0.2");
    ASSERT_NE(c, nullptr);
    for (const auto& row : rows) {
        const std::string commit =
            R"({"action":"commitSchedule","payload":{"schedule":[],"n":)" + row.number + "}}";
        ASSERT_TRUE(c->send(clientTextFrame(commit) +
                            clientTextFrame(R"({"action":"getStatus","payload":{}})")))
            << row.number;
        const auto texts =
            parseServerFrames(
                c->readUntil(
                    [](const std::string& got) { return parseServerFrames(got).texts.size() >= 2; },
                    20s))
                .texts;
        ASSERT_EQ(texts.size(), 2u) << row.number << "\n" << t.output();
        EXPECT_EQ(texts[0], row.answer) << row.number;
        EXPECT_EQ(texts[1], kStatus) << row.number;
    }
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0) << t.output();
}

}  // namespace
}  // namespace trevanik::testing

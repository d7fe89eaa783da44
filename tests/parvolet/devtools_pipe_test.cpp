// The DevTools pipe against a peer played by the test, and the decoder of the screencast's
// pictures against JPEG files made with the ffmpeg command.
#include "parvolet/browser/chromium/devtools_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "ffmpeg_fixture.h"
#include "parvolet/browser/chromium/jpeg_decoder.h"
#include "parvolet/browser/chromium/tab_audio_message.h"
#include "test_support.h"

namespace parvolet {
namespace {

using browser::chromium::DevToolsPipe;
using browser::chromium::Json;
using browser::chromium::memberOf;

// The browser's side of the two pipes.
struct Peer {
    explicit Peer(std::function<bool()> interrupted = {}) {
        int toBrowser[2];
        int fromBrowser[2];
        EXPECT_EQ(::pipe2(toBrowser, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(fromBrowser, O_CLOEXEC), 0);
        commands = toBrowser[0];
        answers = fromBrowser[1];
        pipe = std::make_unique<DevToolsPipe>(toBrowser[1], fromBrowser[0], std::move(interrupted));
        ::fcntl(commands, F_SETFL, O_NONBLOCK);
    }
    ~Peer() {
        pipe.reset();
        ::close(commands);
        if (answers >= 0) ::close(answers);
    }
    void write(const std::string& bytes) const {
        ASSERT_EQ(::write(answers, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the pipe has sent so far, split at its NUL bytes.
    std::vector<Json> sent() const {
        std::string bytes;
        char buffer[4096];
        for (ssize_t got; (got = ::read(commands, buffer, sizeof buffer)) > 0;) {
            bytes.append(buffer, static_cast<size_t>(got));
        }
        std::vector<Json> messages;
        for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos;
             start = end + 1) {
            messages.push_back(Json::parse(bytes.substr(start, end - start)));
        }
        return messages;
    }
    int commands = -1;
    int answers = -1;
    std::unique_ptr<DevToolsPipe> pipe;
};

TEST(DevToolsPipe, CommandsAreFramedAndMessagesSplitWhereverTheyArrive) {
    Peer peer;
    EXPECT_EQ(peer.pipe->send("Browser.getVersion"), 1);
    EXPECT_EQ(peer.pipe->send("Page.enable", Json::object(), "S1"), 2);
    const auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0],
              (Json{{"id", 1}, {"method", "Browser.getVersion"}, {"params", Json::object()}}));
    EXPECT_EQ(sent[1]["sessionId"], "S1");

    // One message in two pieces, then two in one read.
    std::vector<Json> got;
    const auto collect = [&](const Json& message) { got.push_back(message); };
    peer.write(R"({"method":"Page.loadEve)");
    peer.pipe->poll(collect);
    EXPECT_TRUE(got.empty());
    peer.write(std::string(R"(ntFired","params":{}})") + '\0' + R"({"id":7,"result":{}})" + '\0' +
               R"({"method":"A"})" + '\0');
    peer.pipe->poll(collect);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["method"], "Page.loadEventFired");
    EXPECT_EQ(got[1]["id"], 7);
    EXPECT_FALSE(peer.pipe->closed());
}

TEST(DevToolsPipe, CallsWaitForTheirAnswerAndHandOnWhatComesMeanwhile) {
    struct Case {
        std::string name;
        std::string answer;  // written before the call; "" for none
        bool closePeer;
        bool answered;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"answer after an event",
         R"({"method":"E","params":{}})" + std::string(1, '\0') +
             R"({"id":1,"result":{"product":"Chrome/1"}})",
         false, true, ""},
        {"error answer", R"({"id":1,"error":{"code":-32000,"message":"No target"}})", false, false,
         "Target.attachToTarget: No target"},
        {"error answer without its text", R"({"id":1,"error":"No target"})", false, false,
         "Target.attachToTarget: error"},
        {"no answer", "", false, false, "Target.attachToTarget: no answer within 100 ms"},
        {"browser gone", "", true, false,
         "Target.attachToTarget: Chromium closed its DevTools pipe"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Peer peer;
        if (!item.answer.empty()) peer.write(item.answer + '\0');
        if (item.closePeer) {
            ::close(peer.answers);
            peer.answers = -1;
        }
        std::vector<std::string> events;
        std::string error;
        const auto result = peer.pipe->call(
            "Target.attachToTarget", {{"targetId", "T"}}, "", std::chrono::milliseconds(100),
            [&](const Json& message) { events.push_back(message.value("method", "")); }, error);
        EXPECT_EQ(result.has_value(), item.answered);
        EXPECT_EQ(error, item.error);
        if (item.answered) {
            EXPECT_EQ((*result)["product"], "Chrome/1");
            EXPECT_EQ(events, std::vector<std::string>{"E"});
        }
        EXPECT_EQ(peer.pipe->closed(), item.closePeer);
    }
}

// A browser still starting answers nothing for seconds: a stop must not wait for its answer.
TEST(DevToolsPipe, AnInterruptEndsTheWaitForAnAnswer) {
    int looks = 0;
    Peer peer([&looks] { return ++looks > 1; });  // interrupted once the call waits
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    const auto result = peer.pipe->call(
        "Browser.getVersion", Json::object(), "", std::chrono::minutes(1), [](const Json&) {},
        error);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, "Browser.getVersion: interrupted");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(peer.sent().size(), 1u) << "the command was sent before the wait";
}

TEST(DevToolsPipe, APeerThatSendsSomethingElseThanMessagesBreaksThePipe) {
    const std::vector<std::string> cases = {
        "not json",
        R"(["Page.loadEventFired"])",
        // Nested deeper than any JSON from outside may be.
        std::string(200, '[') + std::string(200, ']'),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        Peer peer;
        peer.write(text + '\0' + R"({"method":"A"})" + '\0');
        peer.pipe->poll([](const Json&) { FAIL() << "nothing is delivered"; });
        EXPECT_TRUE(peer.pipe->closed());
    }
}

// A message's member is read where it stands, and one that is missing reads as an empty object.
TEST(DevToolsPipe, MembersAreReadInPlace) {
    const Json message = Json::parse(R"({"params":{"data":"picture"},"id":3})");
    EXPECT_EQ(&memberOf(message, "params"), &message.at("params"));
    EXPECT_EQ(memberOf(message, "params").at("data"), "picture");
    for (const char* key : {"result", "id"}) {
        SCOPED_TRACE(key);
        const Json& member = memberOf(memberOf(message, key), "frame");
        EXPECT_TRUE(member.is_object());
        EXPECT_TRUE(member.empty());
    }
}

TEST(TabAudioMessage, TheCapturesMessagesAreReadWithinTheirBounds) {
    using browser::chromium::parseTabAudioMessage;
    using Kind = browser::chromium::TabAudioMessage::Kind;
    struct Case {
        std::string payload;
        std::optional<Kind> kind;  // nothing: no message of the capture's
        std::string text;
        int rate = 0;
        int channels = 0;
        int frames = 0;
        int64_t timeUs = 0;
    };
    const std::vector<Case> cases = {
        {"started", Kind::Started},
        {"error NotAllowedError: denied", Kind::Failed, "NotAllowedError: denied"},
        {"a 44100 2 441 -1500 AAAAAA==", Kind::Sound, "AAAAAA==", 44100, 2, 441, -1500},
        {"z 48000 1 4800 9007199254740993", Kind::Silence, "", 48000, 1, 4800, 9007199254740993},
        {"z 48000 1 4800 12 junk", std::nullopt},
        {"a 48000 1 4800 12", std::nullopt},  // sound without its samples
        {"a 48000 9 4800 12 AAAA", std::nullopt},
        {"a 48000 0 4800 12 AAAA", std::nullopt},
        {"a 48000 2 48001 12 AAAA", std::nullopt},
        {"a 0 2 480 12 AAAA", std::nullopt},
        {"a 99999999999999999999 2 480 12 AAAA", std::nullopt},
        {"a 48000 2", std::nullopt},
        {"a  48000 2 480 12 AAAA", std::nullopt},
        {"x 48000 2 480 12", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.payload);
        const auto message = parseTabAudioMessage(item.payload);
        ASSERT_EQ(message.has_value(), item.kind.has_value());
        if (!message) continue;
        EXPECT_EQ(message->kind, *item.kind);
        EXPECT_EQ(message->text, item.text);
        EXPECT_EQ(message->rate, item.rate);
        EXPECT_EQ(message->channels, item.channels);
        EXPECT_EQ(message->frames, item.frames);
        EXPECT_EQ(message->timeUs, item.timeUs);
    }
}

// A screencast picture of one colour as the browser sends it: a JPEG file made by the ffmpeg
// command, as base64 text.
std::string jpegPicture(const test::TempDir& dir, const std::string& color, int width, int height,
                        const std::string& pixelFormat = "yuvj420p") {
    const std::string file = dir.file("picture.jpg");
    test::ffmpeg({"-f", "lavfi", "-i",
                  "color=c=" + color + ":s=" + std::to_string(width) + "x" + std::to_string(height),
                  "-frames:v", "1", "-pix_fmt", pixelFormat, "-q:v", "2", "-y", file});
    return test::run({"/usr/bin/base64", "-w", "0", file}).out;
}

// A decoder opened on this machine's FFmpeg.
struct OpenDecoder {
    OpenDecoder() {
        test::captureOutput([&] { EXPECT_TRUE(context->initialize(test::systemFFmpegDir)); });
        EXPECT_TRUE(decoder.open());
    }
    std::shared_ptr<FFmpegContext> context = std::make_shared<FFmpegContext>();
    browser::chromium::JpegDecoder decoder{context};
};

TEST(JpegDecoder, ScreencastPicturesBecomeFullRangeBgra) {
    OpenDecoder open;
    test::TempDir dir;
    struct Case {
        std::string color;
        int value;  // the grey level every pixel must come back as
    };
    // Dark and light greys: read as limited range they would come back darker and lighter.
    for (const Case& item : std::vector<Case>{{"0x202020", 32}, {"0xe0e0e0", 224}}) {
        SCOPED_TRACE(item.color);
        std::vector<uint8_t> bgra;
        int width = 0;
        int height = 0;
        ASSERT_TRUE(
            open.decoder.decodeBase64(jpegPicture(dir, item.color, 64, 48), bgra, width, height));
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 48);
        ASSERT_EQ(bgra.size(), 64u * 48 * 4);
        EXPECT_NEAR(bgra[0], item.value, 2);
        EXPECT_NEAR(bgra[64 * 48 * 2 + 1], item.value, 2);
        EXPECT_EQ(bgra[3], 255);
    }
    std::vector<uint8_t> bgra;
    int width = 0;
    int height = 0;
    const auto captured = test::captureOutput([&] {
        EXPECT_FALSE(open.decoder.decodeBase64("bm90IGEgcGljdHVyZQ==", bgra, width, height));
    });
    (void)captured;
}

TEST(JpegDecoder, PicturesOfAnyWidthStayInsideTheirBytes) {
    OpenDecoder open;
    test::TempDir dir;
    struct Case {
        int width;
        int height;
        std::string pixelFormat;
    };
    // The view's own size, and sizes the screencast sends while the browser's sharing notice
    // shrinks the view (scaled to keep its shape) or the window is resized: rows that end
    // inside a block of the converter's SIMD code.
    const std::vector<Case> cases = {{1280, 720, "yuvj420p"},
                                     {1180, 664, "yuvj420p"},
                                     {1214, 720, "yuvj420p"},
                                     {1272, 664, "yuvj422p"},
                                     {10, 2, "yuvj420p"}};
    constexpr size_t guard = 64;
    constexpr uint8_t untouched = 0xa5;
    for (const Case& item : cases) {
        SCOPED_TRACE(std::to_string(item.width) + "x" + std::to_string(item.height) + " " +
                     item.pixelFormat);
        const size_t size = static_cast<size_t>(item.width) * item.height * 4;
        // Shrinking keeps the vector's storage, so the bytes after the picture stay readable
        // and show whether the decoder wrote past it.
        std::vector<uint8_t> bgra(size + guard, untouched);
        int width = 0;
        int height = 0;
        ASSERT_TRUE(open.decoder.decodeBase64(
            jpegPicture(dir, "0x808080", item.width, item.height, item.pixelFormat), bgra, width,
            height));
        ASSERT_EQ(width, item.width);
        ASSERT_EQ(height, item.height);
        ASSERT_EQ(bgra.size(), size);
        const uint8_t* past = bgra.data() + size;
        EXPECT_EQ(std::count(past, past + guard, untouched), static_cast<long>(guard))
            << "the decoder wrote past the picture";
        // Every row is whole, its last pixel too.
        for (int y = 0; y < height; ++y) {
            const size_t last = (static_cast<size_t>(y) * width + width - 1) * 4;
            ASSERT_NEAR(bgra[last], 128, 3) << "row " << y;
            ASSERT_EQ(bgra[last + 3], 255) << "row " << y;
        }
    }
}

}  // namespace
}  // namespace parvolet

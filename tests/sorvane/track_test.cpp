#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stop_token>

#include "sorvane/pkg/rtcp/rtcp.h"
#include "sorvane/tasks.h"
#include "tests/sorvane/log_capture.h"
#include "tests/sorvane/track_support.h"

namespace sorvane::testing {
namespace {

using fake_capture::FakeBinding;
using fake_capture::H264Params;
using fake_capture::OpusParams;
using fake_capture::VP8Params;

std::vector<fake_capture::VideoUnit> videoUnits(const std::vector<Unit>& units) {
    std::vector<fake_capture::VideoUnit> out;
    for (const auto& u : units) {
        fake_capture::VideoUnit v;
        EXPECT_TRUE(fake_capture::ParseVideoUnit(u.bytes, v)) << "unit of " << u.bytes.size();
        out.push_back(v);
    }
    return out;
}

TEST(VideoTrack, TwoPeersEachGetTheirOwnEncoderAndRTPState) {
    Devices d;
    FakeBinding a("a", {VP8Params()}, 0xaaaa);
    FakeBinding b("b", {VP8Params()}, 0xbbbb);
    auto ca = d.video->Bind(a);
    ASSERT_TRUE(ca) << ca.error().text();
    EXPECT_EQ(*ca, VP8Params());
    ASSERT_TRUE(d.video->Bind(b));
    ASSERT_TRUE(a.WaitForUnits(6));
    ASSERT_TRUE(b.WaitForUnits(6));
    EXPECT_EQ(d.vp8->Builds(), 2);
    EXPECT_EQ(d.cam->records, 1);  // one device feeds both

    auto pa = a.Packets(), pb = b.Packets();
    EXPECT_LE(a.LargestPacket(), 1200u);
    EXPECT_EQ(pa[0].header.SSRC, 0xaaaau);
    EXPECT_EQ(pb[0].header.SSRC, 0xbbbbu);
    EXPECT_EQ(pa[0].header.PayloadType, 96);
    // Each binding starts at its own random point (a clash of both is a 1 in 2^47 chance).
    EXPECT_FALSE(pa[0].header.SequenceNumber == pb[0].header.SequenceNumber &&
                 pa[0].header.Timestamp == pb[0].header.Timestamp);
    for (const auto* binding : {&a, &b}) {
        // One reading of what arrived: the binding goes on receiving while it is examined.
        auto units = Reassemble(binding->Packets(), true);
        for (const auto& u : units) EXPECT_EQ(u.packets, 3u);  // 3000 bytes at MTU 1200
        auto parsed = videoUnits(units);
        ASSERT_GE(parsed.size(), 2u);
        EXPECT_TRUE(parsed[0].keyFrame);  // a peer's video starts with its encoder's first frame
        EXPECT_EQ(parsed[0].width, 640);
        for (std::size_t i = 1; i < parsed.size(); ++i) {
            EXPECT_GT(parsed[i].frameNumber, parsed[i - 1].frameNumber);
            // Forwards, also for frames read from the ring right after each other.
            EXPECT_GT(units[i].timestamp - units[i - 1].timestamp, 0u);
            EXPECT_LT(units[i].timestamp - units[i - 1].timestamp, 1u << 31);
        }
    }
    EXPECT_TRUE(d.video->Unbind(a).ok());
    EXPECT_TRUE(d.video->Unbind(b).ok());
}

// Video units advance the 90 kHz clock by the time between reads. A unit is stamped with the clock
// before its own advance is added, so from unit i-1 to unit i the clock moves by the time between
// reads i-2 and i-1. The test pushes each frame at least 33 ms after the previous frame's unit
// arrived, so it knows bounds for every advance whatever the machine's load: at least 33 ms
// (2970 ticks), at most the time from one push to the next frame's arrival.
TEST(VideoTrack, TimestampsAdvanceByTheTimeBetweenReads) {
    using Clock = std::chrono::steady_clock;
    Devices d(0ns, 100);  // frames only when pushed; one packet a unit
    FakeBinding a("a", {VP8Params()}, 1);
    // A bind waits for a frame to learn the picture size, an unbind for its writer's next frame.
    std::uint32_t pushed = 0;
    auto pushingUntil = [&](auto& done, std::string_view what) {
        return pollUntil(
            [&] {
                if (d.cam->Push()) ++pushed;
                return done.wait_for(0s) == std::future_status::ready;
            },
            trevanik::testing::kPollLimit, what);
    };
    auto bound = std::async(std::launch::async, [&] { return d.video->Bind(a); });
    ASSERT_TRUE(pushingUntil(bound, "the bind"));
    auto bind = bound.get();
    ASSERT_TRUE(bind) << bind.error().text();

    auto timestampOf = [&](std::uint32_t frame) -> std::optional<std::uint32_t> {
        auto units = Reassemble(a.Packets(), true);
        for (const auto& u : units) {
            fake_capture::VideoUnit v;
            if (fake_capture::ParseVideoUnit(u.bytes, v) && v.frameNumber == frame)
                return u.timestamp;
        }
        return std::nullopt;
    };
    struct Read {
        std::uint32_t timestamp;
        Clock::time_point pushedAt, arrivedBy;
    };
    std::vector<Read> reads;
    for (int i = 0; i < 6; ++i) {
        if (!reads.empty()) std::this_thread::sleep_until(reads.back().arrivedBy + 33ms);
        auto pushedAt = Clock::now();
        ASSERT_TRUE(d.cam->Push());
        auto frame = pushed++;
        ASSERT_TRUE(pollUntil([&] { return timestampOf(frame).has_value(); },
                              trevanik::testing::kPollLimit, "the unit of the pushed frame"));
        reads.push_back({*timestampOf(frame), pushedAt, Clock::now()});
    }
    auto unbound = std::async(std::launch::async, [&] { return d.video->Unbind(a); });
    ASSERT_TRUE(pushingUntil(unbound, "the unbind"));
    EXPECT_TRUE(unbound.get().ok());

    for (std::size_t i = 2; i < reads.size(); ++i) {
        auto advance = reads[i].timestamp - reads[i - 1].timestamp;
        auto longest =
            std::chrono::duration<double>(reads[i - 1].arrivedBy - reads[i - 2].pushedAt);
        EXPECT_GE(advance, 2970u) << "unit " << i;
        EXPECT_LE(advance, static_cast<std::uint32_t>(90000 * longest.count()) + 1) << "unit " << i;
    }
}

// A driver catching up after a stall hands over its frames at once: read within microseconds of
// each other, each is still a frame of its own to the peer, with a later timestamp.
TEST(VideoTrack, FramesReadInABurstStillAdvanceTheClock) {
    Devices d(10ms, 16);  // one packet a unit
    FakeBinding a("a", {VP8Params()}, 1);
    ASSERT_TRUE(d.video->Bind(a));
    ASSERT_TRUE(a.WaitForUnits(2));
    d.cam->SetStalled(true);
    ASSERT_TRUE(d.cam->Push(40));
    d.cam->SetStalled(false);
    ASSERT_TRUE(a.WaitForUnits(42));
    EXPECT_TRUE(d.video->Unbind(a).ok());
    auto units = Reassemble(a.Packets(), true);
    for (std::size_t i = 1; i < units.size(); ++i) {
        auto advance = units[i].timestamp - units[i - 1].timestamp;
        EXPECT_GT(advance, 0u) << "unit " << i;
        EXPECT_LT(advance, 1u << 31) << "unit " << i;
    }
}

TEST(Track, PacketsCarryTheNegotiatedPayloadType) {
    Devices d;
    FakeBinding v("v", {VP8Params(120)}, 1);
    FakeBinding a("a", {OpusParams(109)}, 2);
    auto cv = d.video->Bind(v);
    auto ca = d.audio->Bind(a);
    ASSERT_TRUE(cv && ca);
    EXPECT_EQ(cv->PayloadType, 120);
    EXPECT_EQ(ca->PayloadType, 109);
    ASSERT_TRUE(v.WaitForPackets(3));
    ASSERT_TRUE(a.WaitForPackets(3));
    for (const auto& p : v.Packets()) EXPECT_EQ(p.header.PayloadType, 120);
    for (const auto& p : a.Packets()) EXPECT_EQ(p.header.PayloadType, 109);
    EXPECT_TRUE(d.video->Unbind(v).ok());
    EXPECT_TRUE(d.audio->Unbind(a).ok());
}

TEST(AudioTrack, UnitsAreOneLatencyApartWhateverTheClock) {
    Devices d;
    FakeBinding a("a", {OpusParams()}, 7);
    ASSERT_TRUE(d.audio->Bind(a));
    ASSERT_TRUE(a.WaitForUnits(5));
    a.InjectRTCP(rtcp::MarshalPictureLossIndication(1, 7));
    EXPECT_TRUE(d.audio->Unbind(a).ok());
    auto units = Reassemble(a.Packets(), false);
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].packets, 1u);
        fake_capture::AudioUnit u;
        ASSERT_TRUE(fake_capture::ParseAudioUnit(units[i].bytes, u));
        EXPECT_EQ(u.frames, 960);  // 10 ms chunks re-cut to the 20 ms latency
        EXPECT_EQ(u.channels, 2);
        if (i > 0) {
            EXPECT_EQ(units[i].timestamp - units[i - 1].timestamp, 960u);
        }
    }
    EXPECT_EQ(a.RTCPReads(), 0);  // audio bindings read no RTCP
    auto props = d.opus->LastProps();
    EXPECT_EQ(props.ChannelCount, 2);
    EXPECT_EQ(props.SampleRate, 48000);
    EXPECT_EQ(props.Latency, 10ms);  // one detected chunk of 480 frames
}

TEST(VideoTrack, KeyFrameRequestsReachOnlyTheirBinding) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> rtcp;
        int requests;
    };
    auto compound = rtcp::MarshalReceiverReport(9);
    for (auto part :
         {rtcp::MarshalPictureLossIndication(9, 1), rtcp::MarshalFullIntraRequest(9, 1, 0)}) {
        compound.insert(compound.end(), part.begin(), part.end());
    }
    const Case cases[] = {
        {"PLI", {rtcp::MarshalPictureLossIndication(9, 1)}, 1},
        {"FIR", {rtcp::MarshalFullIntraRequest(9, 1, 3)}, 1},
        {"PLI and FIR in one compound packet", {compound}, 2},
    };
    for (const auto& c : cases) {
        Devices d;
        FakeBinding a("a", {VP8Params()}, 1);
        FakeBinding b("b", {VP8Params()}, 2);
        ASSERT_TRUE(d.video->Bind(a));
        ASSERT_TRUE(d.video->Bind(b));
        ASSERT_TRUE(a.WaitForUnits(3));
        for (const auto& datagram : c.rtcp) a.InjectRTCP(datagram);
        ASSERT_TRUE(pollUntil([&] { return d.vp8->KeyFrameRequests() == c.requests; })) << c.name;
        auto seen = a.Packets().size();
        ASSERT_TRUE(a.WaitForPackets(seen + 9)) << c.name;
        ASSERT_TRUE(b.WaitForPackets(seen + 9)) << c.name;
        EXPECT_TRUE(d.video->Unbind(a).ok());
        EXPECT_TRUE(d.video->Unbind(b).ok());
        auto keys = [](const std::vector<fake_capture::VideoUnit>& units) {
            int n = 0;
            for (std::size_t i = 1; i < units.size(); ++i) n += units[i].keyFrame;
            return n;
        };
        EXPECT_EQ(keys(videoUnits(Reassemble(a.Packets(), true))), 1) << c.name;
        EXPECT_EQ(keys(videoUnits(Reassemble(b.Packets(), true))), 0) << c.name;
    }
}

TEST(VideoTrack, BadRTCPIsLoggedAndTheBindingGoesOn) {
    LogCapture log;
    Devices d;
    d.vp8->FailKeyFrames("encoder busy");
    FakeBinding a("a", {VP8Params()}, 1);
    ASSERT_TRUE(d.video->Bind(a));
    a.InjectRTCPError("socket hiccup");
    a.InjectRTCP({0x80, 0xc9});
    auto twice = rtcp::MarshalPictureLossIndication(9, 1);
    auto second = rtcp::MarshalPictureLossIndication(9, 1);
    twice.insert(twice.end(), second.begin(), second.end());
    a.InjectRTCP(twice);
    ASSERT_TRUE(pollUntil([&] { return a.RTCPReads() == 3; }));
    ASSERT_TRUE(pollUntil([&] { return log.has("failed to force key frame: encoder busy"); }));
    EXPECT_TRUE(log.has("sorvane WARN"));
    EXPECT_TRUE(log.has("failed to read rtcp packet: socket hiccup"));
    EXPECT_TRUE(log.has("failed to unmarshal rtcp packet: "));
    EXPECT_EQ(d.vp8->KeyFrameRequests(), 1);  // the rest of that compound packet is skipped
    auto seen = a.Packets().size();
    EXPECT_TRUE(a.WaitForPackets(seen + 3));
    EXPECT_TRUE(d.video->Unbind(a).ok());
}

TEST(Track, BindTriesTheNegotiatedCodecsInOrder) {
    LogCapture log;
    Devices d;
    FakeBinding mixed("m", {H264Params(), VP8Params(97)}, 1);
    auto chosen = d.video->Bind(mixed);
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(*chosen, VP8Params(97));
    EXPECT_TRUE(log.has("trying to build video/H264 rtp reader"));
    EXPECT_TRUE(log.has("trying to build video/VP8 rtp reader"));
    EXPECT_TRUE(d.video->Unbind(mixed).ok());

    FakeBinding none("n", {H264Params(), OpusParams()}, 2);
    auto failed = d.video->Bind(none);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "video/H264: video/VP8: <nil>\n\naudio/opus: video/VP8: <nil>");
    FakeBinding empty("e", {}, 3);
    auto nothing = d.video->Bind(empty);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().text(), "");
    // Nothing was left behind: unbinding returns at once, also twice or never bound.
    EXPECT_TRUE(d.video->Unbind(none).ok());
    EXPECT_TRUE(d.video->Unbind(none).ok());
    EXPECT_TRUE(d.video->Unbind(FakeBinding("never", {}, 4)).ok());
    EXPECT_EQ(none.Packets().size(), 0u);
}

// Over a stalled camera: a bind waiting for its first frame, and a second one waiting for its
// turn behind it, each end at once when their stop is requested, and nothing is left bound. The
// frame read the first one left ends with the camera's next frame.
TEST(Track, AStopEndsABindsWaitForTheFirstFrameAndForItsTurn) {
    ASSERT_TRUE(WaitForTasks(10s).empty());
    Devices d;
    d.cam->SetStalled(true);
    FakeBinding first("first", {VP8Params()}, 1);
    FakeBinding second("second", {VP8Params()}, 2);
    std::stop_source stopFirst, stopSecond;
    auto firstBind =
        std::async(std::launch::async, [&] { return d.video->Bind(first, stopFirst.get_token()); });
    // The first frame is read on a task of the layer while the bind waits for it.
    ASSERT_TRUE(pollUntil([] { return RunningTasks() == 1; }));
    auto secondBind = std::async(std::launch::async,
                                 [&] { return d.video->Bind(second, stopSecond.get_token()); });
    EXPECT_TRUE(trevanik::testing::holdsThroughout(
        50ms, [&] { return secondBind.wait_for(0s) == std::future_status::timeout; },
        "the second bind's wait"));

    struct Case {
        const char* name;
        std::stop_source& stop;
        std::future<Result<codec::RTPCodecParameters>>& bind;
    };
    for (const Case& c : {Case{"waiting for its turn", stopSecond, secondBind},
                          Case{"waiting for the first frame", stopFirst, firstBind}}) {
        c.stop.request_stop();
        const bool ended =
            c.bind.wait_for(trevanik::testing::kPollLimit) == std::future_status::ready;
        if (!ended) d.cam->SetStalled(false);  // lets it end, so that the test can
        ASSERT_TRUE(ended) << c.name;
        auto r = c.bind.get();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), "bind stopped") << c.name;
    }
    EXPECT_TRUE(d.video->Unbind(first).ok());
    EXPECT_TRUE(d.video->Unbind(second).ok());
    d.cam->SetStalled(false);
    EXPECT_TRUE(WaitForTasks(10s).empty());
    EXPECT_EQ(d.vp8->Builds(), 0);

    FakeBinding third("third", {VP8Params()}, 3);
    std::stop_source stopThird;
    ASSERT_TRUE(d.video->Bind(third, stopThird.get_token()));
    EXPECT_TRUE(third.WaitForPackets(3));
    EXPECT_TRUE(d.video->Unbind(third).ok());
    EXPECT_TRUE(first.Packets().empty());
    EXPECT_TRUE(second.Packets().empty());
}

TEST(Track, UnbindReturnsOnlyOnceTheWriterHasStopped) {
    Devices d;
    FakeBinding a("a", {VP8Params()}, 1);
    FakeBinding b("b", {VP8Params()}, 2);
    ASSERT_TRUE(d.video->Bind(a));
    ASSERT_TRUE(d.video->Bind(b));
    ASSERT_TRUE(a.WaitForUnits(2));
    EXPECT_TRUE(d.video->Unbind(a).ok());
    auto frozen = a.Packets().size();
    EXPECT_EQ(frozen % 3, 0u);  // stopped between units, never inside one
    ASSERT_TRUE(b.WaitForUnits(Reassemble(b.Packets(), true).size() + 5));
    EXPECT_EQ(a.Packets().size(), frozen);
    EXPECT_EQ(d.vp8->Closed(), 1);  // the binding's encoder was closed
    EXPECT_TRUE(d.video->Unbind(b).ok());
    EXPECT_EQ(d.vp8->Closed(), 2);
}

TEST(Track, WriteFailureEndsTheTrackForLaterBinds) {
    Devices d;
    std::atomic<int> ended{0};
    std::string reason;
    d.video->OnEnded([&](const Error& e) {
        reason = e.text();
        ++ended;
    });
    FakeBinding bad("bad", {VP8Params()}, 1);
    FakeBinding good("good", {VP8Params()}, 2);
    ASSERT_TRUE(d.video->Bind(bad));
    ASSERT_TRUE(d.video->Bind(good));
    bad.FailWrites("peer gone");
    ASSERT_TRUE(pollUntil([&] { return ended == 1; }));
    EXPECT_EQ(reason, "peer gone");
    // The other binding goes on until its own reads or writes fail.
    auto seen = good.Packets().size();
    EXPECT_TRUE(good.WaitForPackets(seen + 6));
    FakeBinding late("late", {VP8Params(), VP8Params(100)}, 3);
    auto r = d.video->Bind(late);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "video/VP8: peer gone\n\nvideo/VP8: peer gone");
    EXPECT_TRUE(d.video->Unbind(bad).ok());  // its writer has ended already
    EXPECT_TRUE(d.video->Unbind(good).ok());
    EXPECT_EQ(ended, 1);
}

TEST(Track, CloseEndsEveryBindingAndTheHandlerRunsOnce) {
    Devices d;
    FakeBinding a("a", {VP8Params()}, 1);
    FakeBinding b("b", {VP8Params()}, 2);
    ASSERT_TRUE(d.video->Bind(a));
    ASSERT_TRUE(d.video->Bind(b));
    ASSERT_TRUE(a.WaitForPackets(3));
    std::atomic<int> calls{0};
    Error first;
    d.video->OnEnded([&](const Error& e) {
        first = e;
        ++calls;
    });
    ASSERT_TRUE(d.video->Close().ok());
    EXPECT_EQ(d.camDriver->Status(), driver::StateClosed);
    ASSERT_TRUE(pollUntil([&] { return d.vp8->Closed() == 2; }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(isEof(first));
    // Both writers ended, so unbinding returns at once.
    EXPECT_TRUE(d.video->Unbind(a).ok());
    EXPECT_TRUE(d.video->Unbind(b).ok());
    // A handler set after the end runs at once, but the once-only guard holds.
    std::atomic<int> late{0};
    d.video->OnEnded([&](const Error&) { ++late; });
    EXPECT_EQ(late, 0);
}

TEST(Track, HandlerSetAfterTheEndRunsAtOnce) {
    Devices d;
    ASSERT_TRUE(d.audio->Close().ok());
    // The failed read that ends the track comes from a reader: here a health-check style one.
    auto reader = std::dynamic_pointer_cast<AudioTrack>(d.audio)->NewReader(false);
    EXPECT_TRUE(isEof(reader->Read().err));
    int calls = 0;
    d.audio->OnEnded([&](const Error& e) {
        EXPECT_TRUE(isEof(e));
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(isEof(reader->Read().err));
    EXPECT_EQ(calls, 1);
}

TEST(Track, IdentifiersAndKinds) {
    Devices d;
    std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto s1 = d.video->StreamID(), s2 = d.video->StreamID();
    EXPECT_TRUE(std::regex_match(s1, uuid));
    EXPECT_NE(s1, s2);
    EXPECT_NE(d.audio->StreamID(), s1);
    EXPECT_EQ(d.video->RID(), "");
    EXPECT_EQ(d.video->ID(), d.camDriver->ID());
    EXPECT_EQ(d.video->Kind(), RTPCodecType::Video);
    EXPECT_EQ(d.audio->Kind(), RTPCodecType::Audio);
    EXPECT_EQ(d.video->EncoderController(), nullptr);
}

TEST(Track, EncodedReadersDetectTheLiveFormat) {
    Devices d(10ms, 40);
    // A track over a camera recording at 1280x720, made straight from its reader.
    auto src = std::make_shared<fake_capture::FakeCamera>(fake_capture::CameraOptions{{}, 10ms});
    ASSERT_TRUE(src->Open().ok());
    prop::Media hd;
    hd.Width = 1280;
    hd.Height = 720;
    auto reader = src->VideoRecord(hd);
    ASSERT_TRUE(reader);
    struct NoSource final : Source {
        std::string ID() const override { return "x"; }
        Status Close() override { return {}; }
    };
    auto track = NewVideoTrackFromReader(std::make_shared<NoSource>(), *reader, d.selector);
    auto io = track->NewEncodedIOReader("VP8");
    ASSERT_TRUE(io) << io.error().text();
    auto props = d.vp8->LastProps();
    EXPECT_EQ(props.Width, 1280);
    EXPECT_EQ(props.Height, 720);
    EXPECT_EQ(props.FrameRate, 0);
    // The byte stream is the units one after the other.
    std::vector<std::uint8_t> bytes(100);
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = (*io)->Read(std::span(bytes).subspan(got, 7));
        ASSERT_TRUE(n);
        got += *n;
    }
    fake_capture::VideoUnit u1, u2;
    EXPECT_TRUE(fake_capture::ParseVideoUnit({bytes.begin(), bytes.begin() + 40}, u1));
    EXPECT_TRUE(fake_capture::ParseVideoUnit({bytes.begin() + 40, bytes.begin() + 80}, u2));
    EXPECT_EQ(u2.frameNumber, u1.frameNumber + 1);
    EXPECT_TRUE((*io)->Close().ok());
    EXPECT_TRUE(src->Close().ok());
}

}  // namespace
}  // namespace sorvane::testing

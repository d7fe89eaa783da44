#include "sorvane/media_stream.h"

#include <gtest/gtest.h>

#include "tests/sorvane/track_support.h"

namespace sorvane::testing {
namespace {

TEST(MediaStream, HoldsEachTrackOnceAndSortsByKind) {
    Devices d;
    auto both = NewMediaStream({d.video, d.audio, d.video});
    EXPECT_EQ(both->GetTracks().size(), 2u);
    EXPECT_EQ(both->GetVideoTracks(), std::vector<TrackPtr>{d.video});
    EXPECT_EQ(both->GetAudioTracks(), std::vector<TrackPtr>{d.audio});

    auto audioOnly = NewMediaStream({d.audio});
    EXPECT_TRUE(audioOnly->GetVideoTracks().empty());
    auto copy = audioOnly->GetTracks();
    audioOnly->AddTrack(d.audio);
    audioOnly->AddTrack(d.video);
    EXPECT_EQ(audioOnly->GetTracks().size(), 2u);
    EXPECT_EQ(copy.size(), 1u);  // lists handed out are copies
    audioOnly->RemoveTrack(d.video);
    audioOnly->RemoveTrack(d.video);
    EXPECT_EQ(audioOnly->GetTracks(), std::vector<TrackPtr>{d.audio});
}

TEST(VideoTrack, TransformsApplyInOrderOverTheCurrentSource) {
    Devices d;
    auto video = std::dynamic_pointer_cast<VideoTrack>(d.video);
    std::string order;
    auto tag = [&](char c) -> io::video::TransformFunc {
        return [&order, c](io::video::ReaderPtr r) {
            return io::video::MakeReader([&order, c, r] {
                order += c;
                return r->Read();
            });
        };
    };
    video->Transform({tag('a'), nullptr, tag('b')});
    auto r = video->NewReader(false)->Read();
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(order, "ba");  // b wraps a, which wraps the device reader
}

// A closed recording answers end-of-stream for good; the track made from it never sees the frames
// of the device's next recording.
TEST(Track, AnEndedTrackNeverReadsALaterRecording) {
    Devices d(10ms);
    auto oldReader = std::dynamic_pointer_cast<VideoTrack>(d.video)->NewReader(false);
    ASSERT_TRUE(oldReader->Read().err.ok());
    ASSERT_TRUE(d.video->Close().ok());
    EXPECT_TRUE(isEof(oldReader->Read().err));

    auto again = GetUserMedia([](MediaTrackConstraints&) {}, {}, d.selector, d.manager);
    ASSERT_TRUE(again) << again.error().text();
    auto fresh = (*again)->GetVideoTracks().at(0);
    auto freshReader = std::dynamic_pointer_cast<VideoTrack>(fresh)->NewReader(false);
    ASSERT_TRUE(freshReader->Read().err.ok());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(isEof(oldReader->Read().err));
    // Closing the old track again (a late close) leaves the new recording running.
    EXPECT_TRUE(d.video->Close().ok());
    EXPECT_EQ(d.camDriver->Status(), driver::StateRunning);
    EXPECT_TRUE(freshReader->Read().err.ok());
    EXPECT_TRUE(fresh->Close().ok());
    EXPECT_EQ(d.camDriver->Status(), driver::StateClosed);
}

}  // namespace
}  // namespace sorvane::testing

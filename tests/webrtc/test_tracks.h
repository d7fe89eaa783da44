// Local tracks for the stack's tests: a moving test picture encoded with libvpx and a tone
// encoded with libopus, written to every binding on a thread of its own, with key frames on
// request (PLI or FIR).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/local_track.h"
#include "sorvane/pkg/rtp/rtp.h"
#include "webrtc/codec.h"

namespace webrtc::testing {

struct TestTrackOptions {
    int width = 320;
    int height = 240;
    int fps = 30;
    // Write() errors end the binding (as the capture tracks do) instead of being ignored.
    bool endOnWriteError = true;
};

class TestTrack : public sorvane::LocalTrack {
  public:
    TestTrack(MediaKind kind, TestTrackOptions options = {});
    ~TestTrack() override;

    sorvane::Result<RTPCodecParameters> Bind(const sorvane::TrackLocalContext& context,
                                             std::stop_token stop = {}) override;
    sorvane::Status Unbind(const sorvane::TrackLocalContext& context) override;
    std::string ID() const override { return id_; }
    std::string RID() const override { return ""; }
    std::string StreamID() const override;
    MediaKind Kind() const override { return kind_; }

    int bindings() const;
    int keyFramesForced() const { return keyFramesForced_; }
    int writeErrors() const { return writeErrors_; }
    // How many RTCP readers were told their sender is gone.
    int rtcpEnds() const { return rtcpEnds_; }

  private:
    struct Binding;
    static sorvane::rtp::Header firstHeader(const Binding& b);
    void writeVideo(Binding& b);
    void writeAudio(Binding& b);
    void readRtcp(Binding& b);

    const MediaKind kind_;
    const TestTrackOptions options_;
    const std::string id_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Binding>> bindings_;
    std::vector<std::thread> rtcpReaders_;
    std::atomic<int> keyFramesForced_{0};
    std::atomic<int> writeErrors_{0};
    std::atomic<int> rtcpEnds_{0};
};

}  // namespace webrtc::testing

// The set of tracks that one GetUserMedia call produced. Any thread may call any operation; the
// getters return copies.
#pragma once

#include <memory>
#include <vector>

#include "sorvane/track.h"

namespace sorvane {

class MediaStream {
  public:
    virtual ~MediaStream() = default;
    // A track already in the stream (the same object) is kept once.
    virtual void AddTrack(TrackPtr track) = 0;
    virtual std::vector<TrackPtr> GetAudioTracks() const = 0;
    virtual std::vector<TrackPtr> GetTracks() const = 0;
    virtual std::vector<TrackPtr> GetVideoTracks() const = 0;
    // A track that is not there is ignored.
    virtual void RemoveTrack(const TrackPtr& track) = 0;
};

using MediaStreamPtr = std::shared_ptr<MediaStream>;

MediaStreamPtr NewMediaStream(std::vector<TrackPtr> tracks);

}  // namespace sorvane

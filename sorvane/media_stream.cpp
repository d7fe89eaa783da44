/*
 * Implements MediaStream as a vector of shared track pointers guarded by a reader-writer lock:
 * AddTrack and RemoveTrack take it exclusively, and every getter goes through get, which takes it
 * shared and copies out the matching pointers.
 */
#include "sorvane/media_stream.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace sorvane {

namespace {

class Stream final : public MediaStream {
  public:
    // Going through AddTrack collapses duplicates in the input, keeping the first occurrence in
    // its original order.
    explicit Stream(std::vector<TrackPtr> tracks) {
        for (auto& t : tracks) AddTrack(std::move(t));
    }

    void AddTrack(TrackPtr track) override {
        std::unique_lock lock(mu_);
        // Compares pointers, so two distinct track objects of the same kind are both kept.
        if (std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end()) {
            tracks_.push_back(std::move(track));
        }
    }
    void RemoveTrack(const TrackPtr& track) override {
        std::unique_lock lock(mu_);
        // Erase-remove drops every occurrence; an absent track leaves the vector unchanged.
        tracks_.erase(std::remove(tracks_.begin(), tracks_.end(), track), tracks_.end());
    }
    std::vector<TrackPtr> GetAudioTracks() const override { return get(RTPCodecType::Audio); }
    std::vector<TrackPtr> GetVideoTracks() const override { return get(RTPCodecType::Video); }
    std::vector<TrackPtr> GetTracks() const override { return get(std::nullopt); }

  private:
    std::vector<TrackPtr> get(std::optional<RTPCodecType> kind) const {
        std::shared_lock lock(mu_);
        std::vector<TrackPtr> out;
        for (const auto& t : tracks_) {
            // An empty kind matches every track, which is how GetTracks returns them all.
            if (!kind || t->Kind() == *kind) out.push_back(t);
        }
        return out;
    }

    mutable std::shared_mutex mu_;
    std::vector<TrackPtr> tracks_;
};

}  // namespace

MediaStreamPtr NewMediaStream(std::vector<TrackPtr> tracks) {
    return std::make_shared<Stream>(std::move(tracks));
}

}  // namespace sorvane

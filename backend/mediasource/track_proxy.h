// The capture track as handed to the web server: binding and unbinding reach the capture track,
// but closing it or registering an end handler through the proxy does nothing, so no peer
// connection can end a track that belongs to the capture feed.
#pragma once

#include <memory>

#include "sorvane/local_track.h"
#include "sorvane/track.h"

namespace trevanik::mediasource {

class TrackProxy final : public sorvane::LocalTrack {
  public:
    explicit TrackProxy(std::shared_ptr<sorvane::LocalTrack> inner) : inner_(std::move(inner)) {}

    sorvane::Result<sorvane::codec::RTPCodecParameters> Bind(const sorvane::TrackLocalContext& ctx,
                                                             std::stop_token stop = {}) override {
        return inner_->Bind(ctx, std::move(stop));
    }
    std::string ID() const override { return inner_->ID(); }
    sorvane::RTPCodecType Kind() const override { return inner_->Kind(); }
    std::string RID() const override { return inner_->RID(); }
    std::string StreamID() const override { return inner_->StreamID(); }
    sorvane::Status Unbind(const sorvane::TrackLocalContext& ctx) override {
        return inner_->Unbind(ctx);
    }
    // Does nothing and reports success.
    sorvane::Status Close() { return {}; }
    // Ignores the handler.
    void OnEnded(sorvane::EndedHandler) {}

  private:
    std::shared_ptr<sorvane::LocalTrack> inner_;
};

}  // namespace trevanik::mediasource

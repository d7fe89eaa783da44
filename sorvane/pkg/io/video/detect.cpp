/*
 * Wraps a reader so that each frame is checked for a size change and, once per interval, for a
 * frame-rate change. The result is reported through onChange. Counters and the last reported
 * properties live in a State shared by the read closure.
 */
#include "sorvane/pkg/io/video/detect.h"

#include <cmath>

namespace sorvane::io::video {

TransformFunc DetectChanges(std::chrono::nanoseconds interval, float threshold,
                            std::function<void(const prop::Media&)> onChange) {
    return [=](ReaderPtr r) -> ReaderPtr {
        struct State {
            prop::Media current;
            std::chrono::steady_clock::time_point lastTaken = std::chrono::steady_clock::now();
            std::int64_t frames = 0;
        };
        // A fresh State is made each time the transform is applied, so two streams never share
        // counters.
        auto st = std::make_shared<State>();
        return MakeReader([=]() -> ReadResult {
            auto res = r->Read();
            if (!res.err.ok()) return {nullptr, io::noopRelease, res.err};
            bool changed = false;
            auto b = res.data->Bounds();
            // The first frame reports a change unless its size equals the initial values of
            // prop::Media.
            if (b.Dx() != st->current.Width || b.Dy() != st->current.Height) {
                st->current.Width = b.Dx();
                st->current.Height = b.Dy();
                changed = true;
            }
            auto now = std::chrono::steady_clock::now();
            auto elapsed = now - st->lastTaken;
            if (elapsed >= interval) {
                auto secs = std::chrono::duration<double>(elapsed).count();
                // Only frames read before this one are counted, because the increment comes after
                // the check. For example, 30 frames over 1.0 s gives 30.
                auto rate = secs > 0 ? static_cast<float>(st->frames / secs) : 0.0f;
                st->frames = 0;
                st->lastTaken = now;
                if (std::fabs(rate - st->current.FrameRate) > threshold) {
                    st->current.FrameRate = rate;
                    changed = true;
                }
            }
            if (changed) onChange(st->current);
            // This frame is counted toward the next interval, since the counter was just reset.
            ++st->frames;
            res.Release();
            return {res.data, io::noopRelease, {}};
        });
    };
}

}  // namespace sorvane::io::video

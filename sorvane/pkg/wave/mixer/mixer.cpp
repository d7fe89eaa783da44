/*
 * Averages all source channels of each frame on the common scale and writes that mean, converted
 * by the destination's format, to every destination channel.
 */
#include "sorvane/pkg/wave/mixer/mixer.h"

namespace sorvane::wave::mixer {

Status MonoMixer::Mix(Audio& dst, const Audio& src) const {
    auto d = dst.Info();
    auto s = src.Info();
    if (d.Len != s.Len) return Error("buffer size mismatch");
    auto* out = dynamic_cast<EditableAudio*>(&dst);
    if (out == nullptr) return Error("destination buffer is not settable");
    if (s.Channels <= 0) return {};
    for (int i = 0; i < static_cast<int>(s.Len); ++i) {
        std::int64_t sum = 0;
        for (int c = 0; c < static_cast<int>(s.Channels); ++c) sum += IntOf(src.At(i, c));
        // Two 16-bit samples 1 and 2 sum to 196608; halved that is 98304, which stores as 1.
        Int64Sample mean{sum / s.Channels};
        for (int c = 0; c < static_cast<int>(d.Channels); ++c) out->Set(i, c, mean);
    }
    return {};
}

}  // namespace sorvane::wave::mixer

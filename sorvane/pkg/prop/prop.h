// Property sets of capture devices and the constraints that rate them.
//
// Video and Audio are embedded in Media (and the constraint groups in MediaConstraints) so that
// their fields read as fields of the whole set, m.Width or m.SampleRate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sorvane/pkg/frame/frame.h"

namespace sorvane::prop {

using Duration = std::chrono::nanoseconds;

struct Video {
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    float FrameRate = 0;
    frame::Format FrameFormat;
    Duration DiscardFramesOlderThan{0};
};

struct Audio {
    std::int64_t ChannelCount = 0;
    Duration Latency{0};
    std::int64_t SampleRate = 0;
    std::int64_t SampleSize = 0;  // bytes per sample: 2 for 16-bit, 4 for 32-bit float samples
    bool IsBigEndian = false;
    bool IsFloat = false;
    bool IsInterleaved = false;
};

struct MediaConstraints;

// One property set of a device. Field order for printing: DeviceID, Video, Audio.
struct Media : Video, Audio {
    std::string DeviceID;

    // Copies every field of `other` that is not zero, and every boolean field whatever its value.
    void Merge(const Media& other);
    // Sets every field whose constraint is present to the constraint's value.
    void MergeConstraints(const MediaConstraints& c);
    // One line per field, nested parts indented by two spaces, no line end at the end.
    std::string String() const;
};

// Constraint kinds: Compare(actual) gives (distance, accepted); Value() the wished value.
template <class T>
class Constraint {
  public:
    virtual ~Constraint() = default;
    virtual std::pair<double, bool> Compare(const T& actual) const = 0;
    virtual std::pair<T, bool> Value() const = 0;
    virtual std::string String() const = 0;
};

using IntConstraint = Constraint<std::int64_t>;
using FloatConstraint = Constraint<float>;
using DurationConstraint = Constraint<Duration>;
using BoolConstraint = Constraint<bool>;
using StringConstraint = Constraint<std::string>;
using FrameFormatConstraint = Constraint<frame::Format>;

template <class T>
using ConstraintPtr = std::shared_ptr<const Constraint<T>>;

// An ideal integer: distance |actual - ideal| / max(|actual|, |ideal|), always accepted;
// printed "%d (ideal)".
ConstraintPtr<std::int64_t> Int(std::int64_t ideal);
// An ideal text: distance 0 when equal, else 1, always accepted; printed "%s (ideal)".
ConstraintPtr<std::string> String(std::string ideal);

struct VideoConstraints {
    ConstraintPtr<std::int64_t> Width;
    ConstraintPtr<std::int64_t> Height;
    ConstraintPtr<float> FrameRate;
    ConstraintPtr<frame::Format> FrameFormat;
    Duration DiscardFramesOlderThan{0};
};

struct AudioConstraints {
    ConstraintPtr<std::int64_t> ChannelCount;
    ConstraintPtr<Duration> Latency;
    ConstraintPtr<std::int64_t> SampleRate;
    ConstraintPtr<std::int64_t> SampleSize;
    ConstraintPtr<bool> IsBigEndian;
    ConstraintPtr<bool> IsFloat;
    ConstraintPtr<bool> IsInterleaved;
};

// What a caller wishes; an absent constraint is no wish. Printing order: DeviceID,
// VideoConstraints, AudioConstraints.
struct MediaConstraints : VideoConstraints, AudioConstraints {
    ConstraintPtr<std::string> DeviceID;

    // Sum of the distances of every present constraint against the set (DeviceID, Width,
    // Height, FrameFormat, FrameRate only when the set's rate is above 0, SampleRate, Latency,
    // ChannelCount, IsBigEndian, IsFloat, IsInterleaved); (0, false) as soon as one is not
    // accepted; (0, true) with no constraint.
    std::pair<double, bool> FitnessDistance(const Media& m) const;
    std::string String() const;
};

}  // namespace sorvane::prop

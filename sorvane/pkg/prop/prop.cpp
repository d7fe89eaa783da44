/*
 * Builds, merges, prints and rates device property sets. Media holds concrete values;
 * MediaConstraints holds optional constraint pointers, where null means no wish. FitnessDistance
 * sums each present constraint's Compare distance against a Media, stopping at the first refusal.
 * MergeConstraints writes each constraint's wished Value into a Media. Printer turns both structs
 * into indented "name: value" lines, with absent constraints shown as "any".
 */
#include "sorvane/pkg/prop/prop.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/gotime.h"

namespace sorvane::prop {

namespace {

class IdealInt final : public IntConstraint {
  public:
    explicit IdealInt(std::int64_t ideal) : ideal_(ideal) {}
    std::pair<double, bool> Compare(const std::int64_t& actual) const override {
        // Equal values are a perfect fit, also when both are 0 (the ratio would be 0/0).
        if (actual == ideal_) return {0.0, true};
        double a = static_cast<double>(actual), i = static_cast<double>(ideal_);
        // The distance is relative to the larger magnitude. Ideal 1280 against 640 gives 640/1280
        // = 0.5. Values of one sign stay within 0 to 1, while -5 against 5 gives 10/5 = 2.
        return {std::fabs(a - i) / std::max(std::fabs(a), std::fabs(i)), true};
    }
    std::pair<std::int64_t, bool> Value() const override { return {ideal_, true}; }
    std::string String() const override { return fmt::format("{} (ideal)", ideal_); }

  private:
    std::int64_t ideal_;
};

class IdealString final : public StringConstraint {
  public:
    explicit IdealString(std::string ideal) : ideal_(std::move(ideal)) {}
    std::pair<double, bool> Compare(const std::string& actual) const override {
        // Any difference counts as the same full distance of 1, with no partial similarity.
        return {actual == ideal_ ? 0.0 : 1.0, true};
    }
    std::pair<std::string, bool> Value() const override { return {ideal_, true}; }
    std::string String() const override { return ideal_ + " (ideal)"; }

  private:
    std::string ideal_;
};

std::string floatText(float f) {
    char buf[32];
    // to_chars writes the shortest text that reads back as the same float, so 30.0f prints "30"
    // and 29.97f prints "29.97". 32 bytes covers any float.
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

std::string durationText(Duration d) {
    return trevanik::durationString(d);
}

template <class T>
std::string constraintText(const ConstraintPtr<T>& c) {
    // A null pointer is an absent constraint and prints as "any".
    return c ? c->String() : "any";
}

// Lines of a printed set: "name: value" or a nested part's "name:" followed by its lines.
class Printer {
  public:
    void field(std::string_view name, std::string_view value) {
        lines_.push_back(fmt::format("{}{}: {}", indent_, name, value));
    }
    // The embedded parts are one level deep; their fields follow indented.
    void part(std::string_view name) {
        lines_.push_back(fmt::format("{}:", name));
        // The indent is never reset, so every field after the first part() is indented. Fields
        // meant to stay at the top level, such as DeviceID, must be added before any part.
        indent_ = "  ";
    }
    // Lines are joined with "\n", so the text has no trailing line end.
    std::string text() const { return fmt::format("{}", fmt::join(lines_, "\n")); }

  private:
    std::vector<std::string> lines_;
    std::string indent_;
};

template <class T, class V>
void addDistance(const ConstraintPtr<T>& c, const V& actual, double& sum, bool& accepted) {
    // Absent constraints add nothing. After one refusal, the later constraints are not compared at
    // all.
    if (!c || !accepted) return;
    auto [d, ok] = c->Compare(actual);
    if (!ok) {
        accepted = false;
        return;
    }
    sum += d;
}

template <class T>
void mergeOne(const ConstraintPtr<T>& c, T& field) {
    if (!c) return;
    auto [v, present] = c->Value();
    // A constraint whose Value is not present leaves the field unchanged.
    if (present) field = v;
}

}  // namespace

ConstraintPtr<std::int64_t> Int(std::int64_t ideal) {
    return std::make_shared<IdealInt>(ideal);
}
ConstraintPtr<std::string> String(std::string ideal) {
    return std::make_shared<IdealString>(std::move(ideal));
}

void Media::Merge(const Media& o) {
    // A zero or empty field counts as unset and never overwrites. Booleans cannot be unset, so
    // they are always copied: merging a set whose IsFloat is false clears a true IsFloat.
    if (!o.DeviceID.empty()) DeviceID = o.DeviceID;
    if (o.Width != 0) Width = o.Width;
    if (o.Height != 0) Height = o.Height;
    if (o.FrameRate != 0) FrameRate = o.FrameRate;
    if (!o.FrameFormat.empty()) FrameFormat = o.FrameFormat;
    if (o.DiscardFramesOlderThan.count() != 0) DiscardFramesOlderThan = o.DiscardFramesOlderThan;
    if (o.ChannelCount != 0) ChannelCount = o.ChannelCount;
    if (o.Latency.count() != 0) Latency = o.Latency;
    if (o.SampleRate != 0) SampleRate = o.SampleRate;
    if (o.SampleSize != 0) SampleSize = o.SampleSize;
    IsBigEndian = o.IsBigEndian;
    IsFloat = o.IsFloat;
    IsInterleaved = o.IsInterleaved;
}

void Media::MergeConstraints(const MediaConstraints& c) {
    mergeOne(c.DeviceID, DeviceID);
    mergeOne(c.VideoConstraints::Width, Width);
    mergeOne(c.VideoConstraints::Height, Height);
    mergeOne(c.VideoConstraints::FrameRate, FrameRate);
    mergeOne(c.VideoConstraints::FrameFormat, FrameFormat);
    // DiscardFramesOlderThan is a plain duration, not a constraint, so zero stands for no wish.
    if (c.VideoConstraints::DiscardFramesOlderThan.count() != 0) {
        DiscardFramesOlderThan = c.VideoConstraints::DiscardFramesOlderThan;
    }
    mergeOne(c.AudioConstraints::ChannelCount, ChannelCount);
    mergeOne(c.AudioConstraints::Latency, Latency);
    mergeOne(c.AudioConstraints::SampleRate, SampleRate);
    mergeOne(c.AudioConstraints::SampleSize, SampleSize);
    mergeOne(c.AudioConstraints::IsBigEndian, IsBigEndian);
    mergeOne(c.AudioConstraints::IsFloat, IsFloat);
    mergeOne(c.AudioConstraints::IsInterleaved, IsInterleaved);
}

std::string Media::String() const {
    auto b = [](bool v) { return v ? "true" : "false"; };
    Printer p;
    p.field("DeviceID", DeviceID);
    p.part("Video");
    p.field("Width", std::to_string(Width));
    p.field("Height", std::to_string(Height));
    p.field("FrameRate", floatText(FrameRate));
    p.field("FrameFormat", FrameFormat);
    p.field("DiscardFramesOlderThan", durationText(DiscardFramesOlderThan));
    p.part("Audio");
    p.field("ChannelCount", std::to_string(ChannelCount));
    p.field("Latency", durationText(Latency));
    p.field("SampleRate", std::to_string(SampleRate));
    p.field("SampleSize", std::to_string(SampleSize));
    p.field("IsBigEndian", b(IsBigEndian));
    p.field("IsFloat", b(IsFloat));
    p.field("IsInterleaved", b(IsInterleaved));
    return p.text();
}

// Worked example: Width Int(1280) against 640 gives 0.5, and Height Int(720) against 480 gives
// 240/720 ≈ 0.333. The sum is ≈ 0.833, and a lower sum is a closer fit.
std::pair<double, bool> MediaConstraints::FitnessDistance(const Media& m) const {
    double sum = 0;
    bool accepted = true;
    addDistance(DeviceID, m.DeviceID, sum, accepted);
    addDistance(VideoConstraints::Width, m.Width, sum, accepted);
    addDistance(VideoConstraints::Height, m.Height, sum, accepted);
    addDistance(VideoConstraints::FrameFormat, m.FrameFormat, sum, accepted);
    // A set whose rate is 0 or below skips the FrameRate constraint, which then neither adds
    // distance nor can refuse the set.
    if (m.FrameRate > 0) addDistance(VideoConstraints::FrameRate, m.FrameRate, sum, accepted);
    addDistance(AudioConstraints::SampleRate, m.SampleRate, sum, accepted);
    addDistance(AudioConstraints::Latency, m.Latency, sum, accepted);
    addDistance(AudioConstraints::ChannelCount, m.ChannelCount, sum, accepted);
    addDistance(AudioConstraints::IsBigEndian, m.IsBigEndian, sum, accepted);
    addDistance(AudioConstraints::IsFloat, m.IsFloat, sum, accepted);
    addDistance(AudioConstraints::IsInterleaved, m.IsInterleaved, sum, accepted);
    // A refused set reports distance 0, not the partial sum gathered before the refusal.
    if (!accepted) return {0.0, false};
    return {sum, true};
}

std::string MediaConstraints::String() const {
    Printer p;
    p.field("DeviceID", constraintText(DeviceID));
    p.part("VideoConstraints");
    p.field("Width", constraintText(VideoConstraints::Width));
    p.field("Height", constraintText(VideoConstraints::Height));
    p.field("FrameRate", constraintText(VideoConstraints::FrameRate));
    p.field("FrameFormat", constraintText(VideoConstraints::FrameFormat));
    p.field("DiscardFramesOlderThan", durationText(VideoConstraints::DiscardFramesOlderThan));
    p.part("AudioConstraints");
    p.field("ChannelCount", constraintText(AudioConstraints::ChannelCount));
    p.field("Latency", constraintText(AudioConstraints::Latency));
    p.field("SampleRate", constraintText(AudioConstraints::SampleRate));
    p.field("SampleSize", constraintText(AudioConstraints::SampleSize));
    p.field("IsBigEndian", constraintText(AudioConstraints::IsBigEndian));
    p.field("IsFloat", constraintText(AudioConstraints::IsFloat));
    p.field("IsInterleaved", constraintText(AudioConstraints::IsInterleaved));
    return p.text();
}

}  // namespace sorvane::prop

/*
 * Turns registered drivers into live tracks. queryDriverProperties opens closed drivers briefly to
 * read their property sets, selectBestDriver scores every set against the wished constraints and
 * keeps the lowest, and newTrackFromDriver opens the winner, records with the chosen properties
 * and wraps the driver as the track's source. GetUserMedia runs this path for video, leaving out
 * screen devices, then for audio, and closes the video track when audio fails. EnumerateDevices
 * lists only drivers that record video or audio.
 */
#include "sorvane/devices.h"

#include <fmt/format.h>

#include <limits>

#include "sorvane/pkg/logging/logging.h"

namespace sorvane {

namespace {

// Built on first use; static local initialisation is thread-safe.
const logging::Logger& logger() {
    static const logging::Logger log = logging::NewLogger("sorvane");
    return log;
}

// A driver as the source of its track: the track's ID is the driver's, closing it closes the
// driver, unless the device has been recorded again since (a late close of an old track must not
// end the recording of a newer one).
class DriverSource final : public Source {
  public:
    // The recording number is captured now, when the track is made, and Close hands that same
    // number back to the driver.
    explicit DriverSource(driver::DriverPtr d) : d_(std::move(d)), recording_(d_->Recording()) {}
    std::string ID() const override { return d_->ID(); }
    Status Close() override { return d_->CloseRecording(recording_); }

  private:
    driver::DriverPtr d_;
    std::uint64_t recording_;
};

Result<TrackPtr> selectTrack(driver::Manager& manager, const driver::FilterFn& filter,
                             const MediaTrackConstraints& constraints,
                             const CodecSelectorPtr& selector) {
    auto choice = selectBestDriver(manager, filter, constraints);
    if (!choice) return choice.error();
    return newTrackFromDriver(choice->driver, choice->constraints, selector);
}

Result<TrackPtr> selectVideo(driver::Manager& manager, const MediaTrackConstraints& c,
                             const CodecSelectorPtr& selector) {
    // Screen-type recorders are excluded, so this path never picks a screen capture.
    auto filter = driver::FilterAnd(
        {driver::FilterVideoRecorder(), driver::FilterNot(driver::FilterDeviceType("screen"))});
    return selectTrack(manager, filter, c, selector);
}

Result<TrackPtr> selectAudio(driver::Manager& manager, const MediaTrackConstraints& c,
                             const CodecSelectorPtr& selector) {
    return selectTrack(manager, driver::FilterAudioRecorder(), c, selector);
}

}  // namespace

std::vector<MediaDeviceInfo> EnumerateDevices(const driver::Manager& manager) {
    std::vector<MediaDeviceInfo> out;
    for (const auto& d : manager.Query(driver::FilterAll())) {
        MediaDeviceInfo info;
        // A driver that records neither kind is skipped.
        if (d->IsVideoRecorder()) {
            info.Kind = MediaDeviceType::VideoInput;
        } else if (d->IsAudioRecorder()) {
            info.Kind = MediaDeviceType::AudioInput;
        } else {
            continue;
        }
        auto i = d->Info();
        info.DeviceID = d->ID();
        info.Label = i.Label;
        info.DeviceType = i.DeviceType;
        out.push_back(std::move(info));
    }
    return out;
}

std::unordered_map<driver::DriverPtr, std::vector<prop::Media>> queryDriverProperties(
    const driver::Manager& manager, const driver::FilterFn& filter) {
    std::unordered_map<driver::DriverPtr, std::vector<prop::Media>> table;
    std::vector<driver::DriverPtr> openedHere;
    for (const auto& d : manager.Query(filter)) {
        // Only drivers closed at the start are opened here and closed again after every set has
        // been read; drivers already open are left as they were. Close errors are ignored.
        if (d->Status() == driver::StateClosed) {
            if (!d->Open().ok()) continue;  // cannot be opened: left out without a message
            openedHere.push_back(d);
        }
        // emplace keeps the first entry if a driver appears twice.
        table.emplace(d, d->Properties());
    }
    for (const auto& d : openedHere) (void)d->Close();
    return table;
}

Result<DriverChoice> selectBestDriver(const driver::Manager& manager,
                                      const driver::FilterFn& filter,
                                      const MediaTrackConstraints& constraints) {
    auto table = queryDriverProperties(manager, filter);

    // The configured device, when present, is the only candidate: its ID is an exact wish.
    if (constraints.DeviceID) {
        // With no wanted ID, or one no driver has, the loop changes nothing and every driver stays
        // a candidate.
        auto [wanted, present] = constraints.DeviceID->Value();
        for (const auto& [d, props] : table) {
            if (present && d->ID() == wanted) {
                // The node is extracted before clear, and the loop breaks because clearing
                // invalidates its iterators.
                auto only = std::move(table.extract(d));
                table.clear();
                table.insert(std::move(only));
                break;
            }
        }
    }

    double best = std::numeric_limits<double>::infinity();
    driver::DriverPtr bestDriver;
    // Points into table, which lives until the function returns.
    const prop::Media* bestProps = nullptr;
    std::vector<std::string> dump{"\n============ Found Properties ============"};
    for (const auto& [d, props] : table) {
        auto priority = static_cast<double>(d->Info().Priority);
        for (const auto& p : props) {
            dump.push_back(p.String());
            auto [distance, ok] = constraints.FitnessDistance(p);
            // Score is distance minus priority: distance 2.5 with priority 3 scores -0.5 and beats
            // distance 0 with priority 0. Only fitting sets count, and the strict comparison keeps
            // the first of equal scores in the table's unordered iteration order.
            if (ok && distance - priority < best) {
                best = distance - priority;
                bestDriver = d;
                bestProps = &p;
            }
        }
    }
    dump.push_back("=============== Constraints ==============");
    dump.push_back(constraints.prop::MediaConstraints::String());
    dump.push_back("================ Best Fit ================");
    dump.push_back(bestProps ? bestProps->String() : "Not found");
    logger().Debugf("{}", fmt::join(dump, "\n\n"));

    if (!bestDriver) return Error("failed to find the best driver that fits the constraints");
    DriverChoice choice{bestDriver, constraints};
    // Rebuilt from empty, so nothing from the caller's selectedMedia is kept: the wished
    // constraints are merged first, then the chosen property set.
    choice.constraints.selectedMedia = prop::Media{};
    choice.constraints.selectedMedia.MergeConstraints(constraints);
    choice.constraints.selectedMedia.Merge(*bestProps);
    return choice;
}

Result<TrackPtr> newTrackFromDriver(const driver::DriverPtr& d,
                                    const MediaTrackConstraints& constraints,
                                    const CodecSelectorPtr& selector) {
    // The driver is opened again here because queryDriverProperties may have closed it.
    if (auto err = d->Open(); !err.ok()) return err.error();
    if (d->IsVideoRecorder()) {
        auto reader = d->VideoRecord(constraints.selectedMedia);
        if (!reader) return reader.error();
        return TrackPtr(NewVideoTrackFromReader(std::make_shared<DriverSource>(d),
                                                std::move(reader).value(), selector));
    }
    if (d->IsAudioRecorder()) {
        auto reader = d->AudioRecord(constraints.selectedMedia);
        if (!reader) return reader.error();
        return TrackPtr(NewAudioTrackFromReader(std::make_shared<DriverSource>(d),
                                                std::move(reader).value(), selector));
    }
    // Reached only by a driver that records neither video nor audio.
    throw Fault("invalid driver type");
}

Result<MediaStreamPtr> GetUserMedia(const MediaOption& video, const MediaOption& audio,
                                    const CodecSelectorPtr& selector, driver::Manager& manager) {
    std::vector<TrackPtr> tracks;
    // An empty option skips that kind; each kind fills its own fresh constraints.
    if (video) {
        MediaTrackConstraints c;
        video(c);
        auto t = selectVideo(manager, c, selector);
        if (!t) return t.error();
        tracks.push_back(std::move(t).value());
    }
    if (audio) {
        MediaTrackConstraints c;
        audio(c);
        auto t = selectAudio(manager, c, selector);
        if (!t) {
            // Close errors are ignored so that the audio error is the one returned.
            for (const auto& made : tracks) (void)made->Close();
            return t.error();
        }
        tracks.push_back(std::move(t).value());
    }
    // With neither option the stream has no tracks.
    return NewMediaStream(std::move(tracks));
}

}  // namespace sorvane

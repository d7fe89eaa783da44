/*
 * Wraps one device driver in the registry's life cycle. Each public operation except IsAvailable
 * takes opMu_, so calls on one driver run one at a time, while stateMu_ guards only the state and
 * the recording count, so Status and Recording can be read during an operation. A transition is
 * checked against the current state, the device driver's call is made outside stateMu_, and the
 * state changes only when that call succeeds.
 */
#include "sorvane/pkg/driver/driver.h"

#include "sorvane/pkg/uuid/uuid.h"

namespace sorvane::driver {

namespace {

// The check of a transition from `from` to `target`; no error when it is allowed.
Status check(const State& from, const State& target) {
    // Closed may be entered from any state, opened only from closed, and running only from opened,
    // so a second VideoRecord on a running driver is refused.
    if (target == StateOpened && from != StateClosed) {
        return Error("invalid state: driver is already opened");
    }
    if (target == StateRunning) {
        if (from == StateClosed) return Error("invalid state: driver is closed");
        if (from == StateRunning) return Error("invalid state: driver is already running");
    }
    return {};
}

}  // namespace

Driver::Driver(std::shared_ptr<Adapter> adapter, driver::Info info)
    : adapter_(std::move(adapter)), info_(std::move(info)) {
    if (adapter_) {
        video_ = dynamic_cast<VideoRecorder*>(adapter_.get());
        // An adapter that records video is a video driver even if it also records audio.
        if (video_ == nullptr) audio_ = dynamic_cast<AudioRecorder*>(adapter_.get());
        availability_ = dynamic_cast<AvailabilityAdapter*>(adapter_.get());
    }
    // A null adapter also ends here, since both casts were skipped.
    if (video_ == nullptr && audio_ == nullptr) {
        throw Fault("adapter has to be either VideoRecorder/AudioRecorder");
    }
    id_ = uuid::NewString();
}

State Driver::Status() const {
    std::lock_guard lock(stateMu_);
    return state_;
}

template <class Fn>
sorvane::Status Driver::update(const State& target, Fn&& action) {
    // Every caller holds opMu_, so nothing changes the state between this check and the assignment
    // below; a failing action leaves the state as it was.
    if (auto err = check(Status(), target); !err.ok()) return err;
    if (auto err = action(); !err.ok()) return err;
    std::lock_guard lock(stateMu_);
    state_ = target;
    return {};
}

sorvane::Status Driver::Open() {
    std::lock_guard op(opMu_);
    return update(StateOpened, [&] { return adapter_->Open(); });
}

sorvane::Status Driver::Close() {
    std::lock_guard op(opMu_);
    return update(StateClosed, [&] { return adapter_->Close(); });
}

std::vector<prop::Media> Driver::Properties() {
    std::lock_guard op(opMu_);
    if (Status() == StateClosed) return {};
    auto props = adapter_->Properties();
    for (auto& p : props) p.DeviceID = id_;
    return props;
}

template <class R, class Fn>
Result<R> Driver::record(Fn&& recordFn) {
    std::lock_guard op(opMu_);
    R reader;
    auto err = update(StateRunning, [&]() -> sorvane::Status {
        auto r = recordFn();
        if (!r) return r.error();
        reader = std::move(r).value();
        return {};
    });
    // The close runs even when the start was only refused, so VideoRecord on a closed driver still
    // calls the device driver's Close once more.
    if (!err.ok()) {
        (void)update(StateClosed, [&] { return adapter_->Close(); });
        return err.error();
    }
    std::lock_guard lock(stateMu_);
    ++recording_;
    return reader;
}

Result<io::video::ReaderPtr> Driver::VideoRecord(const prop::Media& p) {
    if (video_ == nullptr) throw Fault("driver does not record video");
    return record<io::video::ReaderPtr>([&] { return video_->VideoRecord(p); });
}

Result<io::audio::ReaderPtr> Driver::AudioRecord(const prop::Media& p) {
    if (audio_ == nullptr) throw Fault("driver does not record audio");
    return record<io::audio::ReaderPtr>([&] { return audio_->AudioRecord(p); });
}

std::uint64_t Driver::Recording() const {
    std::lock_guard lock(stateMu_);
    return recording_;
}

sorvane::Status Driver::CloseRecording(std::uint64_t recording) {
    std::lock_guard op(opMu_);
    {
        std::lock_guard lock(stateMu_);
        // Example: a track got number 1, then the driver was closed, reopened and started again,
        // making recording_ 2, so CloseRecording(1) returns without closing; a stale call on a
        // closed driver also returns no error.
        if (state_ != StateRunning || recording_ != recording) return {};
    }
    return update(StateClosed, [&] { return adapter_->Close(); });
}

std::pair<bool, sorvane::Status> Driver::IsAvailable() {
    if (availability_ == nullptr) return {false, Error("not implemented")};
    return availability_->IsAvailable();
}

}  // namespace sorvane::driver

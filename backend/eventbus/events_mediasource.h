// Records published by the media source manager.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/gotime.h"
#include "sorvane/forward.h"

namespace trevanik::eventbus {

// Publish copies the record into a std::any, so every delivered copy shares these tracks and the
// codec selector through the shared pointers instead of duplicating them.
struct MediaSourceReady {
    GoTime Timestamp;
    std::shared_ptr<sorvane::LocalTrack> VideoTrack;  // absent when no video device was acquired
    std::shared_ptr<sorvane::LocalTrack> AudioTrack;  // absent when no audio device was acquired
    std::shared_ptr<sorvane::CodecSelector> CodecSelector;
    std::string VideoDeviceName;
    std::string AudioDeviceName;
    // Subscribe reads the topic from a default-constructed record, so it must be a constant that
    // never depends on the fields.
    std::string_view GetTopic() const { return "mediasource.lifecycle.ready"; }
};

// The records below carry only a time and a reason text; the GUI shows Reason after "Lost: ",
// "Failed: " or "FATAL ERROR: ".
struct MediaSourceLost {
    GoTime Timestamp;
    std::string Reason;
    std::string_view GetTopic() const { return "mediasource.lifecycle.lost"; }
};

struct MediaAcquireFailed {
    GoTime Timestamp;
    std::string Reason;
    std::string_view GetTopic() const { return "mediasource.lifecycle.acquire_failed"; }
};

struct MediaSourceStopped {
    GoTime Timestamp;
    std::string Reason;
    std::string_view GetTopic() const { return "mediasource.lifecycle.stopped"; }
};

struct MediaSourceUnrecoverable {
    GoTime Timestamp;
    std::string Reason;
    std::string_view GetTopic() const { return "mediasource.lifecycle.unrecoverable"; }
};

}  // namespace trevanik::eventbus

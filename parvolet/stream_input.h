// StreamInput: the source the segmenting driver reads, whatever kind it is.
#pragma once

#include <functional>
#include <string>

#include "parvolet/ffmpeg_api.h"

namespace parvolet {

class StreamInput {
  public:
    virtual ~StreamInput() = default;

    virtual bool open(const std::string& uri) = 0;
    // Only for programmatic inputs: the next already-encoded packet (size 0: nothing ready).
    virtual bool readPacket(AVPacket* packet) = 0;
    virtual void close() = 0;
    virtual AVFormatContext* getFormatContext() = 0;
    virtual int getVideoStreamIndex() = 0;
    virtual int getAudioStreamIndex() = 0;
    virtual bool isLive() = 0;
    virtual std::string getTypeName() = 0;
    virtual bool isProgrammatic() const = 0;

    // True when readPacket returned false because the input failed, not because its source
    // ended.
    virtual bool hasFailed() const { return false; }

    // Only for programmatic inputs, once the run has been stopped: the packets that end the
    // input's picture and sound together, one per call; false when there are no more.
    virtual bool readClosingPacket(AVPacket* packet) {
        (void)packet;
        return false;
    }

    // An input whose opening may wait for long (a web page's browser starting) stops waiting
    // once `callback` answers true; its open then succeeds with nothing to read, so that the
    // run ends as any interrupted run does.
    virtual void setInterruptCallback(std::function<bool()> callback) { (void)callback; }

    // An input that restarts its stream (a reloaded web page) calls `callback` to make the
    // driver start a new part of segments; it answers true when it keeps the callback.
    virtual bool setResetCallback(std::function<bool()> callback) {
        (void)callback;
        return false;
    }
};

}  // namespace parvolet

// BrowserBackend: the off-screen browser that renders one web page for the browser input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace parvolet {
class FFmpegContext;
struct HLSConfig;
}  // namespace parvolet

namespace parvolet::browser {

// Receives each painted image of the view: width x height pixels of 4 bytes in B, G, R, A
// order, rows from the top without padding. The pixels are valid only during the call.
using FrameCallback = std::function<void(const uint8_t* pixels, int width, int height)>;

class BrowserBackend {
  public:
    virtual ~BrowserBackend() = default;

    // Makes the engine ready; true when it is, also when it already was.
    virtual bool initialize() = 0;
    // Opens the page; true when a page exists afterwards.
    virtual bool loadURL(const std::string& url) = 0;
    virtual void setViewportSize(int width, int height) = 0;
    // The back end keeps a copy.
    virtual void setFrameCallback(FrameCallback callback) = 0;
    // One pass of the engine's pending work, without blocking; paints and load events arrive
    // inside it, on the calling thread.
    virtual void doMessageLoopWork() = 0;
    virtual bool isPageLoaded() = 0;
    // Releases the page and stops the engine; a second call does nothing.
    virtual void shutdown() = 0;
    virtual const char* getName() const = 0;
};

// True once the run has been interrupted.
using InterruptCheck = std::function<bool()>;

// A new, initialized back end owned by the caller, or null after its ERROR lines (or, when
// `interrupted` answered true meanwhile, after an INFO line). It runs with the settings of
// `config` and decodes the engine's pictures through `context`; its waits end once
// `interrupted` answers true.
std::unique_ptr<BrowserBackend> createBrowserBackend(const HLSConfig& config,
                                                     std::shared_ptr<FFmpegContext> context,
                                                     InterruptCheck interrupted = {});

// How the browser input gets its back end (createBrowserBackend unless a caller says else).
using BackendMaker = std::function<std::unique_ptr<BrowserBackend>(InterruptCheck interrupted)>;

}  // namespace parvolet::browser

// HLSOutput: the "hls" muxer of a run and the files it writes. A preliminary playlist comes
// before it; every segment and playlist file then goes through hooks that see a failed write,
// fill in the segments' clock references and correct the playlists before they are written. Each
// playlist replaces the file whole (written beside it, then renamed over it once), so that a
// reader that polls it never finds it empty or cut.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "parvolet/pcr_gap_filler.h"

namespace parvolet {

// Ends the playlist in the output folder as it stands, so that no reader waits for segments that
// will not come: the end tag follows what it lists, or the preliminary lines when there is none
// yet. A playlist that has ended already is left as it is. False after an ERROR line.
bool endPlaylist(const HLSConfig& config);

class HLSOutput {
  public:
    HLSOutput(std::shared_ptr<FFmpegContext> context, const HLSConfig& config);
    HLSOutput(const HLSOutput&) = delete;
    HLSOutput& operator=(const HLSOutput&) = delete;
    ~HLSOutput();

    // Writes the preliminary playlist and makes the muxer, without streams yet; false after an
    // ERROR line. `programmatic`: the input generates its packets (a web page).
    bool open(bool programmatic);
    // Sets the muxer's options for the segments of part `partNumber` and writes its header;
    // false after an ERROR line. `live`: the input has no end of its own.
    bool start(int32_t partNumber, bool live);
    // Closes and frees the muxer without its trailer (the part ends where it stands).
    void close();
    // The muxer, or null when none is open.
    AVFormatContext* format() const { return formatContext.get(); }
    // A segment or playlist file could not be written, in any part of the run.
    bool writeFailed() const { return fileWriteFailed; }

  private:
    bool writePreliminaryPlaylist(const std::string& playlistPath);
    bool setLiveOptions();
    // The muxer opens and closes every segment and playlist file through these, so that a
    // failed write (a full disk, a vanished folder) is seen: the muxer itself ignores it.
    static int openOutputFile(AVFormatContext* format, AVIOContext** pb, const char* url, int flags,
                              AVDictionary** options);
    static int closeOutputFile(AVFormatContext* format, AVIOContext* pb);
    // Writes a playlist that the muxer wrote into memory, corrected, into its file.
    int closePlaylist(AVIOContext* pb, const std::string& url);
    // Writes the file that the muxer renames over the playlist itself; false, with nothing left,
    // when it could not be written whole.
    bool writeRenamedByMuxer(const std::string& url, const std::string& text);
    struct OpenFile;
    // Puts a context in front of the segment file `*pb` through which the muxer's bytes reach it
    // with their clock references filled in; `*pb` becomes that context.
    int fillClockGaps(AVIOContext** pb, OpenFile& file);
    static int writeSegmentBytes(void* opaque, AVIOWriteBuffer data, int size);
    // Flushes and frees the context in front of a segment file; false when a write failed.
    bool closeClockGapFilling(AVIOContext* pb, OpenFile& file);
    int reportWriteFailure(const std::string& url, int result);

    std::shared_ptr<FFmpegContext> context;
    HLSConfig config;
    std::string playlistPath;
    // Output files open for writing, by the context the muxer writes into, and whether one of
    // them could not be written.
    struct OpenFile {
        HLSOutput* owner = nullptr;
        std::string url;
        // The file itself when the muxer writes into a context in front of it (segments).
        AVIOContext* file = nullptr;
    };
    std::map<AVIOContext*, std::unique_ptr<OpenFile>> openFiles;
    std::map<AVIOContext*, std::string> openPlaylists;
    bool fileWriteFailed = false;
    // The PCRs of the current part's segments, one after the other.
    PcrGapFiller pcrGapFiller;
    std::string filledBytes;
    // Last: the muxer may still close files through the hooks above while it is freed.
    AVFormatContextPtr formatContext;
};

}  // namespace parvolet

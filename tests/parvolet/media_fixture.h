// Media files for the segmenting tests, made with the ffmpeg command, and the checks that
// an output folder holds a playable HLS stream.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace parvolet::test {

// Makes `name` in `dir` unless it is there: `seconds` of a test picture and a tone.
// `video`/`audio` are ffmpeg encoder arguments (empty: no such stream).
std::string makeMedia(const std::string& dir, const std::string& name, int seconds,
                      const std::string& size, int rate, const std::vector<std::string>& video,
                      const std::vector<std::string>& audio);

struct StreamSummary {
    std::string codec;
    int packets = 0;
    double firstPts = 0.0;
    double lastPts = 0.0;
};

// Per codec type ("video", "audio"), what ffprobe finds through the playlist.
std::map<std::string, StreamSummary> probePlaylist(const std::string& playlist);

// The segment names the playlist lists, in order.
std::vector<std::string> playlistSegments(const std::string& playlist);

// The "#EXTINF" durations of the playlist's segments, in order, in seconds.
std::vector<double> segmentDurations(const std::string& playlist);

// What in the playlist breaks the HLS rule that "#EXT-X-TARGETDURATION" is at least 1 and at
// least every "#EXTINF" rounded to the nearest second; empty when it keeps it.
std::vector<std::string> targetDurationViolations(const std::string& playlist);

// ffprobe reads the file without an error.
bool probeReads(const std::string& path);

// What in an MPEG-TS file breaks the transport stream's timing model: every PES packet must
// arrive no later than its decode time (DTS, or PTS when it has none) on the stream's clock, the
// PCR, taken at the packet's first byte between the PCRs around it. Also names a file that is no
// transport stream or has no PCR or no PES packet to check. Empty when the timing holds.
std::vector<std::string> transportTimingFaults(const std::string& path);

// The program clock references of the transport stream that the files make joined in order.
struct ClockReferences {
    int count = 0;
    // The longest time from one PCR to the next, in seconds.
    double longestGap = 0.0;
    // What breaks the continuity counters: a packet with payload that does not count on by one
    // from the one before of its PID, or a packet without payload that counts on. Also names a
    // file that is no transport stream.
    std::vector<std::string> faults;
};
ClockReferences clockReferences(const std::vector<std::string>& paths);

}  // namespace parvolet::test

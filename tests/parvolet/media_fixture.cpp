#include "media_fixture.h"

#include <sys/stat.h>

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace parvolet::test {

std::string makeMedia(const std::string& dir, const std::string& name, int seconds,
                      const std::string& size, int rate, const std::vector<std::string>& video,
                      const std::vector<std::string>& audio) {
    const std::string path = dir + "/" + name;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return path;
    std::vector<std::string> arguments;
    if (!video.empty()) {
        arguments.insert(
            arguments.end(),
            {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(rate)});
    }
    if (!audio.empty()) {
        arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=frequency=440"});
    }
    arguments.insert(arguments.end(), {"-t", std::to_string(seconds)});
    arguments.insert(arguments.end(), video.begin(), video.end());
    arguments.insert(arguments.end(), audio.begin(), audio.end());
    arguments.push_back(path);
    ffmpeg(arguments);
    return path;
}

std::map<std::string, StreamSummary> probePlaylist(const std::string& playlist) {
    std::map<std::string, StreamSummary> streams;
    const ProcessResult codecs = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                      "stream=codec_type,codec_name", "-of", "csv=p=0", playlist});
    for (const auto& line : lines(codecs.out)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        streams[line.substr(comma + 1)].codec = line.substr(0, comma);
    }
    for (auto& [type, summary] : streams) {
        const ProcessResult packets =
            run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", type.substr(0, 1),
                 "-show_entries", "packet=pts_time", "-of", "csv=p=0", playlist});
        bool first = true;
        for (auto line : lines(packets.out)) {
            if (line.find(',') != std::string::npos) line = line.substr(0, line.find(','));
            if (line.empty() || line == "N/A") continue;
            const double pts = std::stod(line);
            summary.firstPts = first ? pts : std::min(summary.firstPts, pts);
            summary.lastPts = first ? pts : std::max(summary.lastPts, pts);
            first = false;
            ++summary.packets;
        }
    }
    return streams;
}

std::vector<std::string> playlistSegments(const std::string& playlist) {
    std::vector<std::string> segments;
    for (const auto& line : lines(readFile(playlist))) {
        if (!line.empty() && line[0] != '#') segments.push_back(line);
    }
    return segments;
}

std::vector<std::string> targetDurationViolations(const std::string& playlist) {
    std::vector<std::string> violations;
    long target = -1;
    for (const auto& line : lines(readFile(playlist))) {
        if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) target = std::stol(line.substr(22));
    }
    if (target < 1) violations.push_back("target duration " + std::to_string(target));
    for (const auto& line : lines(readFile(playlist))) {
        if (line.rfind("#EXTINF:", 0) != 0) continue;
        if (std::lround(std::stod(line.substr(8))) > target) {
            violations.push_back(line + " exceeds target duration " + std::to_string(target));
        }
    }
    return violations;
}

bool probeReads(const std::string& path) {
    const ProcessResult result = run({"/usr/bin/ffprobe", "-v", "error", path});
    return result.exited && result.exitCode == 0 && result.err.empty();
}

}  // namespace parvolet::test

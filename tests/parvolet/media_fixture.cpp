/*
 * Makes test media with the ffmpeg command, reads HLS playlists as lines of text, and checks
 * MPEG-TS segments byte by byte. The playlist helpers split the file into lines and look only at
 * tag prefixes, while probePlaylist and probeReads rely on ffprobe. transportTimingFaults walks a
 * file in 188-byte packets, collects PCR samples and PES decode times, then compares each decode
 * time with the clock interpolated at its packet. clockReferences walks several files as one
 * stream, carrying the continuity counters and the last PCR across file boundaries.
 */
#include "media_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace parvolet::test {

std::string makeMedia(const std::string& dir, const std::string& name, int seconds,
                      const std::string& size, int rate, const std::vector<std::string>& video,
                      const std::vector<std::string>& audio) {
    const std::string path = dir + "/" + name;
    struct stat status {};
    // A file that already exists is returned unchanged, so a later call with the same name but
    // other arguments gets the earlier file.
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
    // "-t" comes after both inputs, so it limits the length of the output.
    arguments.insert(arguments.end(), {"-t", std::to_string(seconds)});
    arguments.insert(arguments.end(), video.begin(), video.end());
    arguments.insert(arguments.end(), audio.begin(), audio.end());
    arguments.push_back(path);
    ffmpeg(arguments);
    return path;
}

std::map<std::string, StreamSummary> probePlaylist(const std::string& playlist) {
    std::map<std::string, StreamSummary> streams;
    // Each line is taken as "codec,type" and keyed by type, so two streams of one type share an
    // entry: "h264,video" sets streams["video"].codec to "h264".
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
            // Only the field before any comma is the time; lines that are empty or "N/A" are left
            // out, and so are not counted as packets.
            if (line.find(',') != std::string::npos) line = line.substr(0, line.find(','));
            if (line.empty() || line == "N/A") continue;
            const double pts = std::stod(line);
            // The first timed packet seeds both bounds; after that min and max are kept, since
            // packets need not come in presentation order.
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
        // Any non-empty line that is not a tag is taken as a segment URI.
        if (!line.empty() && line[0] != '#') segments.push_back(line);
    }
    return segments;
}

std::vector<double> segmentDurations(const std::string& playlist) {
    std::vector<double> durations;
    for (const auto& line : lines(readFile(playlist))) {
        // rfind at position 0 tests the prefix; substr(8) skips "#EXTINF:", and stod stops at the
        // comma, so "#EXTINF:2.002," gives 2.002.
        if (line.rfind("#EXTINF:", 0) == 0) durations.push_back(std::stod(line.substr(8)));
    }
    return durations;
}

std::vector<std::string> targetDurationViolations(const std::string& playlist) {
    std::vector<std::string> violations;
    // Stays -1 when the tag is missing; when it repeats, the last one wins.
    long target = -1;
    for (const auto& line : lines(readFile(playlist))) {
        if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) target = std::stol(line.substr(22));
    }
    if (target < 1) violations.push_back("target duration " + std::to_string(target));
    for (const auto& line : lines(readFile(playlist))) {
        if (line.rfind("#EXTINF:", 0) != 0) continue;
        // With target 2, an entry of 2.4 rounds to 2 and passes, while 2.5 rounds to 3 and is
        // reported; with no target, every entry is reported as well.
        if (std::lround(std::stod(line.substr(8))) > target) {
            violations.push_back(line + " exceeds target duration " + std::to_string(target));
        }
    }
    return violations;
}

bool probeReads(const std::string& path) {
    const ProcessResult result = run({"/usr/bin/ffprobe", "-v", "error", path});
    // A warning on standard error fails the check even when ffprobe exits with 0.
    return result.exited && result.exitCode == 0 && result.err.empty();
}

}  // namespace parvolet::test

namespace parvolet::test {
namespace {

constexpr size_t tsPacketSize = 188;

struct ClockSample {
    size_t packet;     // index of the transport packet that carries it
    // The 27 MHz PCR divided by 300, so the extension part is dropped.
    double base90kHz;  // PCR base, 90 kHz ticks
};

struct PesStart {
    size_t packet;
    int pid;
    int64_t decodeTime;  // 90 kHz ticks
};

int64_t readTimeStamp(const uint8_t* field) {
    // The 33-bit time stamp is spread over five bytes with a marker bit in each odd byte: three
    // bits from byte 0, then 8, 7, 8 and 7 bits.
    return (static_cast<int64_t>(field[0] >> 1) & 0x07) << 30 | int64_t{field[1]} << 22 |
           int64_t{field[2] >> 1} << 15 | int64_t{field[3]} << 7 | int64_t{field[4] >> 1};
}

// The 27 MHz program clock reference of a transport packet, when it carries one.
std::optional<int64_t> clockReference(const uint8_t* packet) {
    // Needs the adaptation-field flag, an adaptation field of at least 7 bytes (flags plus the six
    // PCR bytes), and the PCR flag.
    if ((packet[3] & 0x20) == 0 || packet[4] < 7 || (packet[5] & 0x10) == 0) return std::nullopt;
    const uint8_t* pcr = packet + 6;
    // A 33-bit base in 90 kHz ticks and a 9-bit extension; base * 300 + extension gives 27 MHz
    // ticks.
    const int64_t base = int64_t{pcr[0]} << 25 | int64_t{pcr[1]} << 17 | int64_t{pcr[2]} << 9 |
                         int64_t{pcr[3]} << 1 | int64_t{pcr[4] >> 7};
    return base * 300 + ((pcr[4] & 0x01) << 8 | pcr[5]);
}

// The decode time of the PES packet that begins at `pes`, when it carries audio or video.
std::optional<int64_t> pesDecodeTime(const uint8_t* pes, size_t size) {
    // 19 bytes is the 9-byte header plus PTS and DTS, required even when only a PTS follows; the
    // packet must open with the start code 00 00 01.
    if (size < 19 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return std::nullopt;
    const uint8_t streamId = pes[3];
    // 0xBD is private stream 1, 0xC0 to 0xDF audio and 0xE0 to 0xEF video.
    const bool media = streamId == 0xBD || (streamId >= 0xC0 && streamId <= 0xEF);
    const int timeFlags = pes[7] >> 6;
    if (!media || (timeFlags & 0x2) == 0) return std::nullopt;
    // With both flags the DTS follows the PTS at byte 14; with the PTS alone, the PTS at byte 9
    // serves as the decode time.
    return readTimeStamp(timeFlags == 0x3 ? pes + 14 : pes + 9);
}

// The PCR in ticks of 90 kHz at the start of transport packet `packet`: the bytes between two
// PCRs arrive at an even rate; after the last PCR the clock is taken as standing still, which
// only makes the check milder.
double clockAt(const std::vector<ClockSample>& clock, size_t packet) {
    // Callers must pass a packet at or after the first sample; transportTimingFaults skips the
    // earlier ones.
    size_t next = 0;
    while (next < clock.size() && clock[next].packet <= packet) ++next;
    const ClockSample& before = clock[next - 1];
    if (next == clock.size()) return before.base90kHz;
    const ClockSample& after = clock[next];
    // Linear between the samples around it: PCRs of 900 at packet 10 and 1800 at packet 20 give
    // 1350 at packet 15.
    return before.base90kHz + (after.base90kHz - before.base90kHz) *
                                  static_cast<double>(packet - before.packet) /
                                  static_cast<double>(after.packet - before.packet);
}

}  // namespace

std::vector<std::string> transportTimingFaults(const std::string& path) {
    const std::string data = readFile(path);
    // An empty file or a trailing partial packet is reported as the only fault.
    if (data.empty() || data.size() % tsPacketSize != 0) {
        return {path + ": " + std::to_string(data.size()) + " bytes, not whole transport packets"};
    }
    std::vector<ClockSample> clock;
    std::vector<PesStart> starts;
    for (size_t index = 0; index < data.size() / tsPacketSize; ++index) {
        const auto* packet = reinterpret_cast<const uint8_t*>(data.data()) + index * tsPacketSize;
        if (packet[0] != 0x47) return {path + ": no sync byte in packet " + std::to_string(index)};
        const bool unitStart = (packet[1] & 0x40) != 0;
        const int pid = (packet[1] & 0x1F) << 8 | packet[2];
        const int adaptation = packet[3] >> 4 & 0x3;
        size_t payload = 4;
        if (const auto pcr = clockReference(packet)) {
            // Every PCR is sampled, whichever PID carries it.
            clock.push_back({index, static_cast<double>(*pcr / 300)});
        }
        // The payload starts after the 4-byte header, the adaptation length byte and the
        // adaptation field itself.
        if ((adaptation & 0x2) != 0) payload = 5 + packet[4];
        // Only packets with a payload that starts a PES packet, and some room left for it, are
        // read.
        if ((adaptation & 0x1) == 0 || !unitStart || payload >= tsPacketSize) continue;
        if (const auto decodeTime = pesDecodeTime(packet + payload, tsPacketSize - payload)) {
            starts.push_back({index, pid, *decodeTime});
        }
    }
    if (clock.empty()) return {path + ": no PCR"};
    if (starts.empty()) return {path + ": no PES packet with a time stamp"};
    std::vector<std::string> faults;
    for (const auto& start : starts) {
        // Without an earlier PCR there is no clock to compare with.
        if (start.packet < clock.front().packet) continue;  // before the clock starts
        const double arrival = clockAt(clock, start.packet);
        // A decode time equal to the clock at arrival still passes; only an earlier one is a
        // fault.
        if (static_cast<double>(start.decodeTime) < arrival) {
            std::ostringstream line;
            line << path << ": PES packet of PID " << start.pid << " at transport packet "
                 << start.packet << " has DTS " << start.decodeTime << ", "
                 << std::lround(arrival - static_cast<double>(start.decodeTime))
                 << " ticks before the PCR at its arrival";
            faults.push_back(line.str());
        }
    }
    return faults;
}

ClockReferences clockReferences(const std::vector<std::string>& paths) {
    ClockReferences found;
    std::optional<int64_t> last;
    // Shared by all files, so a PID's counter must go on across the boundary from one file to the
    // next.
    std::map<int, int> continuity;  // by PID
    for (const auto& path : paths) {
        const std::string data = readFile(path);
        if (data.empty() || data.size() % tsPacketSize != 0) {
            found.faults.push_back(path + ": " + std::to_string(data.size()) +
                                   " bytes, not whole transport packets");
            continue;
        }
        for (size_t index = 0; index < data.size() / tsPacketSize; ++index) {
            const auto* packet =
                reinterpret_cast<const uint8_t*>(data.data()) + index * tsPacketSize;
            const int pid = (packet[1] & 0x1F) << 8 | packet[2];
            const int counter = packet[3] & 0x0F;
            const bool payload = (packet[3] & 0x10) != 0;
            // Null packets (0x1FFF) are exempt, and a PID's first packet only sets the baseline.
            if (pid != 0x1FFF && continuity.count(pid) != 0) {
                // A packet with payload counts on modulo 16, so 15 is followed by 0; one without
                // payload repeats the counter.
                const int expected = payload ? (continuity[pid] + 1) % 16 : continuity[pid];
                if (counter != expected) {
                    found.faults.push_back(path + ": packet " + std::to_string(index) + " of PID " +
                                           std::to_string(pid) + " counts " +
                                           std::to_string(counter) + ", not " +
                                           std::to_string(expected));
                }
            }
            continuity[pid] = counter;
            const auto pcr = clockReference(packet);
            if (!pcr) continue;
            // A PCR that goes back is a fault and its gap is not measured; 27,000,000 ticks make
            // one second.
            if (last && *pcr < *last) {
                found.faults.push_back(path + ": packet " + std::to_string(index) +
                                       " has a PCR before the one before it");
            } else if (last) {
                found.longestGap =
                    std::max(found.longestGap, static_cast<double>(*pcr - *last) / 27'000'000.0);
            }
            last = pcr;
            // Counts every PCR, including one that went back.
            ++found.count;
        }
    }
    return found;
}

}  // namespace parvolet::test

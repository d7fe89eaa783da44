/*
 * Scans a playlist line by line for the longest segment duration and the first target-duration
 * line. It rewrites only that line's value, and only when the value is empty, malformed or below
 * the longest rounded duration.
 */
#include "parvolet/playlist_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace parvolet {

namespace {

constexpr std::string_view targetTag = "#EXT-X-TARGETDURATION:";
constexpr std::string_view entryTag = "#EXTINF:";

bool startsWith(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string withValidTargetDuration(const std::string& playlist) {
    // Starting at 1 keeps the target at 1 or more even when the playlist has no entries or only
    // short ones.
    long longest = 1;
    size_t targetStart = std::string::npos;
    size_t targetEnd = std::string::npos;
    for (size_t start = 0; start < playlist.size();) {
        size_t end = playlist.find('\n', start);
        if (end == std::string::npos) end = playlist.size();
        const std::string_view line(playlist.data() + start, end - start);
        if (startsWith(line, entryTag)) {
            // strtod stops at the comma that ends the duration.
            const std::string duration(line.substr(entryTag.size()));
            const double seconds = std::strtod(duration.c_str(), nullptr);
            // lround rounds halves away from zero, so 0.5 becomes 1 and 2.4 becomes 2; a NaN or
            // infinite duration is skipped.
            if (std::isfinite(seconds)) longest = std::max(longest, std::lround(seconds));
        } else if (startsWith(line, targetTag) && targetStart == std::string::npos) {
            targetStart = start + targetTag.size();
            // targetEnd leaves out a trailing carriage return, so the return survives the rewrite;
            // only the first target line is used.
            targetEnd = start + line.find_last_not_of('\r') + 1;
        }
        start = end + 1;
    }
    if (targetStart == std::string::npos) return playlist;
    const std::string current = playlist.substr(targetStart, targetEnd - targetStart);
    char* rest = nullptr;
    const long written = std::strtol(current.c_str(), &rest, 10);
    // Example: "#EXT-X-TARGETDURATION:0" with a 0.5-second entry becomes 1, and "7" with a longest
    // of 3 stays. A value of "5x" or an empty value is replaced.
    if (!current.empty() && *rest == '\0' && written >= longest) return playlist;
    std::string result = playlist;
    result.replace(targetStart, targetEnd - targetStart, std::to_string(longest));
    return result;
}

}  // namespace parvolet

/*
 * Checks withValidTargetDuration, which raises the EXT-X-TARGETDURATION value to at least every
 * EXTINF duration rounded half up, and never below 1. A larger target is left as it is. Every
 * other byte is kept, CRLF line ends included, and text without the tag comes back unchanged.
 */
#include "parvolet/playlist_rules.h"

#include <gtest/gtest.h>

namespace parvolet {
namespace {

// Builds a playlist with one segment per duration, so each case can be written once with its
// starting target and once with the expected one.
std::string playlist(const std::string& target, const std::vector<std::string>& durations) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + target +
                       "\n#EXT-X-MEDIA-SEQUENCE:0\n";
    int number = 0;
    for (const auto& duration : durations) {
        text += "#EXTINF:" + duration + ",\npart0_segment00" + std::to_string(number++) + ".ts\n";
    }
    return text;
}

TEST(PlaylistRules, TargetDurationCoversEveryRoundedEntryAndIsAtLeastOne) {
    struct Case {
        std::string target;
        std::vector<std::string> durations;
        std::string expected;
    };
    // Worked: 2.5 rounds up to 3, which is more than target 2, so 3 is written; 1.499 rounds to 1
    // and 0.533333 to 1, so target 1 already fits.
    const std::vector<Case> cases = {
        {"0", {"0.500000", "0.500000"}, "1"},  // half a second rounds up, not to even
        {"0", {"0.400000"}, "1"},              // never below 1
        {"0", {}, "1"},                        // an empty list too
        {"2", {"0.500000", "2.500000"}, "3"},  // 2.5 s needs 3
        {"1", {"1.499000", "0.533333"}, "1"},  // already right: left alone
        {"4", {"0.500000"}, "4"},              // a larger target stays
    };
    for (const auto& item : cases) {
        // The whole text is compared with the rebuilt one, so a change anywhere besides the target
        // value fails the case.
        const std::string fixed = withValidTargetDuration(playlist(item.target, item.durations));
        EXPECT_EQ(fixed, playlist(item.expected, item.durations)) << item.target;
    }
}

TEST(PlaylistRules, OnlyTheTargetDurationChanges) {
    const std::string crlf =
        "#EXTM3U\r\n#EXT-X-TARGETDURATION:0\r\n#EXTINF:0.500000,\r\na.ts\r\n#EXT-X-ENDLIST\r\n";
    EXPECT_EQ(
        withValidTargetDuration(crlf),
        "#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXTINF:0.500000,\r\na.ts\r\n#EXT-X-ENDLIST\r\n");
    // Without a target tag there is nothing to correct, even though the entry is shorter than a
    // second.
    const std::string noTarget = "#EXTM3U\n#EXTINF:0.5,\na.ts\n";
    EXPECT_EQ(withValidTargetDuration(noTarget), noTarget);
    EXPECT_EQ(withValidTargetDuration(""), "");
}

}  // namespace
}  // namespace parvolet

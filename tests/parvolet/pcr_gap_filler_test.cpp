// The PCR-only packets that keep a transport stream's clock references a tenth of a second apart,
// on streams that the ffmpeg command writes.
#include "parvolet/pcr_gap_filler.h"

#include <gtest/gtest.h>

#include "media_fixture.h"
#include "test_support.h"

namespace parvolet {
namespace {

// The stream without its PCR-only packets (adaptation field with a PCR, no payload).
std::string withoutClockOnlyPackets(const std::string& stream) {
    std::string kept;
    for (size_t at = 0; at + 188 <= stream.size(); at += 188) {
        const auto* packet = reinterpret_cast<const uint8_t*>(stream.data() + at);
        const bool clockOnly = (packet[3] & 0x30) == 0x20 && (packet[5] & 0x10) != 0;
        if (!clockOnly) kept.append(stream, at, 188);
    }
    return kept;
}

TEST(PcrGapFiller, KeepsClockReferencesATenthOfASecondApartAndTheMediaAsItWas) {
    struct Case {
        std::string name;
        std::string pictures;  // the test picture's size and rate
        bool sound;
        bool filled;  // the muxer leaves gaps to fill
    };
    const std::vector<Case> cases = {
        // A picture every half second, as a held page picture is encoded, with sound between.
        {"two_pictures_a_second_with_sound.ts", "size=320x240:rate=2", true, true},
        {"one_picture_a_second.ts", "size=320x240:rate=1", false, true},
        // Thirty pictures a second carry a PCR often enough: nothing to add.
        {"thirty_pictures_a_second.ts", "size=320x240:rate=30", true, false},
    };
    test::TempDir dir;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc2=" + item.pictures};
        if (item.sound) arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine"});
        arguments.insert(arguments.end(), {"-t", "4", "-c:v", "libx264", "-preset", "ultrafast"});
        if (item.sound) arguments.insert(arguments.end(), {"-c:a", "aac"});
        arguments.insert(arguments.end(), {"-f", "mpegts", dir.file(item.name)});
        test::ffmpeg(arguments);
        const std::string original = test::readFile(dir.file(item.name));
        EXPECT_EQ(test::clockReferences({dir.file(item.name)}).longestGap > 0.1, item.filled);

        // In pieces of every size: whole packets, cut ones, and one a few bytes long.
        PcrGapFiller filler;
        std::string filled;
        for (size_t at = 0, piece = 1000; at < original.size(); at += piece, piece = 1007 - piece) {
            filler.write(reinterpret_cast<const uint8_t*>(original.data()) + at,
                         std::min(piece, original.size() - at), filled);
        }
        filler.finish(filled);
        const std::string output = dir.file("filled_" + item.name);
        test::writeFile(output, filled);

        const auto clock = test::clockReferences({output});
        EXPECT_LE(clock.longestGap, 0.1);
        EXPECT_EQ(clock.faults, std::vector<std::string>{});
        EXPECT_EQ(test::transportTimingFaults(output), std::vector<std::string>{});
        EXPECT_TRUE(test::probeReads(output));
        EXPECT_EQ(filled.size() > original.size(), item.filled);
        EXPECT_EQ(withoutClockOnlyPackets(filled), withoutClockOnlyPackets(original));
    }
}

}  // namespace
}  // namespace parvolet

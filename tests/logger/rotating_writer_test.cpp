/*
 * Drives a RotatingWriter whose clock is the Rig's `now` field and checks the folder afterwards:
 * when the live file is rotated, how each backup is named from the clock with a millisecond stamp
 * and gzipped, how many backups are kept, which old ones are removed, and when a write is refused.
 * Every case calls waitForMill before listing or reading the folder, so the expected .gz files
 * must exist once it returns.
 */
#include "backend/logger/rotating_writer.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/logger/gunzip.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using trevanik::testing::gunzip;
using trevanik::testing::readFile;
using trevanik::testing::TempDir;

// The last argument is milliseconds, multiplied by 1'000'000 for CivilTime's sub-second field, so
// 123 becomes 123'000'000.
GoTime localTime(int y, int mo, int d, int h, int mi, int s, int ms) {
    return GoTime::fromLocal(CivilTime{y, mo, d, h, mi, s, ms * 1'000'000});
}

// A writer over "<dir>/app.log" whose clock the test sets.
struct Rig {
    TempDir dir;
    // 14:07:09.123 is the stamp expected in backup names unless a case moves the clock.
    GoTime now = localTime(2024, 3, 5, 14, 7, 9, 123);
    std::unique_ptr<RotatingWriter> writer;

    explicit Rig(std::uint64_t maxBytes = 100, std::string name = "app.log") {
        RotationSettings s;
        s.maxBytes = maxBytes;
        // The lambda captures `this`, so the writer reads whatever `now` holds at the moment it
        // rotates; cases advance rig.now between writes.
        s.now = [this] { return now; };
        writer = std::make_unique<RotatingWriter>((dir / name).string(), s);
    }
    // ASSERT_TRUE inside this void helper returns only from write, not from the calling test, but
    // the failure is still recorded.
    void write(const std::string& text) {
        Status st = writer->Write(text);
        ASSERT_TRUE(st.ok()) << st.error().text();
    }
};

// With a 100-byte limit, 60 + 40 lands exactly on the limit and is kept; "c\n" would make 102, so
// the file is rotated first and the backup holds exactly the first 100 bytes.
TEST(RotatingWriter, RotatesBeforeAWriteThatWouldExceedTheLimit) {
    Rig rig;
    rig.write(std::string(60, 'a'));
    rig.write(std::string(40, 'b'));  // exactly at the limit: no rotation yet
    rig.writer->waitForMill();
    EXPECT_THAT(rig.dir.names(), ElementsAre("app.log"));

    rig.write("c\n");
    rig.writer->waitForMill();
    EXPECT_THAT(rig.dir.names(), ElementsAre("app-2024-03-05T14-07-09.123.log.gz", "app.log"));
    EXPECT_EQ(gunzip(rig.dir / "app-2024-03-05T14-07-09.123.log.gz"),
              std::string(60, 'a') + std::string(40, 'b'));
    EXPECT_EQ(readFile(rig.dir / "app.log"), "c\n");
}

// Ten 1 MiB chunks make 10'485'760 bytes with no rotation; the one extra byte starts a new file.
// The inner block destroys the writer before the folder is checked.
TEST(RotatingWriter, DefaultLimitIsTenMebibytes) {
    TempDir dir;
    const auto path = dir / "big.log";
    RotationSettings s;
    const GoTime now = localTime(2024, 1, 2, 3, 4, 5, 6);
    s.now = [now] { return now; };
    {
        RotatingWriter w(path.string(), s);
        const std::string chunk(1024 * 1024, 'x');
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.Write(chunk).ok());
        EXPECT_EQ(fs::file_size(path), 10u * 1024 * 1024);
        ASSERT_TRUE(w.Write("y").ok());
        w.waitForMill();
    }
    EXPECT_THAT(dir.names(), ElementsAre("big-2024-01-02T03-04-05.006.log.gz", "big.log"));
    EXPECT_EQ(gunzip(dir / "big-2024-01-02T03-04-05.006.log.gz").size(), 10u * 1024 * 1024);
    EXPECT_EQ(readFile(path), "y");
}

// Each 10-byte write fills the file, and the clock moves one second first, so write i happens at
// 14:07:(10+i). Write 5 at :15 rotates the '4's into the :15 backup; backups from :11 and :12 fall
// beyond the newest three and are removed.
TEST(RotatingWriter, KeepsAtMostThreeBackupsNewestFirst) {
    Rig rig(10);
    for (int i = 0; i < 6; ++i) {
        rig.now = rig.now.add(std::chrono::seconds(1));
        rig.write(std::string(10, static_cast<char>('0' + i)));
    }
    rig.writer->waitForMill();
    EXPECT_THAT(rig.dir.names(), ElementsAre("app-2024-03-05T14-07-13.123.log.gz",
                                             "app-2024-03-05T14-07-14.123.log.gz",
                                             "app-2024-03-05T14-07-15.123.log.gz", "app.log"));
    EXPECT_EQ(gunzip(rig.dir / "app-2024-03-05T14-07-15.123.log.gz"), std::string(10, '4'));
    EXPECT_EQ(readFile(rig.dir / "app.log"), std::string(10, '5'));
}

TEST(RotatingWriter, RemovesBackupsOlderThanSevenDaysAndLeavesOtherFilesAlone) {
    // At 2024-03-05T14:07:09.123, seven days back is 02-27T14:07:09.123. The .000 file is 123 ms
    // past that and is removed; the .200 file is 77 ms inside it and stays. The plain 03-01 backup
    // is gzipped, and names without a stamp or with another prefix are left alone.
    Rig rig;
    for (const char* name : {"app-2024-02-27T14-07-09.000.log",     // 7 days and 123 ms old
                             "app-2024-02-27T14-07-09.200.log.gz",  // just under 7 days
                             "app-2024-03-01T00-00-00.000.log", "app-notastamp.log", "other.log"}) {
        std::ofstream(rig.dir / name) << name;
    }
    rig.write("x");  // opening prunes and compresses what is there
    rig.writer->waitForMill();
    EXPECT_THAT(rig.dir.names(), ElementsAre("app-2024-02-27T14-07-09.200.log.gz",
                                             "app-2024-03-01T00-00-00.000.log.gz",
                                             "app-notastamp.log", "app.log", "other.log"));
    EXPECT_EQ(gunzip(rig.dir / "app-2024-03-01T00-00-00.000.log.gz"),
              "app-2024-03-01T00-00-00.000.log");
}

// The clock never moves, so both rotations happen at .123; the second backup is stamped .124 so it
// does not take the first one's name.
TEST(RotatingWriter, RotationsWithinOneMillisecondLoseNothing) {
    Rig rig(4);
    for (const char* part : {"aaaa", "bbbb", "cccc"}) rig.write(part);
    rig.writer->waitForMill();
    EXPECT_THAT(rig.dir.names(), ElementsAre("app-2024-03-05T14-07-09.123.log.gz",
                                             "app-2024-03-05T14-07-09.124.log.gz", "app.log"));
    EXPECT_EQ(gunzip(rig.dir / "app-2024-03-05T14-07-09.123.log.gz"), "aaaa");
    EXPECT_EQ(gunzip(rig.dir / "app-2024-03-05T14-07-09.124.log.gz"), "bbbb");
    EXPECT_EQ(readFile(rig.dir / "app.log"), "cccc");
}

// Five existing bytes plus "67" make 7, under the limit of 10, so the file is appended to. After
// Close, the next Write reopens it. At opening, 7 + 3 reaching the limit is enough to rotate,
// while a running writer keeps a file that lands exactly on the limit.
TEST(RotatingWriter, AppendsToAnExistingFileAndRotatesOneThatIsFull) {
    Rig rig(10);
    std::ofstream(rig.dir / "app.log") << "12345";
    rig.write("67");
    EXPECT_EQ(readFile(rig.dir / "app.log"), "1234567");
    ASSERT_TRUE(rig.writer->Close().ok());

    rig.write("abc");  // reopens after Close; 7 + 3 reaches the limit at opening
    rig.writer->waitForMill();
    EXPECT_THAT(rig.dir.names(), ElementsAre("app-2024-03-05T14-07-09.123.log.gz", "app.log"));
    EXPECT_EQ(readFile(rig.dir / "app.log"), "abc");
}

TEST(RotatingWriter, RefusesAWriteLargerThanTheLimit) {
    Rig rig(10);
    Status st = rig.writer->Write(std::string(11, 'x'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "write length 11 exceeds maximum file size 10");
    EXPECT_TRUE(rig.dir.names().empty());
}

TEST(RotatingWriter, NameWithoutExtensionGetsTheStampAtTheEnd) {
    // With no extension, the stamp is appended to the whole name and .gz follows it. "abc" fills
    // the 3-byte limit and "d" rotates it.
    Rig rig(3, "applog");
    rig.write("abc");
    rig.write("d");
    rig.writer->waitForMill();
    EXPECT_THAT(rig.dir.names(), ElementsAre("applog", "applog-2024-03-05T14-07-09.123.gz"));
}

}  // namespace
}  // namespace trevanik::logger

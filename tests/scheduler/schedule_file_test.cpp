#include "backend/scheduler/schedule_file.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/scheduler/temp_dir.h"

namespace trevanik::scheduler {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

std::size_t entriesIn(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(ReadFile, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    const std::string fifo = dir.file("pipe.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A pipe without a writer would block a plain read forever.
    for (const std::string& path : {fifo, dir.path().string()}) {
        Result<std::string> r = readFile(path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_NE(r.error().text().find("not a regular file"), std::string::npos);
    }
    EXPECT_FALSE(readFile(dir.file("missing.json")).ok());
}

TEST(WriteFileAtomically, ReplacesTheFileWithMode0644) {
    TempDir dir;
    const std::string path = dir.file("schedule.json");
    writeText(path, "old content that is longer than the new one");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const mode_t oldMask = umask(077);
    Status st = writeFileAtomically(path, "{}");
    umask(oldMask);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(readText(path), "{}");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(entriesIn(dir.path()), 1u);  // no temporary file left behind
}

TEST(WriteFileAtomically, AFailedReplaceLeavesNoTraceAndReportsIt) {
    TempDir dir;
    // A folder in the file's place cannot be replaced by a file.
    const std::string path = dir.file("schedule.json");
    std::filesystem::create_directory(path);
    writeText(dir.file("schedule.json/inner"), "keep");
    Status st = writeFileAtomically(path, "{}");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("rename"), std::string::npos) << st.error().text();
    EXPECT_EQ(readText(dir.file("schedule.json/inner")), "keep");
    EXPECT_EQ(entriesIn(dir.path()), 1u);

    EXPECT_FALSE(writeFileAtomically(dir.file("no-such-folder/schedule.json"), "{}").ok());
}

}  // namespace
}  // namespace trevanik::scheduler

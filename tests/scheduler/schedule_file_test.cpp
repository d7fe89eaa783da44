/*
 * Checks the schedule file helpers in a real temporary folder. readFile refuses anything that is
 * not a regular file. writeFileAtomically replaces the file, following any symbolic links, and
 * keeps its mode and, where the process may set it, its owner. removeLeftoverTemporaryFiles
 * deletes only the temporary files that a write would name. Each test builds its own TempDir, so a
 * folder's entry count is exactly what the test made plus what the call left behind. The last test
 * passes a hook that receives the temporary file's descriptor and path, so a ScheduleFileLock can
 * adopt it and the test can swap folders mid-commit.
 */
#include "backend/scheduler/schedule_file.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ios>
#include <vector>

#include <gtest/gtest.h>

#include "backend/scheduler/schedule_lock.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::scheduler {
namespace {

using trevanik::testing::TempDir;
using trevanik::testing::writeText;

// Gives the sorted file names of one folder, without recursing, so a listing can be compared with
// an expected list whatever order the directory yields.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Counts every entry of a folder, links and subfolders included; the tests use it to show that no
// temporary file stayed beside the schedule.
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
    // A missing file must fail too, though its message is not checked.
    EXPECT_FALSE(readFile(dir.file("missing.json")).ok());
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // Keeps the permission bits together with setuid, setgid and sticky (07777) and drops the
    // file-type bits, so the result compares directly with the value given to chmod.
    return info.st_mode & 07777;
}

// The operator's choice of who may read the schedule survives a commit.
TEST(WriteFileAtomically, ReplacesTheFileAndKeepsItsMode) {
    // Each mode gets a fresh folder, so the count of one entry at the end belongs to that round
    // alone.
    for (mode_t mode : {0600, 0640, 0644, 0664}) {
        TempDir dir;
        const std::string path = dir.file("schedule.json");
        // The old content is longer than "{}", so any leftover tail of it would fail the exact
        // comparison below.
        writeText(path, "old content that is longer than the new one");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        Status st = writeFileAtomically(path, "{}");
        ASSERT_TRUE(st.ok()) << st.error().text();
        EXPECT_EQ(trevanik::testing::readFile(path), "{}");
        EXPECT_EQ(modeOf(path), mode) << std::oct << mode;
        EXPECT_EQ(entriesIn(dir.path()), 1u);  // no temporary file left behind
    }
}

TEST(WriteFileAtomically, ANewFileIs0644WhateverTheUmask) {
    TempDir dir;
    const std::string path = dir.file("schedule.json");
    // Under umask 077 a plain create asking for 0644 would get 0600; the old mask is restored
    // straight after the call so it does not carry into later tests.
    const mode_t oldMask = umask(077);
    Status st = writeFileAtomically(path, "{}");
    umask(oldMask);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(modeOf(path), 0644u);
}

TEST(WriteFileAtomically, KeepsTheOwnerWhereTheProcessMaySetIt) {
    // Only root may chown a file to another user, so elsewhere the test is skipped instead of
    // failing.
    if (geteuid() != 0) GTEST_SKIP() << "only a privileged process may give a file away";
    TempDir dir;
    const std::string path = dir.file("schedule.json");
    writeText(path, "[]");
    // Gives the file an owner and group other than the test process's, so a replacement created by
    // root without restoring them would show root as owner.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 06640), 0);
    ASSERT_TRUE(writeFileAtomically(path, "{}").ok());
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Owner and group both come through the replace unchanged.
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 06640u);  // set after the owner, which clears these bits
}

// One symbolic-link layout for the parameter table below, with every path relative to the test's
// folder.
struct LinkedFile {
    const char* name;
    const char* link;  // the text of the link at conf/schedule.json
    const char* real;  // where the file really is, inside the test's folder
};

// The file where the configuration names it is a link to the one that is written.
TEST(WriteFileAtomically, ThroughALinkReplacesTheTargetAndKeepsTheLink) {
    // In the chain case, data/next.json is itself a link made below, so two links are followed. In
    // the last case the target does not exist yet, so the write creates it at 0644.
    const LinkedFile cases[] = {
        {"relative link", "../data/schedule.json", "data/schedule.json"},
        {"link to a file of another name", "../data/main.json", "data/main.json"},
        {"link in the same folder", "main.json", "conf/main.json"},
        {"chain of links", "../data/next.json", "data/schedule.json"},
        {"link to a file not yet there", "../data/new.json", "data/new.json"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::filesystem::create_directory(dir / "conf");
        std::filesystem::create_directory(dir / "data");
        const std::string link = dir.file("conf/schedule.json");
        const std::string real = dir.file(c.real);
        ASSERT_EQ(symlink(c.link, link.c_str()), 0) << c.name;
        // Only the chain case needs this second link; its text is relative to data/, so it
        // resolves to data/schedule.json.
        if (std::string(c.name) == "chain of links") {
            ASSERT_EQ(symlink("schedule.json", dir.file("data/next.json").c_str()), 0);
        }
        const bool existed = std::string(c.name) != "link to a file not yet there";
        if (existed) {
            writeText(real, "[]");
            // 0600 differs from the 0644 a new file gets, so the mode check below tells a kept
            // mode from a fresh one.
            ASSERT_EQ(chmod(real.c_str(), 0600), 0);
        }
        // Both folders are counted before the write. Afterwards the count must match, or be one
        // higher when the target was created.
        const std::size_t entries = entriesIn(dir / "conf") + entriesIn(dir / "data");

        Status st = writeFileAtomically(link, "{}");
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text();
        // The link's text is unchanged, so the rename replaced the target and not the link itself.
        EXPECT_EQ(std::filesystem::read_symlink(link), c.link) << c.name;
        EXPECT_EQ(trevanik::testing::readFile(real), "{}") << c.name;
        EXPECT_EQ(modeOf(real), existed ? 0600u : 0644u) << c.name;
        // The temporary file was beside the target, and went with the rename.
        EXPECT_EQ(entriesIn(dir / "conf") + entriesIn(dir / "data"), entries + (existed ? 0 : 1))
            << c.name;
    }
}

TEST(WriteFileAtomically, ACircleOfLinksIsAnError) {
    TempDir dir;
    const std::string path = dir.file("schedule.json");
    // schedule.json and other.json point at each other, so resolving the path never reaches a
    // file.
    ASSERT_EQ(symlink("other.json", path.c_str()), 0);
    ASSERT_EQ(symlink("schedule.json", dir.file("other.json").c_str()), 0);
    Status st = writeFileAtomically(path, "{}");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("too many links"), std::string::npos) << st.error().text();
    // Both links stay as they were, and the count of two shows that no temporary file was left.
    EXPECT_EQ(std::filesystem::read_symlink(path), "other.json");
    EXPECT_EQ(entriesIn(dir.path()), 2u);
}

TEST(RemoveLeftoverTemporaryFiles, RemovesOnlyRegularFilesNamedAsAWriteNamesThem) {
    TempDir dir;
    std::filesystem::create_directory(dir / "conf");
    std::filesystem::create_directory(dir / "data");
    const std::string link = dir.file("conf/schedule.json");
    ASSERT_EQ(symlink("../data/main.json", link.c_str()), 0);
    writeText(dir.file("data/main.json"), "{}");
    // A leftover is a hidden name made of the target's name, ".tmp-" and exactly six letters or
    // digits. The target here is main.json, reached through the link, and one of the names is all
    // digits.
    const std::vector<std::string> leftovers = {".main.json.tmp-AbC123", ".main.json.tmp-000000"};
    for (const auto& name : leftovers) writeText(dir.file("data/" + name), "{\"sched");
    const std::vector<std::string> others = {
        ".main.json.tmp-AbC12",    // too short
        ".main.json.tmp-AbC1234",  // too long
        ".main.json.tmp-AbC-12",   // not a letter or digit
        ".other.json.tmp-AbC123",  // another file's
        "main.json.tmp-AbC123",    // not hidden
    };
    for (const auto& name : others) writeText(dir.file("data/" + name), "x");
    // A folder and a link whose names match the pattern must both stay, because only regular files
    // are removed.
    std::filesystem::create_directory(dir / "data/.main.json.tmp-Folder");
    ASSERT_EQ(symlink("main.json", dir.file("data/.main.json.tmp-Link12").c_str()), 0);
    // Beside the link, the name of the link's target is not what a write there would use.
    writeText(dir.file("conf/.main.json.tmp-AbC123"), "x");

    // Called with the link's path; the search happens in the folder of the link's target.
    Result<std::vector<std::string>> removed = removeLeftoverTemporaryFiles(link);
    ASSERT_TRUE(removed.ok()) << removed.error().text();
    std::vector<std::string> names;
    // The result holds full paths; only the file names are compared, sorted, since removal order
    // is not fixed.
    for (const auto& path : *removed) names.push_back(std::filesystem::path(path).filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".main.json.tmp-000000", ".main.json.tmp-AbC123"}));
    std::vector<std::string> kept = others;
    kept.insert(kept.end(), {".main.json.tmp-Folder", ".main.json.tmp-Link12", "main.json"});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(namesIn(dir / "data"), kept);
    EXPECT_TRUE(std::filesystem::exists(dir / "conf/.main.json.tmp-AbC123"));

    // Nothing to do where there is no folder.
    Result<std::vector<std::string>> none =
        removeLeftoverTemporaryFiles(dir.file("missing/schedule.json"));
    ASSERT_TRUE(none.ok()) << none.error().text();
    EXPECT_TRUE(none->empty());
}

TEST(WriteFileAtomically, AFailedReplaceLeavesNoTraceAndReportsIt) {
    TempDir dir;
    // A folder in the file's place cannot be replaced by a file.
    const std::string path = dir.file("schedule.json");
    // A folder with a file inside stands where the schedule should be, so the final rename over it
    // fails.
    std::filesystem::create_directory(path);
    writeText(dir.file("schedule.json/inner"), "keep");
    Status st = writeFileAtomically(path, "{}");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("rename"), std::string::npos) << st.error().text();
    EXPECT_EQ(trevanik::testing::readFile(dir.file("schedule.json/inner")), "keep");
    // Only the folder remains, so the temporary file made for the attempt was removed after the
    // rename failed.
    EXPECT_EQ(entriesIn(dir.path()), 1u);

    // With no parent folder there is nowhere to create a temporary file, so the call fails as
    // well.
    EXPECT_FALSE(writeFileAtomically(dir.file("no-such-folder/schedule.json"), "{}").ok());
}

// A commit whose folder another program swaps for a new one (`mv data data.old; mv data.new
// data`) just before its rename: the write is refused, as the path names another folder by then,
// and its temporary file goes from the folder it was made in. Both folders keep their files.
TEST(WriteFileAtomically, AFolderSwappedBeforeTheRenameLeavesNoTemporaryFileAnywhere) {
    TempDir dir;
    std::filesystem::create_directory(dir / "data");
    std::filesystem::create_directory(dir / "data.new");
    const std::string path = dir.file("data/schedule.json");
    writeText(path, "old");
    writeText(dir.file("data.new/schedule.json"), "deployed");
    // The lock is taken before the commit, as the scheduler takes it. Its lock file is made beside
    // the schedule, which is why .schedule.json.lock appears in data.old afterwards.
    ScheduleFileLock::Taken taken = ScheduleFileLock::take(path);
    ASSERT_TRUE(taken.lock);
    ScheduleFileLock& lock = *taken.lock;
    // The hook runs with the temporary file already made in data. The lock adopts its descriptor
    // and path, and then the two renames put a different folder at data before the write's own
    // rename.
    Status st = writeFileAtomically(path, "{}", [&](int fd, const std::string& tmp) {
        lock.adopt(fd, tmp);
        ASSERT_EQ(::rename(dir.file("data").c_str(), dir.file("data.old").c_str()), 0);
        ASSERT_EQ(::rename(dir.file("data.new").c_str(), dir.file("data").c_str()), 0);
    });
    // settle is called before the assertions, so the lock's cleanup runs even when one of them
    // stops the test.
    lock.settle(st.ok());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("rename"), std::string::npos) << st.error().text();
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"data", "data.old"}));
    EXPECT_EQ(namesIn(dir / "data"), std::vector<std::string>{"schedule.json"});
    EXPECT_EQ(namesIn(dir / "data.old"),
              (std::vector<std::string>{".schedule.json.lock", "schedule.json"}));
    // The deployed folder's file and the old file are both untouched.
    EXPECT_EQ(trevanik::testing::readFile(dir.file("data/schedule.json")), "deployed");
    EXPECT_EQ(trevanik::testing::readFile(dir.file("data.old/schedule.json")), "old");
}

}  // namespace
}  // namespace trevanik::scheduler

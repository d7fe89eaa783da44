#include "platform/linux/filewatch/filewatch.h"

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir/temp_dir.h"

namespace platform::filewatch {
namespace {

using trevanik::Context;
using trevanik::testing::TempDir;
using trevanik::testing::writeText;

// The next notice; the file operations of a test happen before it, so it comes at once. A notice
// that never comes fails the test as Cancelled after a time far beyond any machine's delay.
Notice nextNotice(FileWatcher& watcher, Context& ctx) {
    auto bounded = ctx.child();
    std::thread watchdog([bounded] {
        if (!bounded->waitFor(std::chrono::seconds(20))) bounded->cancel();
    });
    Notice n = watcher.next(*bounded);
    bounded->cancel();
    watchdog.join();
    return n;
}

class FileWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = FileWatcher::create();
        ASSERT_TRUE(created.ok()) << created.error().text();
        watcher = std::move(created).value();
        trevanik::Status st = watcher->add(path);
        ASSERT_TRUE(st.ok()) << st.error().text();
    }

    Notice next() { return nextNotice(*watcher, *ctx); }

    TempDir dir;
    std::string path = dir.file("schedule.json");
    trevanik::ContextPtr ctx = Context::background();
    std::unique_ptr<FileWatcher> watcher;
};

void expectEvent(const Notice& n, const std::string& path, unsigned ops) {
    EXPECT_EQ(n.kind, Notice::Kind::Event) << n.error.text();
    EXPECT_EQ(n.path, path);
    EXPECT_EQ(n.ops, ops);
}

TEST_F(FileWatch, AFileThatAppearsLaterIsSeen) {
    writeText(path, "{}");
    expectEvent(next(), path, Create);
    expectEvent(next(), path, Write);
}

TEST_F(FileWatch, AnInPlaceEditIsOneWrite) {
    writeText(path, "{}");
    next();
    next();
    writeText(path, R"({"schedule":[]})");
    expectEvent(next(), path, Write);
}

TEST_F(FileWatch, ARenameSaveIsACreation) {
    writeText(path, "{}");
    next();
    next();
    const std::string tmp = dir.file(".schedule.json.swp");
    writeText(tmp, "[]");
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    // The editor's own file is not reported.
    expectEvent(next(), path, Create);
}

TEST_F(FileWatch, OtherFilesOfTheFolderAreIgnoredButRemovalIsReported) {
    writeText(dir.file("other.json"), "{}");
    writeText(path, "{}");
    expectEvent(next(), path, Create);
    expectEvent(next(), path, Write);
    std::filesystem::remove(path);
    expectEvent(next(), path, Remove);
}

TEST_F(FileWatch, CancellationWakesABlockedWait) {
    auto waiting = std::async(std::launch::async, [&] { return watcher->next(*ctx); });
    ctx->cancel();
    EXPECT_EQ(waiting.get().kind, Notice::Kind::Cancelled);
}

TEST_F(FileWatch, RemovingTheFolderEndsTheWatch) {
    std::filesystem::remove_all(dir.path());
    EXPECT_EQ(next().kind, Notice::Kind::Closed);
    EXPECT_EQ(next().kind, Notice::Kind::Closed);
}

// schedule.json in "conf" is a link to a file in "data"; the target's edits are the file's.
class LinkedFileWatch : public FileWatch {
  protected:
    void SetUp() override {
        path = dir.file("conf/schedule.json");
        std::filesystem::create_directory(dir / "conf");
        std::filesystem::create_directory(dir / "data");
        std::filesystem::create_directory(dir / "other");
        ASSERT_EQ(symlink("../data/main.json", path.c_str()), 0);
        FileWatch::SetUp();
    }

    // Points the link elsewhere the way `ln -sfn` does: a new link renamed over the old one.
    void repoint(const std::string& text) {
        const std::string fresh = dir.file("conf/.schedule.json.new");
        ASSERT_EQ(symlink(text.c_str(), fresh.c_str()), 0);
        ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    }
};

TEST_F(LinkedFileWatch, EditsOfTheTargetAreEditsOfTheFile) {
    writeText(dir.file("data/main.json"), "{}");
    expectEvent(next(), path, Create);
    expectEvent(next(), path, Write);
    // A rename-save of the target, as an editor or a commit makes it.
    const std::string tmp = dir.file("data/.main.json.swp");
    writeText(tmp, "[]");
    ASSERT_EQ(rename(tmp.c_str(), dir.file("data/main.json").c_str()), 0);
    expectEvent(next(), path, Create);
}

TEST_F(LinkedFileWatch, ALinkPointedElsewhereIsFollowed) {
    writeText(dir.file("data/main.json"), "{}");
    next();
    next();
    repoint("../other/main.json");
    expectEvent(next(), path, Create);
    // The old target is no longer the file; the new one is. Had the old edit been told, it would
    // come first.
    writeText(dir.file("data/main.json"), "[1]");
    writeText(dir.file("other/main.json"), "[2]");
    expectEvent(next(), path, Create);
    expectEvent(next(), path, Write);
    // Back to a plain file: its own folder is the only one that counts.
    std::filesystem::remove(path);
    expectEvent(next(), path, Remove);
    writeText(dir.file("other/main.json"), "[3]");
    writeText(path, "{}");
    expectEvent(next(), path, Create);
    expectEvent(next(), path, Write);
}

TEST_F(LinkedFileWatch, ALinkIntoAFolderThatIsGoneWatchesItsOwnFolderStill) {
    std::filesystem::remove_all(dir / "data");
    repoint("../missing/main.json");
    expectEvent(next(), path, Create);
    const Notice failed = next();
    EXPECT_EQ(failed.kind, Notice::Kind::Error);
    EXPECT_NE(failed.error.text().find("missing"), std::string::npos) << failed.error.text();
    repoint("../other/main.json");
    expectEvent(next(), path, Create);
    writeText(dir.file("other/main.json"), "{}");
    expectEvent(next(), path, Create);
    expectEvent(next(), path, Write);
}

TEST(FileWatchSetup, AMissingFolderCannotBeWatched) {
    TempDir dir;
    auto created = FileWatcher::create();
    ASSERT_TRUE(created.ok());
    trevanik::Status st = (*created)->add(dir.file("missing/schedule.json"));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("missing"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace platform::filewatch

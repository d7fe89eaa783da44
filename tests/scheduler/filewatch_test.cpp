#include "platform/linux/filewatch/filewatch.h"

#include <stdio.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "tests/scheduler/temp_dir.h"

namespace platform::filewatch {
namespace {

using trevanik::Context;
using trevanik::scheduler::testing::TempDir;
using trevanik::scheduler::testing::writeText;

class FileWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = FileWatcher::create();
        ASSERT_TRUE(created.ok()) << created.error().text();
        watcher = std::move(created).value();
        trevanik::Status st = watcher->add(path);
        ASSERT_TRUE(st.ok()) << st.error().text();
    }

    // The next notice; the file operations of a test happen before it, so none of these waits.
    Notice next() { return watcher->next(*ctx); }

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

#include "platform/linux/filewatch/filewatch.h"

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/filewatch/follow_links.h"
#include "tests/scheduler/path_changes.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace platform::filewatch {
namespace {

using trevanik::Context;
using trevanik::testing::moveName;
using trevanik::testing::pointLink;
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

TEST_F(FileWatch, AFolderRemovedAndMadeAgainIsWatchedAgain) {
    writeText(path, "{}");
    next();
    next();
    std::filesystem::remove_all(dir.path());
    expectEvent(next(), path, Remove);
    const Notice gone = next();
    EXPECT_EQ(gone.kind, Notice::Kind::Missing);
    EXPECT_NE(gone.error.text().find(dir.path()), std::string::npos) << gone.error.text();
    std::filesystem::create_directory(dir.path());
    // The folder's name, on the way to the file.
    expectEvent(next(), path, Create);
    writeText(path, "[]");
    expectEvent(next(), path, Create);
    expectEvent(next(), path, Write);
}

// A folder swap as deploy tools make it, seen between its two steps: the folder is missing for a
// moment, which the watch follows from the folder above; nothing of it is an error.
TEST_F(FileWatch, AFolderSwapSeenHalfwayIsFollowedWithoutAnError) {
    path = dir.file("data/schedule.json");
    for (const char* folder : {"data", "data.new"}) {
        std::filesystem::create_directory(dir / folder);
        writeText(dir / folder / "schedule.json", "{}");
    }
    ASSERT_TRUE(watcher->add(path).ok());
    trevanik::testing::moveName(dir, "data", "data.old");
    const Notice half = next();
    EXPECT_EQ(half.kind, Notice::Kind::Missing);
    EXPECT_NE(half.error.text().find(dir.file("data")), std::string::npos) << half.error.text();
    trevanik::testing::moveName(dir, "data.new", "data");
    expectEvent(next(), path, Create);
    writeText(path, "[1]");
    expectEvent(next(), path, Write);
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
    // The target's folder going and the link pointed anew are read at once: the way is followed
    // at the first of them, so the two notices may come in either order.
    const Notice first = next();
    const Notice second = next();
    const bool missingFirst = first.kind == Notice::Kind::Missing;
    expectEvent(missingFirst ? second : first, path, Create);
    const Notice& failed = missingFirst ? first : second;
    EXPECT_EQ(failed.kind, Notice::Kind::Missing);
    EXPECT_NE(failed.error.text().find("missing"), std::string::npos) << failed.error.text();
    repoint("../other/main.json");
    expectEvent(next(), path, Create);
    writeText(dir.file("other/main.json"), "{}");
    expectEvent(next(), path, Create);
    expectEvent(next(), path, Write);
}

TEST_F(LinkedFileWatch, AFolderALinkLeadsIntoIsWatchedOnceItAppears) {
    repoint("../missing/main.json");
    expectEvent(next(), path, Create);
    EXPECT_EQ(next().kind, Notice::Kind::Missing);
    std::filesystem::create_directory(dir / "missing");
    expectEvent(next(), path, Create);
    writeText(dir.file("missing/main.json"), "{}");
    expectEvent(next(), path, Create);
    expectEvent(next(), path, Write);
}

// A link further on the way than the file's own name: one in the middle of a chain, one in place
// of a folder. Pointed elsewhere, its new target's edits are the file's and its old one's are not.
struct MovedLink {
    const char* name;
    const char* path;  // the watched path, inside the test's folder
    std::vector<std::pair<const char*, const char*>> links;  // where, and the text
    const char* oldTarget;
    const char* moved;  // the link pointed elsewhere, and its new text
    const char* text;
    const char* newTarget;
};

TEST(LinkOnTheWay, PointedElsewhereItsNewTargetIsFollowed) {
    const MovedLink cases[] = {
        {"chain re-pointed in the middle",
         "schedule.json",
         {{"schedule.json", "c/mid.json"}, {"c/mid.json", "real.json"}},
         "c/real.json",
         "c/mid.json",
         "../d/other.json",
         "d/other.json"},
        {"linked folder re-pointed",
         "data/schedule.json",
         {{"data", "d1"}},
         "d1/schedule.json",
         "data",
         "d2",
         "d2/schedule.json"},
        {"linked folder inside a chain",
         "schedule.json",
         {{"schedule.json", "data/main.json"}, {"data", "/d1"}},
         "d1/main.json",
         "data",
         "d2",
         "d2/main.json"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A text that begins with "/" names a folder of the test's own.
        auto link = [&](const char* text, const std::string& where) {
            const std::string target = text[0] == '/' ? dir.file(text + 1) : text;
            return symlink(target.c_str(), dir.file(where).c_str());
        };
        for (const char* folder : {"c", "d", "d1", "d2"}) {
            std::filesystem::create_directory(dir / folder);
        }
        const char* original = nullptr;
        for (const auto& [where, text] : c.links) {
            ASSERT_EQ(link(text, where), 0) << c.name;
            if (std::string(where) == c.moved) original = text;
        }
        writeText(dir.file(c.oldTarget), "{}");
        auto created = FileWatcher::create();
        ASSERT_TRUE(created.ok());
        FileWatcher& watcher = **created;
        const std::string path = dir.file(c.path);
        ASSERT_TRUE(watcher.add(path).ok()) << c.name;
        trevanik::ContextPtr ctx = Context::background();
        auto next = [&] { return nextNotice(watcher, *ctx); };

        writeText(dir.file(c.oldTarget), "[0]");
        expectEvent(next(), path, Write);
        // As `ln -sfn` does it: a new link renamed over the old one.
        ASSERT_EQ(link(c.text, std::string(c.moved) + ".new"), 0) << c.name;
        ASSERT_EQ(
            rename(dir.file(std::string(c.moved) + ".new").c_str(), dir.file(c.moved).c_str()), 0)
            << c.name;
        expectEvent(next(), path, Create);
        // Had the old target's edit been told, it would come first.
        writeText(dir.file(c.oldTarget), "[1]");
        writeText(dir.file(c.newTarget), "[2]");
        expectEvent(next(), path, Create);
        expectEvent(next(), path, Write);

        // Pointed back in two steps, with no link in between: where a folder is missing then,
        // that is told, and the link's return is seen.
        ASSERT_EQ(unlink(dir.file(c.moved).c_str()), 0) << c.name;
        expectEvent(next(), path, Remove);
        ASSERT_EQ(link(original, c.moved), 0) << c.name;
        Notice n = next();
        if (n.kind == Notice::Kind::Missing) {
            EXPECT_NE(n.error.text().find(dir.file(c.moved)), std::string::npos) << n.error.text();
            n = next();
        }
        expectEvent(n, path, Create);
        // Had the removal of the target left be told, it would come first.
        std::filesystem::remove(dir.file(c.newTarget));
        writeText(dir.file(c.oldTarget), "[3]");
        expectEvent(next(), path, Write);
    }
}

TEST(ResolveLinks, FollowsEveryLinkOnTheWayAndNamesThem) {
    const struct {
        const char* name;
        const char* path;
        std::vector<std::pair<const char*, const char*>> links;  // where, and the text
        const char* real;
        std::vector<std::string> met;
    } cases[] = {
        {"no link", "c/schedule.json", {}, "c/schedule.json", {}},
        {"link at the name",
         "c/schedule.json",
         {{"c/schedule.json", "../d/main.json"}},
         "d/main.json",
         {"c/schedule.json"}},
        {"chain",
         "schedule.json",
         {{"schedule.json", "c/mid.json"}, {"c/mid.json", "real.json"}},
         "c/real.json",
         {"schedule.json", "c/mid.json"}},
        {"linked folder", "data/schedule.json", {{"data", "d"}}, "d/schedule.json", {"data"}},
        {"back out of a linked folder",
         "data/../c/x.json",
         {{"data", "d/sub"}},
         "d/c/x.json",
         {"data"}},
        {"into a missing folder",
         "c/schedule.json",
         {{"c/schedule.json", "../gone/main.json"}},
         "gone/main.json",
         {"c/schedule.json"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const char* folder : {"c", "d", "d/sub", "d/c"}) {
            std::filesystem::create_directory(dir / folder);
        }
        for (const auto& [where, text] : c.links) {
            ASSERT_EQ(symlink(text, dir.file(where).c_str()), 0) << c.name;
        }
        trevanik::Result<LinkChain> chain = resolveLinks(dir.file(c.path));
        ASSERT_TRUE(chain.ok()) << c.name << ": " << chain.error().text();
        EXPECT_EQ(chain->real, dir.file(c.real)) << c.name;
        std::vector<std::string> met;
        for (const auto& name : c.met) met.push_back(dir.file(name));
        EXPECT_EQ(chain->links, met) << c.name;
    }
}

TEST(FileWatchSetup, OnlyAPathThatNamesNoFileCannotBeWatched) {
    TempDir dir;
    auto created = FileWatcher::create();
    ASSERT_TRUE(created.ok());
    EXPECT_FALSE((*created)->add(dir.file("missing/")).ok());
    // A folder that is not there yet is watched for from the folder above it.
    EXPECT_TRUE((*created)->add(dir.file("missing/schedule.json")).ok());
}

// Whatever happens on the way, once the path names another file that is told as its creation,
// and the new file's edits are the file's. Each change is made whole before the watcher reads a
// notice, so that it meets all of the change's notices at once.
struct ChangedWay {
    const char* name;
    const char* path;  // the watched path, inside the test's folder
    std::vector<std::pair<const char*, const char*>> links;  // where, and the text
    std::vector<const char*> files;                          // there at the start
    std::function<void(const TempDir&)> change;
    // Seen at once by a watch; otherwise at the watcher's next look.
    bool atOnce = true;
};

TEST(ChangedWay, TheFileThePathNamesNowIsToldAsCreatedAndItsEditsAreSeen) {
    const ChangedWay cases[] = {
        {"folders swapped",
         "data/schedule.json",
         {},
         {"data/schedule.json", "data.new/schedule.json"},
         [](const TempDir& d) {
             moveName(d, "data", "data.old");
             moveName(d, "data.new", "data");
         }},
        {"linked folder replaced by a real one",
         "data/schedule.json",
         {{"data", "d1"}},
         {"d1/schedule.json", "data.new/schedule.json"},
         [](const TempDir& d) {
             ASSERT_EQ(unlink(d.file("data").c_str()), 0);
             moveName(d, "data.new", "data");
         }},
        {"folder removed and made again",
         "data/schedule.json",
         {},
         {"data/schedule.json"},
         [](const TempDir& d) {
             std::filesystem::remove_all(d / "data");
             std::filesystem::create_directory(d / "data");
             writeText(d / "data/schedule.json", "{}");
         }},
        {"folder made after the start",
         "data/schedule.json",
         {},
         {},
         [](const TempDir& d) {
             std::filesystem::create_directory(d / "data");
             writeText(d / "data/schedule.json", "{}");
         }},
        {"folder higher up swapped",
         "top/data/schedule.json",
         {},
         {"top/data/schedule.json", "top.new/data/schedule.json"},
         [](const TempDir& d) {
             moveName(d, "top", "top.old");
             moveName(d, "top.new", "top");
         },
         false},
        {"circle of links broken",
         "schedule.json",
         {{"schedule.json", "l1"}, {"l1", "l2"}, {"l2", "l1"}},
         {"real.json"},
         [](const TempDir& d) { pointLink(d, "l2", "real.json"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* file : c.files) {
            std::filesystem::create_directories((dir / file).parent_path());
            writeText(dir / file, "{}");
        }
        for (const auto& [where, text] : c.links) {
            ASSERT_EQ(symlink(text, dir.file(where).c_str()), 0);
        }
        // What no watch sees waits for the next look, here a short one; for what a watch sees
        // it never comes.
        auto created =
            FileWatcher::create(c.atOnce ? std::chrono::hours(1) : std::chrono::milliseconds(100));
        ASSERT_TRUE(created.ok());
        FileWatcher& watcher = **created;
        const std::string path = dir.file(c.path);
        ASSERT_TRUE(watcher.add(path).ok());
        trevanik::ContextPtr ctx = Context::background();
        auto next = [&] { return nextNotice(watcher, *ctx); };

        c.change(dir);
        // The old file's removal and where the way could not be followed may be told first.
        Notice n = next();
        while (n.kind == Notice::Kind::Error || n.kind == Notice::Kind::Missing ||
               (n.kind == Notice::Kind::Event && (n.ops & Create) == 0)) {
            n = next();
        }
        expectEvent(n, path, Create);
        writeText(path, "[1]");
        expectEvent(next(), path, Write);
    }
}

}  // namespace
}  // namespace platform::filewatch

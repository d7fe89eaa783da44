// trevanik started again where one already runs (an easy slip: scripts/run.sh once more) is
// refused before it touches OBS, a file or a folder, and the first goes on as it was; one killed
// outright leaves nothing that blocks the next start. And a run leaves the user's home and the
// temporary folder as it found them, yet finds the user's own sound server there.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gotime.h"
#include "tests/main/trevanik_process.h"
#include "tests/scheduler/path_changes.h"
#include "tests/support/child_process/child_process.h"
#include "tests/support/child_process/free_port.h"
#include "tests/support/fake_obs/fake_obs.h"
#include "tests/support/pulse_daemon/pulse_daemon.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_obs::FakeObsServer;

constexpr auto kLimit = 20s;

// A colour card on air from an hour ago to an hour from now.
std::string cardOnAir() {
    const GoTime now = GoTime::now();
    return R"({"version":"1.0","schedule":[{"id":"card","title":"Card","enabled":true,)"
           R"("source":{"name":"card","inputKind":"color_source_v3"},)"
           R"("timing":{"start":")" +
           formatRFC3339Nano(now.add(-1h)) + R"(","end":")" + formatRFC3339Nano(now.add(1h)) +
           R"("}}]})";
}

std::string obsAt(int port) {
    return R"("obs": {"host": "127.0.0.1", "port": )" + std::to_string(port) + "}";
}

std::vector<std::int64_t> itemIds(const FakeObsServer& obs, const std::string& scene) {
    std::vector<std::int64_t> ids;
    for (const auto& item : obs.sceneItems(scene)) ids.push_back(item.id);
    return ids;
}

bool onAir(const FakeObsServer& obs) {
    for (const auto& item : obs.sceneItems("A")) {
        if (item.sourceName == "_sched_card" && item.enabled) return true;
    }
    return false;
}

struct Finished {
    int code = -1;
    std::string output;
};

// trevanik in `folder` to its end, with the environment changed as TrevanikProcess changes it.
Finished runIn(const fs::path& folder, std::vector<std::string> args = {},
               const std::vector<std::string>& environment = {}) {
    ChildOptions options;
    options.argv = {TREVANIK_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = folder;
    for (const auto& entry : environment) {
        (entry.find('=') == std::string::npos ? options.unsetEnv : options.setEnv).push_back(entry);
    }
    options.out = ChildOutput::capture();
    options.err = ChildOutput::likeStandardOutput();
    auto child = ChildProcess::start(options);
    if (!child) return {-1, child.error().text()};
    const int code = shellCode((*child)->waitExit(kLimit));
    return {code, (*child)->out()};
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SecondStart, IsRefusedAndTheFirstKeepsItsProgramItsPreviewsAndItsConsole) {
    FakeObsServer obs;
    TrevanikProcess first("", cardOnAir(), {},
                          obsAt(obs.port()) + R"(, "paths": {"logFile": "trevanik.log"})");
    ASSERT_TRUE(first.serves("127.0.0.1")) << first.output();
    ASSERT_TRUE(first.waitFor("Program switch completed successfully")) << first.output();
    ASSERT_TRUE(onAir(obs));
    const std::vector<std::int64_t> onAirItems = itemIds(obs, "A");
    const fs::path preview = first.folder() / "hls" / "preview-1" / "playlist.m3u8";
    fs::create_directories(preview.parent_path());
    std::ofstream(preview) << "#EXTM3U\n";
    obs.clearRequests();

    // The same schedule file from a folder of its own, named through a link there.
    TempDir other;
    ASSERT_EQ(symlink((first.folder() / "schedule.json").c_str(), other.file("sched.json").c_str()),
              0);
    std::ofstream(other / "config.json")
        << R"({"obs": {"scheduleScene": "A", "scheduleSceneAux": "B", "host": "127.0.0.1", )"
        << R"("port": )" << obs.port() << R"(}, "webServer": {"port": ")" << freePort()
        << R"("}, "paths": {"schedule": "sched.json", "logFile": "other.log"}})";

    const std::string pid = " pid=" + std::to_string(first.pid());
    const struct {
        const char* name;
        fs::path folder;
        std::string line;
    } seconds[] = {
        {"in the same folder", first.folder(),
         "ERROR [main]: Another trevanik is already running in this working folder path=" +
             fs::canonical(first.folder()).string() + pid},
        {"on the same schedule file", other.path(),
         "ERROR [main]: Another trevanik is already running on this schedule file path=" +
             fs::canonical(first.folder() / "schedule.json").string() + pid},
    };
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.name);
        const Finished run = runIn(second.folder);
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_NE(run.output.find(second.line), std::string::npos) << run.output;
        // Nothing of it started: no connection to OBS, no log file, no preview folder.
        EXPECT_EQ(obs.connectionsAccepted(), 1);
        EXPECT_EQ(run.output.find("EventBus"), std::string::npos) << run.output;
    }
    // Its own folder has its lock, and nothing else of it.
    EXPECT_EQ(namesIn(other.path()),
              (std::vector<std::string>{".trevanik.lock", "config.json", "sched.json"}));

    // The first keeps its program on air, its preview's files, its log and its console.
    EXPECT_TRUE(obs.requestTypes().empty()) << ::testing::PrintToString(obs.requestTypes());
    EXPECT_EQ(itemIds(obs, "A"), onAirItems);
    EXPECT_TRUE(fs::exists(preview));
    EXPECT_EQ(first.count("Another trevanik"), 0u);
    EXPECT_EQ(readFile(first.folder() / "trevanik.log").find("File logging initialized.", 1),
              std::string::npos);
    EXPECT_EQ(first.get("127.0.0.1"), "HTTP/1.1 200 OK");
    EXPECT_NE(first.webSocket("127.0.0.1"), nullptr);

    // Killed outright, it holds nothing: the next start runs and puts the program on air.
    first.kill();
    first.restart();
    ASSERT_TRUE(first.serves("127.0.0.1")) << first.output();
    ASSERT_TRUE(obs.waitUntil([&] { return obs.connectionsAccepted() == 2 && onAir(obs); }, 20s))
        << first.output();
    EXPECT_EQ(first.stop(), 0);
}

// A folder of its own for another trevanik whose schedule is `schedule`, with a web port of its
// own.
void configureOther(const TempDir& other, const std::string& schedule) {
    std::ofstream(other / "config.json")
        << R"({"obs": {"scheduleScene": "A", "scheduleSceneAux": "B"}, "webServer": {"port": ")"
        << freePort() << R"("}, "paths": {"schedule": ")" << schedule << R"("}})";
}

// The file a trevanik serves now, whatever path leads to it: a folder swapped under it as deploy
// tools do it (which it follows), named by its absolute path; and, once a commit has put a new
// file in its place, a hard link to that file from another folder.
TEST(SecondStart, IsRefusedOnTheFileTheFirstServesNowWhateverPathLeadsThere) {
    TempDir shared;
    for (const char* folder : {"data", "data.new"}) fs::create_directory(shared / folder);
    writeText(shared / "data/schedule.json", cardOnAir());
    writeText(shared / "data.new/schedule.json", scheduleDocument(2));
    const fs::path schedule = shared / "data/schedule.json";
    TrevanikProcess first("", "", {}, R"("paths": {"schedule": ")" + schedule.string() + R"("})");
    ASSERT_TRUE(first.serves("127.0.0.1")) << first.output();
    ASSERT_TRUE(first.watchesSchedule()) << first.output();
    moveName(shared, "data", "data.old");
    moveName(shared, "data.new", "data");
    ASSERT_TRUE(first.waitFor("program_count=2")) << first.output();

    const std::string pid = " pid=" + std::to_string(first.pid());
    auto expectRefused = [&](const fs::path& folder, const fs::path& named) {
        const Finished run = runIn(folder);
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_NE(run.output.find("ERROR [main]: Another trevanik is already running on this "
                                  "schedule file path=" +
                                  fs::canonical(named).string() + pid),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("EventBus"), std::string::npos) << run.output;
    };
    TempDir byPath;
    configureOther(byPath, schedule.string());
    {
        SCOPED_TRACE("the swapped-in file by its absolute path");
        expectRefused(byPath.path(), schedule);
    }

    // A commit renames a new file into place: the lock is on it from the start.
    const auto console = first.webSocket("127.0.0.1");
    ASSERT_NE(console, nullptr);
    ASSERT_TRUE(console->send(webserver::testing::clientTextFrame(
        R"({"action":"commitSchedule","payload":)" + cardOnAir() + "}")));
    ASSERT_TRUE(first.waitFor("Successfully wrote new schedule to file")) << first.output();
    TempDir byLink;
    ASSERT_EQ(link(schedule.c_str(), (byLink / "schedule.json").c_str()), 0);
    configureOther(byLink, "schedule.json");
    {
        SCOPED_TRACE("a hard link to the committed file");
        expectRefused(byLink.path(), byLink / "schedule.json");
    }
    EXPECT_EQ(first.count("Another trevanik"), 0u);
    EXPECT_EQ(first.stop(), 0);
}

// A working folder where no lock file can be made (read-only, or its name taken by a folder, as
// here: a test run as root may write anywhere): the folder itself is locked.
TEST(SecondStart, IsRefusedInAWorkingFolderWhereNoLockFileCanBeMade) {
    TrevanikProcess first("", cardOnAir());
    first.kill();
    fs::remove(first.folder() / ".trevanik.lock");
    fs::create_directory(first.folder() / ".trevanik.lock");
    first.restart();
    ASSERT_TRUE(first.serves("127.0.0.1")) << first.output();
    EXPECT_EQ(first.count("Cannot lock against a second trevanik"), 0u) << first.output();
    const Finished run = runIn(first.folder());
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("ERROR [main]: Another trevanik is already running in this working "
                              "folder path=" +
                              fs::canonical(first.folder()).string() +
                              " pid=" + std::to_string(first.pid())),
              std::string::npos)
        << run.output;
    EXPECT_EQ(first.stop(), 0);
}

// Run as root or as a service, with no runtime folder named by the environment.
TEST(RuntimeFiles, ARunLeavesTheHomeAndTheTemporaryFolderAsItFoundThem) {
    TempDir home;
    TempDir temporary;
    const std::vector<std::string> environment = {
        "HOME=" + home.path().string(), "TMPDIR=" + temporary.path().string(), "XDG_RUNTIME_DIR"};
    const std::vector<std::string> none;

    const Finished listing = runIn(home.path(), {"-list-devices"}, environment);
    EXPECT_EQ(listing.code, 0) << listing.output;
    EXPECT_EQ(namesIn(home.path()), none);
    EXPECT_EQ(namesIn(temporary.path()), none);

    TrevanikProcess t("", "", environment);
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    EXPECT_EQ(t.output().find("XDG_RUNTIME_DIR"), std::string::npos) << t.output();
    // While it runs its runtime folder is there; killed outright, it leaves it to the next start.
    EXPECT_EQ(namesIn(temporary.path()).size(), 1u);
    const std::vector<std::string> killedRuns = namesIn(temporary.path());
    t.kill();
    t.restart();
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    const std::vector<std::string> running = namesIn(temporary.path());
    EXPECT_EQ(running.size(), 1u);
    EXPECT_NE(running, killedRuns);
    EXPECT_EQ(t.stop(), 0);
    EXPECT_EQ(namesIn(home.path()), none);
    EXPECT_EQ(namesIn(temporary.path()), none);
    EXPECT_EQ(t.output().find("QStandardPaths"), std::string::npos) << t.output();
}

// A user's own sound server started without a runtime folder (a service user without a login
// session) is found as the user's other clients find it, wherever the user's PulseAudio folder
// is, though trevanik points XDG_RUNTIME_DIR at a runtime folder of its own.
TEST(RuntimeFiles, TheUsersOwnSoundServerIsFoundWithoutARuntimeFolder) {
    struct Case {
        const char* folder;  // the user's PulseAudio folder
        bool oldFolder;      // ~/.pulse is there
        bool configHome;     // XDG_CONFIG_HOME is set
    };
    for (const Case& c :
         {Case{"~/.config/pulse", false, false}, Case{"$XDG_CONFIG_HOME/pulse", false, true},
          Case{"~/.pulse", true, false}}) {
        SCOPED_TRACE(c.folder);
        TempDir home;
        TempDir temporary;
        TempDir config;
        if (c.oldFolder) fs::create_directory(home.path() / ".pulse");
        std::vector<std::string> user = {"HOME=" + home.path().string(),
                                         "TMPDIR=" + temporary.path().string()};
        if (c.configHome) user.push_back("XDG_CONFIG_HOME=" + config.path().string());
        PulseDaemon daemon(user);
        if (!daemon.running())
            GTEST_SKIP() << "PulseAudio daemon cannot start: " << daemon.failure();

        std::vector<std::string> environment = user;
        for (const char* unset : {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
                                  "PULSE_CLIENTCONFIG", "DISPLAY"}) {
            environment.push_back(unset);
        }
        if (!c.configHome) environment.push_back("XDG_CONFIG_HOME");
        const Finished listing = runIn(home.path(), {"-list-devices"}, environment);
        EXPECT_EQ(listing.code, 0) << listing.output;
        EXPECT_NE(listing.output.find(std::string("Friendly Name : ") + PulseDaemon::kMonitor),
                  std::string::npos)
            << listing.output;
        for (const auto& name : namesIn(temporary.path())) {
            EXPECT_FALSE(name.starts_with("trevanik-runtime-")) << name;
        }
    }
}

}  // namespace
}  // namespace trevanik::testing

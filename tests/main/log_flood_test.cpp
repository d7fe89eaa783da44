// What clients can make the real program log: three floods at once for 20 s (previews of an
// address of 200 KB, connections that open and close, commits that are refused) leave the console
// and the log file under 1 MB each, and the log file keeps its history. What one address sets off
// spends its own share: it hides nothing of another's, nor the operator's edits of the schedule.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/pace.h"
#include "tests/main/trevanik_process.h"
#include "tests/support/fake_obs/fake_obs.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webserver::testing::clientCloseFrame;
using webserver::testing::clientTextFrame;

constexpr auto kFlood = 20s;
constexpr std::uintmax_t kMostGrowth = 1'000'000;
// Switches are flooded for a quarter of a minute: a quarter of what a minute may add.
constexpr auto kSwitchFlood = 15s;
constexpr std::uintmax_t kMostSwitchFloodGrowth = kMostGrowth / 4;

std::string message(const std::string& action, const std::string& payload) {
    return clientTextFrame(R"({"action":")" + action + R"(","payload":)" + payload + "}");
}

// Sends the message on a connection from the address again each time it is answered (the answer
// holds `answer`), until the flood is over or the connection fails; counts the answers.
void sendWhileAnswered(const TrevanikProcess& t, const std::string& from,
                       const std::string& message, const std::string& answer,
                       const std::atomic<bool>& over, std::atomic<int>& answers) {
    auto c = t.webSocket(from);
    while (c && !over && c->send(message) &&
           c->readUntil(answer, 10s).find(answer) != std::string::npos) {
        ++answers;
    }
}

// Opens a connection from the address and closes it normally; false when it could not.
bool openAndClose(const TrevanikProcess& t, const std::string& from) {
    auto c = t.webSocket(from);
    if (!c || !c->send(clientCloseFrame(1000))) return false;
    c->readUntilClosed(5s);
    return true;
}

// Lets the floods run for their length, then ends them.
void endFloods(std::chrono::seconds length, std::atomic<bool>& over,
               std::vector<std::thread>& floods) {
    std::this_thread::sleep_for(length);  // the flood's length, not a wait for an event
    over = true;
    for (auto& f : floods) f.join();
}

// A schedule whose one program is on air for this whole century, with a title of 256 bytes that
// ends in `name`.
std::string onAirSchedule(char name) {
    const std::string title = std::string(255, 't') + name;
    return R"({"version":"1.0","schedule":[{"id":")" + std::string(1, name) + R"(","title":")" +
           title + R"(","enabled":true,"source":{"name":")" + std::string(1, name) +
           R"(","inputKind":"ffmpeg_source","uri":"/srv/media/film.mp4"},)"
           R"("timing":{"start":"2000-01-01T00:00:00Z","end":"2100-01-01T00:00:00Z"}}]})";
}

// How many lines of the text hold every one of the pieces.
std::size_t linesWith(const std::string& text, const std::vector<std::string>& pieces) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const auto& piece : pieces) all = all && line.find(piece) != std::string::npos;
        n += all;
    }
    return n;
}

TEST(HostileClients, FloodsOfClientLinesLeaveTheConsoleAndTheLogFileSmallAndTheHistoryInPlace) {
    TrevanikProcess t("", scheduleDocument(2), {}, R"("paths": {"logFile": "trevanik.log"})");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory"));
    const fs::path logFile = t.folder() / "trevanik.log";
    const fs::path console = t.folder() / "output.txt";
    const auto logAtStart = fs::file_size(logFile);
    const auto consoleAtStart = fs::file_size(console);

    std::atomic<bool> over{false};
    std::atomic<int> previews{0}, closes{0}, commits{0};
    std::vector<std::thread> floods;
    // Four browsers that ask for previews of an address too long to start.
    const std::string preview =
        message("startPreview", R"({"inputKind":"ffmpeg_source","uri":"/srv/)" +
                                    std::string(200 * 1024, 'a') + R"("})");
    for (int i = 0; i < 4; ++i) {
        floods.emplace_back(
            [&] { sendWhileAnswered(t, "127.0.0.3", preview, "previewError", over, previews); });
    }
    // A loop that opens a connection and closes it, normally and with a code of its own.
    floods.emplace_back([&] {
        for (int code = 1000; !over; code = code == 1000 ? 4000 : 1000) {
            auto c = t.webSocket("127.0.0.4");
            if (!c || !c->send(clientCloseFrame(code))) return;
            c->readUntilClosed(5s);
            ++closes;
        }
    });
    // Commits that are refused: no list under "schedule".
    floods.emplace_back([&] {
        const std::string refused =
            message("commitSchedule", R"({"version":"1.0","schedule":"none"})");
        sendWhileAnswered(t, "127.0.0.5", refused, "commitError", over, commits);
    });
    endFloods(kFlood, over, floods);

    const auto consoleGrowth = fs::file_size(console) - consoleAtStart;
    const auto logGrowth = fs::file_size(logFile) - logAtStart;
    std::cout << "previews " << previews << ", closes " << closes << ", commits " << commits
              << "; console grew by " << consoleGrowth << " bytes, the log file by " << logGrowth
              << '\n';
    // Each flood went on all the time.
    EXPECT_GT(previews, 40);
    EXPECT_GT(closes, 40);
    EXPECT_GT(commits, 40);
    EXPECT_LT(consoleGrowth, kMostGrowth);
    EXPECT_LT(logGrowth, kMostGrowth);
    for (const auto& entry : fs::directory_iterator(t.folder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("trevanik-"))
            << "rotated: " << entry.path();
    }
    // A refused commit is not said to be written.
    EXPECT_EQ(t.count("Committing new schedule to file"), 0u);

    ASSERT_EQ(t.stop(), 0);
    // What was held back is said, by the end at the latest, and the operator's lines all came.
    EXPECT_GE(t.count("linesHeldBack="), 1u);
    EXPECT_EQ(t.count("Application shutdown complete."), 1u);
}

// An address that opens and closes connections as fast as it can spends its own share of the
// log: another's connection, commit and preview are all told, the operator's commit too, and
// what the first had held back is said by address.
TEST(HostileClients, AnAddressSpendsItsOwnShareAndHidesNothingOfAnother) {
    TrevanikProcess t("", scheduleDocument(2), {}, R"("paths": {"logFile": "trevanik.log"})");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.watchesSchedule());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(openAndClose(t, "127.0.0.8"));
    auto intruder = t.webSocket("127.66.6.6");
    ASSERT_NE(intruder, nullptr);
    ASSERT_TRUE(intruder->send(message("commitSchedule", scheduleDocument(1))));
    ASSERT_NE(intruder->readUntil("commitSuccess", 10s).find("commitSuccess"), std::string::npos);
    // Its reload before the console's commit: a watcher that comes late reads the later file.
    ASSERT_TRUE(t.waitFor("program_count=1")) << t.output();
    ASSERT_TRUE(intruder->send(message(
        "startPreview", R"({"inputKind":"ffmpeg_source","uri":"/srv/intruder/secret.mp4"})")));
    ASSERT_TRUE(t.waitFor("uri=/srv/intruder/secret.mp4")) << t.output();
    auto console = t.webSocket("127.0.0.1");
    ASSERT_NE(console, nullptr);
    ASSERT_TRUE(console->send(message("commitSchedule", scheduleDocument(3))));
    ASSERT_NE(console->readUntil("commitSuccess", 10s).find("commitSuccess"), std::string::npos);
    ASSERT_TRUE(t.waitFor("program_count=3"));
    ASSERT_EQ(t.stop(), 0);

    for (const auto& text : {t.output(), readFile(t.folder() / "trevanik.log")}) {
        EXPECT_EQ(linesWith(text, {"WebSocket connected", "ip=127.66.6.6"}), 1u) << text;
        EXPECT_EQ(linesWith(text, {"WebSocket connected", "ip=127.0.0.1"}), 1u);
        EXPECT_EQ(linesWith(text, {"Committing new schedule to file"}), 2u);
        EXPECT_EQ(linesWith(text, {"Successfully wrote new schedule to file"}), 2u);
        EXPECT_EQ(linesWith(text, {"Successfully reloaded schedule into memory", "=1"}), 1u);
        EXPECT_EQ(linesWith(text, {"Starting preview", "remoteAddr=127.66.6.6",
                                   "uri=/srv/intruder/secret.mp4"}),
                  1u);
        EXPECT_EQ(linesWith(text, {"lines were held back", "heldBack=127.0.0.8: ", " connections",
                                   " held back linesHeldBack="}),
                  1u);
    }
}

// Four addresses that open and close connections at once spend the total of the log between
// them, but not the console's part of it: its connections, its commits with what they wrote and
// their reloads are all told, and only the four have lines held back.
TEST(HostileClients, AFewAddressesThatSpendTheTotalHideNothingOfTheConsole) {
    TrevanikProcess t("", scheduleDocument(2), {}, R"("paths": {"logFile": "trevanik.log"})");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.watchesSchedule());
    std::atomic<int> failed{0};
    std::vector<std::thread> floods;
    for (int address = 0; address < 4; ++address) {
        floods.emplace_back([&, address] {
            for (int i = 0; i < 60; ++i) {
                failed += !openAndClose(t, "127.0.0.2" + std::to_string(address));
            }
        });
    }
    for (auto& f : floods) f.join();
    ASSERT_EQ(failed, 0);

    // Two connections of the console, three commits: two on the first, one on the second.
    const std::vector<std::vector<int>> commits{{3, 4}, {5}};
    for (const auto& programs : commits) {
        auto console = t.webSocket("127.0.0.1");
        ASSERT_NE(console, nullptr);
        for (const int n : programs) {
            ASSERT_TRUE(console->send(message("commitSchedule", scheduleDocument(n))));
            ASSERT_NE(console->readUntil("commitSuccess", 10s).find("commitSuccess"),
                      std::string::npos);
            ASSERT_TRUE(t.waitFor("program_count=" + std::to_string(n))) << t.output();
        }
        ASSERT_TRUE(console->send(clientCloseFrame(1000)));
        console->readUntilClosed(5s);
    }
    ASSERT_TRUE(pollUntil(
        [&] {
            return linesWith(t.output(), {"WebSocket disconnected", "ip=127.0.0.1"}) == 2;
        },
        kPollLimit, "the console's second disconnection"));
    ASSERT_EQ(t.stop(), 0);

    for (const auto& text : {t.output(), readFile(t.folder() / "trevanik.log")}) {
        EXPECT_EQ(linesWith(text, {"WebSocket connected", "ip=127.0.0.1"}), 2u) << text;
        EXPECT_EQ(linesWith(text, {"WebSocket disconnected", "ip=127.0.0.1"}), 2u);
        EXPECT_EQ(linesWith(text, {"Committing new schedule to file"}), 3u);
        EXPECT_EQ(linesWith(text, {"Successfully wrote new schedule to file"}), 3u);
        for (const int n : {3, 4, 5}) {
            EXPECT_EQ(linesWith(text, {"Successfully reloaded schedule into memory",
                                       "program_count=" + std::to_string(n)}),
                      1u)
                << n;
        }
        EXPECT_EQ(linesWith(text, {"lines were held back", "heldBack=127.0.0.1:"}), 0u);
        EXPECT_GE(linesWith(text, {"lines were held back", "heldBack=127.0.0.2"}), 1u);
    }
}

// After a crowd of addresses that connect once each, a commit from an address that comes later
// and one from the console are told whole: each that it began and that it was written.
TEST(HostileClients, ACommitThatIsToldAfterACrowdIsToldWithWhatItWrote) {
    TrevanikProcess t("", scheduleDocument(2), {}, R"("paths": {"logFile": "trevanik.log"})");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory"));
    for (int i = 1; i <= 150; ++i) ASSERT_TRUE(openAndClose(t, "127.0.2." + std::to_string(i)));
    const struct {
        const char* from;
        int programs;
    } commits[] = {{"127.66.6.6", 3}, {"127.0.0.1", 4}};
    for (const auto& commit : commits) {
        auto c = t.webSocket(commit.from);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(c->send(message("commitSchedule", scheduleDocument(commit.programs))));
        ASSERT_NE(c->readUntil("commitSuccess", 10s).find("commitSuccess"), std::string::npos);
    }
    ASSERT_EQ(t.stop(), 0);

    for (const auto& text : {t.output(), readFile(t.folder() / "trevanik.log")}) {
        EXPECT_EQ(linesWith(text, {"Committing new schedule to file"}), 2u) << text;
        EXPECT_EQ(linesWith(text, {"Successfully wrote new schedule to file"}), 2u);
        EXPECT_GE(linesWith(text, {"lines were held back", "heldBack=(other addresses): "}), 1u);
    }
}

// What a proxy header says names a client in the log, but never decides whose share a line
// spends: one peer whose every connection names another client in its header asks for previews,
// and its preview lines count against its own share with the rest of its lines.
TEST(HostileClients, PreviewLinesCountAgainstTheConnectionsPeerWhateverItsHeadersSay) {
    TrevanikProcess t("", scheduleDocument(2), {}, R"("paths": {"logFile": "trevanik.log"})");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    // Refused before anything starts: an address too long for a preview.
    const std::string preview =
        message("startPreview",
                R"({"inputKind":"ffmpeg_source","uri":"/srv/)" + std::string(2048, 'a') + R"("})");
    constexpr int kConnections = 80;
    for (int i = 0; i < kConnections; ++i) {
        webserver::testing::RawConn c(t.port(), "127.0.0.5");
        ASSERT_TRUE(c.send(webserver::testing::upgradeRequest(
            t.host(), "X-Forwarded-For: 10.0." + std::to_string(i) + ".1\r\n")));
        ASSERT_NE(c.readUntil("\r\n\r\n", 10s).find(" 101 "), std::string::npos);
        ASSERT_TRUE(c.send(preview));
        ASSERT_NE(c.readUntil("previewError", 10s).find("previewError"), std::string::npos);
        ASSERT_TRUE(c.send(clientCloseFrame(1000)));
        c.readUntilClosed(5s);
    }
    ASSERT_EQ(t.stop(), 0);

    const std::string text = readFile(t.folder() / "trevanik.log");
    EXPECT_GE(linesWith(text, {"Starting preview", "remoteAddr=10.0.0.1"}), 1u) << text;
    EXPECT_LT(linesWith(text, {"Starting preview"}), static_cast<std::size_t>(kConnections));
    EXPECT_EQ(linesWith(text, {"lines were held back", "heldBack=127.0.0.5: ", " previews"}), 1u);
    EXPECT_EQ(linesWith(text, {"lines were held back", "heldBack=10.0."}), 0u);
}

// Browsers that commit schedules whose programs alternate, each as fast as it is answered, switch
// OBS again and again: all of it goes on air, but the log grows only by the switches that come at
// a person's pace, and the rest is told as a count. Each connection and address may commit only
// so fast, so sixteen addresses commit, two connections each.
TEST(HostileClients, CommitsThatSwitchProgramsAsFastAsAnsweredDoNotFillTheLog) {
    fake_obs::FakeObsServer obs;
    TrevanikProcess t("", onAirSchedule('x'), {},
                      R"("obs": {"host": "127.0.0.1", "port": )" + std::to_string(obs.port()) +
                          R"(, "scheduleScene": "A", "scheduleSceneAux": "B"},)"
                          R"( "paths": {"logFile": "trevanik.log"})");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.waitFor("Successfully switched program.")) << t.output();
    const fs::path logFile = t.folder() / "trevanik.log";

    // An operator's commit that changes the program: its switch is logged whole.
    {
        auto console = t.webSocket("127.0.0.1");
        ASSERT_NE(console, nullptr);
        ASSERT_TRUE(console->send(message("commitSchedule", onAirSchedule('y'))));
        ASSERT_NE(console->readUntil("commitSuccess", 10s).find("commitSuccess"),
                  std::string::npos);
        ASSERT_TRUE(t.waitFor("Successfully switched program.", 2)) << t.output();
        const std::string y = std::string(255, 't') + 'y';
        const std::string log = readFile(logFile);
        for (const auto& line : std::vector<std::vector<std::string>>{
                 {"State divergence detected", "target=" + y},
                 {"Starting program switch", "target=" + y},
                 {"Cleaning up previous program", "program=" + std::string(255, 't') + 'x'},
                 {"Program switch completed successfully", "target=" + y},
                 {"Successfully switched program.", "newActiveProgram=" + y}}) {
            EXPECT_EQ(linesWith(log, line), 1u) << line[0] << '\n' << log;
        }
    }
    const auto logAtStart = fs::file_size(logFile);
    const auto inputsAtStart = obs.requestTypes().size();

    std::atomic<bool> over{false};
    std::atomic<int> commits{0};
    std::vector<std::thread> floods;
    for (int address = 0; address < 16; ++address) {
        for (const char name : {'x', 'y'}) {
            floods.emplace_back([&, address, name] {
                sendWhileAnswered(t, "127.0.1." + std::to_string(address + 1),
                                  message("commitSchedule", onAirSchedule(name)), "commit", over,
                                  commits);
            });
        }
    }
    endFloods(kSwitchFlood, over, floods);
    const auto growth = fs::file_size(logFile) - logAtStart;
    for (const auto& entry : fs::directory_iterator(t.folder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("trevanik-"))
            << "rotated: " << entry.path();
    }
    ASSERT_EQ(t.stop(), 0);

    std::size_t switches = 0;
    const auto types = obs.requestTypes();
    for (std::size_t i = inputsAtStart; i < types.size(); ++i)
        switches += types[i] == "CreateInput";
    // Every switch is told: whole, or in a count.
    const std::string log = readFile(logFile);
    const std::size_t whole = linesWith(log, {"Successfully switched program."}) - 2;
    std::size_t counted = 0;
    const std::string key = "switchesHeldBack=";
    for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        counted += std::stoul(log.substr(at + key.size()));
    }
    std::cout << commits << " commits answered, " << switches << " switches in OBS (" << whole
              << " told whole); the log file grew by " << growth << " bytes\n";
    // Far more switches than the pace tells whole (a burst of six, then one every 10 s), some
    // told only as a count. A reload of the file waits for the commit being written, and during
    // a flood takes the newest of several commits at once: how many switches are left of a flood
    // depends on how busy the machine is (30 to 90 here).
    EXPECT_GT(switches, 2u * static_cast<std::size_t>(Pace::kBurst));
    EXPECT_GT(counted, 0u);
    EXPECT_LT(growth, kMostSwitchFloodGrowth);
    EXPECT_EQ(whole + counted, switches);
}

// Requests refused for their Host header spend their own address's share; an edit of the schedule
// file is the operator's and is always told.
TEST(HostileClients, RefusedRequestsHideNoEditOfTheScheduleFile) {
    TrevanikProcess t("", scheduleDocument(2), {}, R"("paths": {"logFile": "trevanik.log"})");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.watchesSchedule());
    for (int i = 0; i < 260; ++i) {
        webserver::testing::RawConn c(t.port(), "127.0.0.9");
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n"));
        ASSERT_NE(c.readUntil("\r\n\r\n", 5s).find(" 403 "), std::string::npos);
    }
    const auto edited = t.folder() / "edited.json";
    std::ofstream(edited) << scheduleDocument(5);
    std::filesystem::rename(edited, t.folder() / "schedule.json");
    ASSERT_TRUE(t.waitFor("program_count=5")) << t.output();
    ASSERT_EQ(t.stop(), 0);

    for (const auto& text : {t.output(), readFile(t.folder() / "trevanik.log")}) {
        EXPECT_EQ(linesWith(text, {"Schedule file changed, triggering reload"}), 1u) << text;
        EXPECT_EQ(linesWith(text, {"Reloading schedule from file"}), 2u);
        EXPECT_EQ(linesWith(text, {"Successfully reloaded schedule into memory", "=5"}), 1u);
        EXPECT_EQ(linesWith(text, {"lines were held back", "heldBack=127.0.0.9: ", " requests",
                                   " held back linesHeldBack="}),
                  1u);
    }
}

}  // namespace
}  // namespace trevanik::testing

// The trevanik program itself, run as a child process in a folder of its own.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/main/main_lines.h"
#include "tests/support/child_process/child_process.h"
#include "tests/support/child_process/free_port.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik::testing {
namespace {

using namespace std::chrono_literals;

// The usage text starts with the program path as given in argv[0], which runIn sets to kBinary.
const std::string kBinary = TREVANIK_BINARY;
const std::string kUsage =
    "Usage of " + kBinary + ":\n  -list-devices\n    \tList all available media devices and exit\n";
// Every wait on a child in this file gives up after 20 s.
constexpr auto kLimit = 20s;

struct Outcome {
    int code;
    std::string out, err;
};

// Runs argv in the folder with both output streams read.
std::unique_ptr<ChildProcess> startIn(const TempDir& dir, std::vector<std::string> argv) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.cwd = dir.path();
    options.out = ChildOutput::capture();
    options.err = ChildOutput::capture();
    auto child = ChildProcess::start(options);
    // A child that cannot be started throws with the start error's text, which ends the calling
    // test.
    if (!child) throw std::runtime_error(child.error().text());
    return std::move(child.value());
}

// Reads until standard output holds a line ending with `text`; false at the time limit.
bool waitForLine(ChildProcess& child, const std::string& text) {
    // Requiring the trailing newline keeps a half-written line from matching; any prefix such as a
    // timestamp is allowed.
    const std::string line = text + "\n";
    return child.readUntil([&] { return child.out().find(line) != std::string::npos; }, kLimit);
}

// The exit code as a shell tells it, or -1 when the child still runs at the time limit.
int finish(ChildProcess& child) {
    return shellCode(child.waitExit(kLimit));
}

Outcome runIn(const TempDir& dir, std::vector<std::string> args) {
    // The binary becomes argv[0] ahead of the given options.
    args.insert(args.begin(), kBinary);
    auto child = startIn(dir, args);
    int code = finish(*child);
    return {code, child->out(), child->err()};
}

std::string joined(const std::vector<std::string>& args) {
    // Only for failure messages; it leaves a trailing space.
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

TEST(TrevanikBinary, HelpPrintsTheUsageAndExitsZero) {
    TempDir dir;
    // Help must win even over a later unknown flag, and usage goes to standard error only, with
    // exit code 0.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"-help"}, {"--help"}, {"-h=x"}, {"-help", "-bogus"}}) {
        Outcome o = runIn(dir, args);
        EXPECT_EQ(o.code, 0) << joined(args);
        EXPECT_EQ(o.err, kUsage) << joined(args);
        EXPECT_EQ(o.out, "") << joined(args);
    }
}

TEST(TrevanikBinary, BadOptionsPrintTheErrorAndUsageAndExitTwoBeforeReadingConfig) {
    // Exit code 2 here rather than 1 shows that options are checked before the config file is
    // read.
    TempDir dir;  // no config.json: reading it would end with 1
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-bogus"}, "flag provided but not defined: -bogus"},
        {{"-list-devices", "--other=1"}, "flag provided but not defined: -other"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-list-devices=maybe"}, "invalid boolean value \"maybe\" for -list-devices: parse error"},
    };
    for (const auto& [args, message] : cases) {
        Outcome o = runIn(dir, args);
        EXPECT_EQ(o.code, 2) << joined(args);
        EXPECT_EQ(o.err, message + "\n" + kUsage) << joined(args);
        EXPECT_EQ(o.out, "");
    }
}

TEST(TrevanikBinary, ListDevicesNeedsNoConfig) {
    TempDir dir;
    ::unsetenv("TREVANIK_SYNTHETIC_DEVICES");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-list-devices"}, {"--list-devices=true"}, {"-list-devices", "false"}}) {
        Outcome o = runIn(dir, args);
        EXPECT_EQ(o.code, 0) << joined(args);
        EXPECT_EQ(o.err, "") << joined(args);
        EXPECT_EQ(o.out,
                  "----------- Available Media Devices -----------\n"
                  "No media devices found.\n"
                  "Note: You may need to run with appropriate permissions.\n")
            << joined(args);
    }
    // Nothing, not even a log folder, is created in the working folder.
    EXPECT_TRUE(dir.names().empty());
}

TEST(TrevanikBinary, ListDevicesShowsTheSyntheticDevices) {
    TempDir dir;
    ::setenv("TREVANIK_SYNTHETIC_DEVICES", "1", 1);
    Outcome o = runIn(dir, {"-list-devices"});
    ::unsetenv("TREVANIK_SYNTHETIC_DEVICES");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    // Requires exactly five cameras and then four microphones, each with a 36-character id of hex
    // digits and dashes; the next check needs at least one microphone name with no suffix.
    const std::regex listing(
        "----------- Available Media Devices -----------\n"
        "INFO: Use the 'Friendly Name' or 'DeviceID' for your config.\n\n"
        "VIDEO DEVICES:\n(  #[0-9]+:\n    Friendly Name : Synthetic Camera[^\n]*\n"
        "    DeviceID      : [0-9a-f-]{36}\n\n){5}"
        "AUDIO DEVICES:\n(  #[0-9]+:\n    Friendly Name : Synthetic Microphone[^\n]*\n"
        "    DeviceID      : [0-9a-f-]{36}\n\n){4}"
        "----------------------------------------------\n");
    EXPECT_TRUE(std::regex_match(o.out, listing)) << o.out;
    EXPECT_THAT(o.out, ::testing::HasSubstr("    Friendly Name : Synthetic Microphone\n"));
    EXPECT_TRUE(dir.names().empty());
}

// regex_match on the whole of standard error allows exactly one time-stamped CRITICAL line from
// main.
const std::regex kCritical(
    R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] CRITICAL \[main\]: Failed to load config: [^\n]*\n)");

TEST(TrevanikBinary, MissingConfigPrintsOneCriticalLineAndExitsOne) {
    TempDir dir;
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"-list-devices=false"}, {"stray", "-bogus"}}) {
        Outcome o = runIn(dir, args);
        EXPECT_EQ(o.code, 1) << joined(args);
        EXPECT_TRUE(std::regex_match(o.err, kCritical)) << o.err;
        EXPECT_THAT(o.err, ::testing::HasSubstr(
                               "Failed to load config: failed to read config file 'config.json': "
                               "open config.json: no such file or directory\n"));
        EXPECT_EQ(o.out, "");
    }
}

TEST(TrevanikBinary, BrokenConfigNeverShowsItsContent) {
    TempDir dir;
    // The syntax error comes after the password value; the message may give the position but must
    // not echo the file.
    std::ofstream(dir / "config.json") << "{\"obs\": {\"password\": \"hunter2\" x}}";
    Outcome o = runIn(dir, {});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(std::regex_match(o.err, kCritical)) << o.err;
    EXPECT_THAT(o.err, ::testing::HasSubstr("failed to parse config file 'config.json': line 1, "
                                            "column "));
    EXPECT_THAT(o.err, ::testing::Not(::testing::HasSubstr("hunter2")));
}

void writeConfig(const TempDir& dir) {
    // Logs go to logs/trevanik.log under the child's working folder.
    std::ofstream(dir / "config.json") << R"({
      "obs": {"scheduleScene": "A", "scheduleSceneAux": "B", "password": "pw"},
      "webServer": {"user": "u", "password": "p", "port": "0"},
      "paths": {"logFile": "logs/trevanik.log"}
    })";
}

// Standard error without the notices that Qt's platform layer prints on its own.
std::string ownLines(const std::string& text) {
    std::string kept;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + pos, end - pos);
        // Keeps lines that start with '[' or a digit, including a last line with no newline.
        if (!line.empty() && (line[0] == '[' || std::isdigit(static_cast<unsigned char>(line[0]))))
            kept.append(line);
        pos = end;
    }
    return kept;
}

TEST(TrevanikBinary, UnusableWebSettingsPrintOneCriticalLineAndExitOne) {
    // Each case gets its own folder and a config with just that webServer setting.
    const std::pair<std::string, std::string> cases[] = {
        {R"("port": "abc")",
         R"(webServer.port must be a decimal port number from 1 to 65535, got "abc")"},
        {R"("port": "")",
         R"(webServer.port must be a decimal port number from 1 to 65535, got "")"},
        {R"("enableTls": true, "certFilePath": "cert.pem", "keyFilePath": "key.pem")",
         "webServer.certFilePath cannot be read: open cert.pem: no such file or directory"},
    };
    for (const auto& [settings, message] : cases) {
        TempDir dir;
        std::ofstream(dir / "config.json")
            << R"({"obs": {"scheduleScene": "A", "scheduleSceneAux": "B"}, "webServer": {)"
            << settings << "}}";
        Outcome o = runIn(dir, {});
        EXPECT_EQ(o.code, 1) << settings;
        EXPECT_THAT(ownLines(o.err), ::testing::EndsWith("Failed to load config: config "
                                                         "validation failed: " +
                                                         message + "\n"))
            << o.err;
        EXPECT_EQ(o.out, "") << settings;
        // find and rfind agree only when "CRITICAL" appears at most once.
        EXPECT_EQ(o.err.find("CRITICAL"), o.err.rfind("CRITICAL")) << o.err;
    }
}

std::vector<std::string> startAndShutdown() {
    // kStartLines followed by kShutdownLines.
    std::vector<std::string> lines = kStartLines;
    lines.insert(lines.end(), kShutdownLines.begin(), kShutdownLines.end());
    return lines;
}

struct SignalCase {
    std::vector<int> sent;  // at once while it runs, and again once it shuts down
    const char* name;       // of the signal it stops for
    // Either a signal name for the shell's trap or null for a direct start.
    const char* ignored;    // what the shell that starts it leaves ignored, or nothing
};

TEST(TrevanikBinary, SignalShutsDownInOrderAndASecondOneChangesNothing) {
    const SignalCase cases[] = {
        {{SIGINT}, "interrupt", nullptr},
        {{SIGTERM}, "terminated", nullptr},
        // The terminal it runs in closes, or the SSH session drops.
        {{SIGHUP}, "hangup", nullptr},
        // As a shell's background job starts: the shell passes the ignored interrupt on.
        {{SIGINT}, "interrupt", "INT"},
        // Started by nohup: a hang-up leaves it running.
        {{SIGHUP, SIGINT}, "interrupt", "HUP"},
    };
    for (const SignalCase& c : cases) {
        TempDir dir;
        writeConfig(dir);
        // With a trap, the shell ignores that signal and then execs the binary, passed as $0. The
        // child's process is then the program itself, inheriting the ignored signal.
        auto child =
            startIn(dir, c.ignored ? std::vector<std::string>{"/bin/sh", "-c",
                                                              std::string("trap '' ") + c.ignored +
                                                                  "; exec \"$0\"",
                                                              kBinary}
                                   : std::vector<std::string>{kBinary});
        ASSERT_TRUE(
            waitForLine(*child, "Starting GUI. This will block until the application exits."))
            << child->out() << child->err();
        // The preview folder is made at the start and removed at the end of an orderly shutdown.
        ASSERT_TRUE(std::filesystem::is_directory(dir / "hls"));
        // The same signals again after shutdown has begun must change nothing: the exit code is
        // still 0 and the output unchanged. In the HUP case only the interrupt counts, since the
        // inherited ignore of hang-up stays in force.
        for (int signo : c.sent) child->signal(signo);
        ASSERT_TRUE(waitForLine(*child, "GUI closed. Beginning graceful shutdown sequence."));
        for (int signo : c.sent) child->signal(signo);
        ASSERT_EQ(finish(*child), 0) << c.name << "\n" << child->err();

        EXPECT_THAT(mainLines(child->out()), ::testing::ElementsAreArray(startAndShutdown()));
        EXPECT_THAT(child->out(), ::testing::HasSubstr("INFO [eventbus]: new EventBus created"));
        std::regex signalLine(std::string(R"(\[[0-9:]{8}\] INFO \[main\]: Signal )") + c.name +
                              R"( received\. Shutting down\.\.\.\n)");
        std::string err = ownLines(child->err());
        std::string warnings = "[CONFIG] Configuration loaded successfully from 'config.json'.\n";
        ASSERT_NE(err.find(warnings), std::string::npos) << err;
        // After the config-loaded line, the rest of the filtered standard error must be the one
        // signal line.
        EXPECT_TRUE(std::regex_match(err.substr(err.find(warnings) + warnings.size()), signalLine))
            << err;

        auto log = readLines(dir / "logs" / "trevanik.log");
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.front(), "File logging initialized.");
        EXPECT_THAT(log.back(),
                    ::testing::EndsWith("[DEBUG] Application shutdown complete. module=main"));
        EXPECT_FALSE(std::filesystem::exists(dir / "hls")) << c.name;
    }
}

int connectTo(int port) {
    // SOCK_CLOEXEC keeps these sockets out of child processes started later; the result is -1 when
    // connect fails.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status line of a GET of "/", or "" when none came within the time.
std::string getRoot(int port, std::chrono::milliseconds limit) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dTpw\r\n\r\n";
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
        char buf[256];
        pollfd p{fd, POLLIN, 0};
        // Waits up to `limit` milliseconds for a reply, then reads once, at most 256 bytes; only
        // the part before the first CRLF is returned.
        if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

TEST(TrevanikBinary, RunningOutOfDescriptorsNeverEndsTheWebServer) {
    TempDir dir;
    const int port = freePort();
    // Every connection comes from this machine.
    std::ofstream(dir / "config.json") << R"({
      "obs": {"scheduleScene": "A", "scheduleSceneAux": "B", "password": "pw"},
      "webServer": {"user": "u", "password": "p", "maxConnectionsPerAddress": 1000, "port": ")"
                                       << port << R"("}})";
    // prlimit caps the program at 256 descriptors. The per-address cap of 1000 in the config keeps
    // that rule from refusing the flood below first, since every connection comes from this
    // machine.
    auto child = startIn(dir, {"/usr/bin/prlimit", "--nofile=256", kBinary});
    ASSERT_TRUE(waitForLine(*child, "Starting GUI. This will block until the application exits."))
        << child->out() << child->err();
    // The status line of the first answer to come: the listener opens on the web server's own
    // thread soon after the start, and the flood's connections take a moment to close.
    const auto firstAnswer = [&] {
        std::string answer;
        // Tries every 50 ms, each try waiting up to 1 s for a reply, until one comes or kLimit
        // passes.
        pollFor([&] { return !(answer = getRoot(port, 1s)).empty(); }, kLimit,
                std::chrono::milliseconds(50));
        return answer;
    };
    ASSERT_EQ(firstAnswer(), "HTTP/1.1 200 OK");

    // More connections at once than the program may open descriptors.
    std::vector<int> flood;
    // 400 connections exceed the 256 descriptors; every connect must still succeed, and the
    // program must log running out exactly once as "times=1".
    for (int i = 0; i < 400; ++i) flood.push_back(connectTo(port));
    EXPECT_EQ(std::count(flood.begin(), flood.end(), -1), 0);
    EXPECT_TRUE(waitForLine(*child, "Too many open files times=1")) << child->out();
    for (int fd : flood) ::close(fd);

    // Once the flood is closed, the server must answer again and later stop gracefully.
    EXPECT_EQ(firstAnswer(), "HTTP/1.1 200 OK");
    child->signal(SIGINT);
    EXPECT_EQ(finish(*child), 0) << child->err();
    EXPECT_THAT(child->out(), ::testing::HasSubstr("WebServer stopped gracefully."));
}

// The soft limit would let a few hundred browsers and viewers use up the descriptors long before
// the hard limit does.
TEST(TrevanikBinary, RaisesItsSoftDescriptorLimitToTheHardLimit) {
    TempDir dir;
    std::ofstream(dir / "config.json") << R"({
      "obs": {"scheduleScene": "A", "scheduleSceneAux": "B", "password": "pw"},
      "webServer": {"user": "u", "password": "p", "port": "0"}})";
    // prlimit runs trevanik in its own place, so the child's process is trevanik's.
    auto child = startIn(dir, {"/usr/bin/prlimit", "--nofile=256:4096", kBinary});
    ASSERT_TRUE(waitForLine(*child, "Starting GUI. This will block until the application exits."))
        << child->out() << child->err();
    std::ifstream limits("/proc/" + std::to_string(child->pid()) + "/limits");
    std::string line;
    // rfind(..., 0) checks whether the line starts with "Max open files"; lines are skipped until
    // one does.
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    EXPECT_THAT(line, ::testing::MatchesRegex("Max open files +4096 +4096 +files *"));
    child->signal(SIGINT);
    EXPECT_EQ(finish(*child), 0) << child->err();
}

// parvolet is looked for beside trevanik's own file: the build links it there, and an install puts
// both programs in one folder.
TEST(TrevanikBinary, FindsParvoletBesideItselfInTheBuildAndWhenInstalled) {
    TempDir install;
    // Installs the build into a temporary prefix, giving a second layout with both programs in
    // bin.
    const std::string cmd = std::string(CMAKE_COMMAND) + " --install " + TREVANIK_BUILD_DIR +
                            " --prefix " + install.path().string() + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::filesystem::path built(kBinary);
    const std::pair<std::string, std::string> layouts[] = {
        {kBinary, (built.parent_path() / "parvolet").string()},
        {install.file("bin/trevanik"), install.file("bin/parvolet")},
    };
    for (const auto& [program, parvolet] : layouts) {
        TempDir dir;
        writeConfig(dir);
        auto child = startIn(dir, {program});
        // The program must log the parvolet path beside its own file in each layout.
        EXPECT_TRUE(waitForLine(*child, "Found parvolet binary path=" + parvolet))
            << child->out() << child->err();
        child->signal(SIGINT);
        EXPECT_EQ(finish(*child), 0) << program;
    }
}

}  // namespace
}  // namespace trevanik::testing

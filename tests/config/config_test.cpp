/*
 * Tests NewConfig, which reads config.json from the working directory, starts from defaults,
 * applies the keys present, validates the result and reports warnings and a success line through a
 * line callback. Each ConfigTest case moves into a fresh temporary directory, writes the file
 * there and collects the reported lines, so their order can be compared, including warnings that
 * come before a validation failure. Separate checks cover maxPreviewsForCores and
 * validateSafeRelativePath, including its refusal of symbolic links on the way to the preview
 * folder.
 */
#include "backend/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::config {
namespace {

namespace fs = std::filesystem;

// The exact warning and success lines NewConfig reports; tests compare the whole collected list,
// so both wording and order matter.
constexpr const char* kWarnObsPassword =
    "[CONFIG] WARN: obs.password is empty. Ensure OBS WebSocket auth is disabled if this is "
    "intentional.";
constexpr const char* kWarnWebAuth =
    "[CONFIG] WARN: webServer.user or webServer.password is empty. Web server authentication will "
    "be disabled.";
constexpr const char* kLoaded = "[CONFIG] Configuration loaded successfully from 'config.json'.";

// Runs each test in a fresh working directory, since the file is read from there.
class ConfigTest : public ::testing::Test {
  protected:
    // The old directory is saved before switching, so that TearDown can return to it and the next
    // test starts where this one began.
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(old_); }

    static void write(const std::string& contents) { write("config.json", contents); }
    static void write(const std::string& name, const std::string& contents) {
        // The temporary stream is flushed and closed at the end of this statement, before
        // NewConfig opens the file; binary mode writes the bytes unchanged.
        std::ofstream(name, std::ios::binary) << contents;
    }

    Result<Config> load(const std::string& contents) {
        write(contents);
        return load();
    }
    Result<Config> load() {
        // Cleared on every load, so each check sees only the lines of its own call, even in loops
        // that load many files.
        lines_.clear();
        return NewConfig([this](std::string_view line) { lines_.emplace_back(line); });
    }

    // A file with both scene names and the given members of "obs" and of the top level.
    static std::string withScenes(const std::string& obsExtra, const std::string& topExtra = "") {
        // withScenes(R"("port": 1)") gives {"obs": {"scheduleScene": "A", "scheduleSceneAux": "B",
        // "port": 1}}, and a non-empty topExtra follows the obs object as further top-level
        // members.
        return R"({"obs": {"scheduleScene": "A", "scheduleSceneAux": "B")" +
               (obsExtra.empty() ? "" : ", " + obsExtra) + "}" +
               (topExtra.empty() ? "" : ", " + topExtra) + "}";
    }

    fs::path old_;
    trevanik::testing::TempDir dir_;
    std::vector<std::string> lines_;
};

TEST_F(ConfigTest, SceneNamesAloneYieldEveryDefault) {
    auto cfg = load(withScenes(""));
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    // With no OBS password and no web user or password, both warnings appear, and they come before
    // the success line.
    EXPECT_EQ(lines_, (std::vector<std::string>{kWarnObsPassword, kWarnWebAuth, kLoaded}));

    EXPECT_EQ(cfg->MediaSource.VideoDeviceIdentifier, "");
    EXPECT_EQ(cfg->MediaSource.AudioDeviceIdentifier, "");
    EXPECT_EQ(cfg->MediaSource.Quality, "low");
    EXPECT_EQ(cfg->MediaSource.VideoWidth, 0);
    EXPECT_EQ(cfg->WebServer.Port, "8080");
    EXPECT_EQ(cfg->WebServer.User, "");
    EXPECT_EQ(cfg->WebServer.HlsPath, "hls");
    EXPECT_FALSE(cfg->WebServer.EnableTLS);
    EXPECT_EQ(cfg->WebServer.MaxMessageBytes, 4 * 1024 * 1024);
    EXPECT_EQ(cfg->WebServer.IOThreads, 2);
    EXPECT_EQ(cfg->WebServer.MaxConnections, 1000);
    EXPECT_EQ(cfg->WebServer.MaxConnectionsPerAddress, 100);
    EXPECT_EQ(cfg->WebServer.MaxWhepSessions, 32);
    EXPECT_EQ(cfg->WebServer.MaxWhepSessionsPerAddress, 4);
    // The preview default depends on the machine's cores, so it is compared with the function
    // rather than with a literal.
    EXPECT_EQ(cfg->WebServer.MaxPreviews, defaultMaxPreviews());
    EXPECT_EQ(cfg->WebServer.ReadTimeout, std::chrono::seconds(30));
    EXPECT_EQ(cfg->WebServer.WriteTimeout, std::chrono::seconds(30));
    EXPECT_EQ(cfg->WebServer.ShutdownTimeout, std::chrono::seconds(15));
    EXPECT_EQ(cfg->OBS.Host, "localhost");
    EXPECT_EQ(cfg->OBS.Port, 4455);
    EXPECT_EQ(cfg->OBS.Password, "");
    EXPECT_EQ(cfg->OBS.ReconnectInterval, 15);
    EXPECT_EQ(cfg->OBS.ScheduleScene, "A");
    EXPECT_EQ(cfg->OBS.ScheduleSceneAux, "B");
    EXPECT_EQ(cfg->OBS.SourceNamePrefix, "_sched_");
    EXPECT_EQ(cfg->Paths.LogFile, "");
    EXPECT_EQ(cfg->Paths.Schedule, "schedule.json");
    EXPECT_EQ(cfg->Scheduler.DefaultSource.Name, "");
    // Absent JSON members stay null rather than becoming empty objects.
    EXPECT_TRUE(cfg->Scheduler.DefaultSource.InputSettings.is_null());
    EXPECT_TRUE(cfg->Scheduler.DefaultSource.Transform.is_null());
}

TEST_F(ConfigTest, PresentKeysReplaceDefaultsAndOthersKeepThem) {
    // With enableTls set, the certificate and key paths must name readable files, so both are
    // written first.
    write("c.pem", "certificate");
    write("k.pem", "key");
    auto cfg = load(R"({
      "mediaSource": {"quality": ""},
      "webServer": {"port": "9090", "user": "u", "password": "p", "hlsPath": "previews/hls",
                    "enableTls": true, "certFilePath": "c.pem", "keyFilePath": "k.pem",
                    "maxMessageBytes": 65536, "stunServer": "stun:stun.lan:3479",
                    "ioThreads": 4, "maxConnections": 50, "maxConnectionsPerAddress": 8,
                    "maxWhepSessions": 3, "maxWhepSessionsPerAddress": 2, "maxPreviews": 7},
      "obs": {"host": "obs.lan", "port": 0, "password": "pw", "reconnectInterval": 5,
              "scheduleScene": "On Air", "scheduleSceneAux": "Staging", "sourceNamePrefix": "x_"},
      "paths": {"logFile": "logs/trevanik.log"},
      "scheduler": {"defaultSource": {"name": "Idle", "inputKind": "color_source_v3",
                    "inputSettings": {"color": 4278190335, "size": [1, 2.5]}, "transform": null}},
      "unknown": {"ignored": [1, 2, 3]}
    })");
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    // User, web password and OBS password are all set, so neither warning appears.
    EXPECT_EQ(lines_, (std::vector<std::string>{kLoaded}));
    // An empty quality is accepted as given, unlike an empty hlsPath or sourceNamePrefix, which
    // fail validation.
    EXPECT_EQ(cfg->MediaSource.Quality, "");
    EXPECT_EQ(cfg->WebServer.Port, "9090");
    EXPECT_EQ(cfg->WebServer.HlsPath, "previews/hls");
    EXPECT_TRUE(cfg->WebServer.EnableTLS);
    EXPECT_EQ(cfg->WebServer.KeyFilePath, "k.pem");
    EXPECT_EQ(cfg->WebServer.MaxMessageBytes, 65536);
    EXPECT_EQ(cfg->WebServer.StunServer, "stun:stun.lan:3479");
    EXPECT_EQ(cfg->WebServer.IOThreads, 4);
    EXPECT_EQ(cfg->WebServer.MaxConnections, 50);
    EXPECT_EQ(cfg->WebServer.MaxConnectionsPerAddress, 8);
    EXPECT_EQ(cfg->WebServer.MaxWhepSessions, 3);
    EXPECT_EQ(cfg->WebServer.MaxWhepSessionsPerAddress, 2);
    EXPECT_EQ(cfg->WebServer.MaxPreviews, 7);
    EXPECT_EQ(cfg->OBS.Host, "obs.lan");
    EXPECT_EQ(cfg->OBS.Port, 0);
    EXPECT_EQ(cfg->OBS.ReconnectInterval, 5);
    EXPECT_EQ(cfg->OBS.SourceNamePrefix, "x_");
    EXPECT_EQ(cfg->Paths.LogFile, "logs/trevanik.log");
    // A section that names only some keys keeps the defaults of the rest: paths gave only logFile.
    EXPECT_EQ(cfg->Paths.Schedule, "schedule.json");
    EXPECT_EQ(cfg->Scheduler.DefaultSource.Name, "Idle");
    EXPECT_EQ(cfg->Scheduler.DefaultSource.URI, "");
    // Input settings are kept as raw JSON, the large unsigned number and the mixed array included;
    // the unknown top-level section is ignored without a warning.
    EXPECT_EQ(cfg->Scheduler.DefaultSource.InputSettings,
              (nlohmann::json{{"color", 4278190335u}, {"size", {1, 2.5}}}));
    EXPECT_TRUE(cfg->Scheduler.DefaultSource.Transform.is_null());
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAndTheLastOneWins) {
    write("c", "certificate");
    write("k", "key");
    // Section and key names match regardless of case: "OBS" fills the obs section, port takes its
    // last value 3, and "HlsPath" overrides "hlsPath". The escaped non-ASCII first letters still
    // reach keyFilePath and schedule, as the expectations show.
    auto cfg = load(R"({"OBS": {"SCHEDULESCENE": "A", "scheduleSceneAux": "B",
                               "port": 1, "Port": 2, "port": 3, "HOST": "h", "host": null},
                        "webServer": {"EnableTls": true, "CertFilePath": "c", "\u212aeyfilepath": "k",
                                      "hlsPath": "first", "HlsPath": "second"},
                        "paths": {"\u017fchedule": "s.json"}})");
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(cfg->OBS.ScheduleScene, "A");
    EXPECT_EQ(cfg->OBS.Port, 3);
    EXPECT_EQ(cfg->OBS.Host, "h");  // null leaves the field as it was
    EXPECT_TRUE(cfg->WebServer.EnableTLS);
    EXPECT_EQ(cfg->WebServer.KeyFilePath, "k");
    EXPECT_EQ(cfg->WebServer.HlsPath, "second");
    EXPECT_EQ(cfg->Paths.Schedule, "s.json");
}

TEST_F(ConfigTest, RepeatedExactKeyStillLetsTheLastOccurrenceWin) {
    // Three keys that differ only by case, with the first and last spelled alike; the last one
    // still wins.
    auto cfg = load(withScenes(R"("port": 1, "Port": 2, "port": 3)"));
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->OBS.Port, 3);
}

TEST_F(ConfigTest, RepeatedSectionsAddUpInsteadOfStartingOver) {
    // The second obs object adds port 5 to the first instead of replacing it, so the host and
    // scene names from the first survive.
    auto cfg = load(withScenes(R"("host": "first")", R"("obs": {"port": 5})"));
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->OBS.Host, "first");
    EXPECT_EQ(cfg->OBS.Port, 5);
    EXPECT_EQ(cfg->OBS.ScheduleScene, "A");
}

TEST_F(ConfigTest, ReconnectIntervalBelowOneSecondIsRaised) {
    for (const char* value : {"0", "-5"}) {
        // Both passwords and the web user are given, so the only warning is the one about the
        // interval; it names the value read (0 or -5) and is followed by the success line.
        auto cfg =
            load(withScenes(std::string(R"("password": "pw", "reconnectInterval": )") + value,
                            R"("webServer": {"user": "u", "password": "p"})"));
        ASSERT_TRUE(cfg.ok()) << value;
        EXPECT_EQ(cfg->OBS.ReconnectInterval, 1);
        EXPECT_EQ(lines_, (std::vector<std::string>{
                              std::string("[CONFIG] WARN: obs.reconnectInterval is ") + value +
                                  "; using 1 second instead.",
                              kLoaded}));
    }
}

struct BadCase {
    std::string contents;
    std::string message;
};

TEST_F(ConfigTest, BadFilesFailWithTheirMessage) {
    // Two prefixes split the failures: syntax and type errors (a string where an integer goes, a
    // fractional number, an integer too large for its field) come from parsing, while value rules
    // (ranges, empty names, STUN format, TLS files) come from validation. For example, maxPreviews
    // 2.5 fails parsing but 0 fails validation.
    const std::string parse = "failed to parse config file 'config.json': ";
    const std::string invalid = "config validation failed: ";
    // A null document gets the same validation error as {}, while [] is refused during parsing; in
    // allowedHosts a wrong type is a parse error, but a URL or an empty name fails validation.
    const BadCase cases[] = {
        {"", parse +
                 "line 1, column 1: syntax error while parsing value - unexpected end of input; "
                 "expected '[', '{', or a literal"},
        {"{} x", parse + "line 1, column 4: syntax error while parsing value - invalid literal"},
        {"\xEF\xBB\xBF" + withScenes(""),
         parse + "line 1, column 1: a byte-order mark is not allowed before the JSON value"},
        {"[]", parse + "the document must be a JSON object, got an array"},
        {R"({"obs": "x"})", parse + "obs must be an object, got a string"},
        {withScenes(R"("port": "4455")"), parse + "obs.port must be an integer, got a string"},
        {withScenes(R"("port": 4455.0)"),
         parse + "obs.port must be an integer, got a number with a fraction or an exponent"},
        {withScenes(R"("port": 4e3)"),
         parse + "obs.port must be an integer, got a number with a fraction or an exponent"},
        {withScenes(R"("reconnectInterval": 99999999999)"),
         parse + "obs.reconnectInterval is out of range"},
        {withScenes("", R"("webServer": {"port": 8080})"),
         parse + "webServer.port must be a string, got a number"},
        {withScenes("", R"("webServer": {"enableTls": "true"})"),
         parse + "webServer.enableTls must be true or false, got a string"},
        {withScenes("", R"("webServer": {"enableTls": 1})"),
         parse + "webServer.enableTls must be true or false, got a number"},
        {"{}", invalid + "obs.scheduleScene and obs.scheduleSceneAux are required fields"},
        {"null", invalid + "obs.scheduleScene and obs.scheduleSceneAux are required fields"},
        {R"({"obs": {"scheduleScene": "A"}})",
         invalid + "obs.scheduleScene and obs.scheduleSceneAux are required fields"},
        {withScenes(R"("sourceNamePrefix": "")"), invalid + "obs.sourceNamePrefix cannot be empty"},
        {withScenes("", R"("webServer": {"hlsPath": ""})"),
         invalid + "webServer.hlsPath cannot be empty"},
        {withScenes("", R"("webServer": {"stunServer": "stun.example.org:3478"})"),
         invalid + "webServer.stunServer must be empty or \"stun:host\" or \"stun:host:port\", "
                   "got \"stun.example.org:3478\""},
        {withScenes("", R"("webServer": {"stunServer": "stun:host:70000"})"),
         invalid + "webServer.stunServer must be empty or \"stun:host\" or \"stun:host:port\", "
                   "got \"stun:host:70000\""},
        {withScenes("", R"("webServer": {"maxMessageBytes": 1000})"),
         invalid + "webServer.maxMessageBytes must be from 16384 to 1073741824, got 1000"},
        {withScenes("", R"("webServer": {"maxMessageBytes": 2000000000})"),
         invalid + "webServer.maxMessageBytes must be from 16384 to 1073741824, got 2000000000"},
        {withScenes("", R"("webServer": {"ioThreads": 0})"),
         invalid + "webServer.ioThreads must be from 1 to 64, got 0"},
        {withScenes("", R"("webServer": {"ioThreads": 65})"),
         invalid + "webServer.ioThreads must be from 1 to 64, got 65"},
        {withScenes("", R"("webServer": {"maxConnections": 0})"),
         invalid + "webServer.maxConnections must be at least 1, got 0"},
        {withScenes("", R"("webServer": {"allowedHosts": "console.example.org"})"),
         parse + "webServer.allowedHosts must be a list of strings, got a string"},
        {withScenes("", R"("webServer": {"allowedHosts": ["a.example", 7]})"),
         parse + "webServer.allowedHosts[1] must be a string, got a number"},
        {withScenes("", R"("webServer": {"allowedHosts": ["a.example", "http://b.example:8080"]})"),
         invalid + "webServer.allowedHosts[1] must be a host name without scheme or port, got "
                   "\"http://b.example:8080\""},
        {withScenes("", R"("webServer": {"allowedHosts": [""]})"),
         invalid + "webServer.allowedHosts[0] must be a host name without scheme or port, got "
                   "\"\""},
        {withScenes("", R"("webServer": {"maxConnectionsPerAddress": 0})"),
         invalid + "webServer.maxConnectionsPerAddress must be at least 1, got 0"},
        {withScenes("", R"("webServer": {"maxWhepSessions": 0})"),
         invalid + "webServer.maxWhepSessions must be at least 1, got 0"},
        {withScenes("", R"("webServer": {"maxWhepSessionsPerAddress": 0})"),
         invalid + "webServer.maxWhepSessionsPerAddress must be at least 1, got 0"},
        {withScenes("", R"("webServer": {"maxPreviews": 0})"),
         invalid + "webServer.maxPreviews must be at least 1, got 0"},
        {withScenes("", R"("webServer": {"maxPreviews": 2.5})"),
         parse + "webServer.maxPreviews must be an integer, got a number with a fraction or an "
                 "exponent"},
        {withScenes("", R"("webServer": {"enableTls": true, "certFilePath": "missing.pem",
                                         "keyFilePath": "missing.pem"})"),
         invalid +
             "webServer.certFilePath cannot be read: open missing.pem: no such file or directory"},
        {withScenes("", R"("webServer": {"enableTls": true, "certFilePath": "config.json",
                                         "keyFilePath": "missing.pem"})"),
         invalid +
             "webServer.keyFilePath cannot be read: open missing.pem: no such file or directory"},
        {withScenes("", R"("webServer": {"enableTls": true, "certFilePath": ".",
                                         "keyFilePath": "config.json"})"),
         invalid + "webServer.certFilePath cannot be read: . is not a regular file"},
    };
    // Each case overwrites config.json in the same directory. The TLS cases use config.json itself
    // as an existing readable file and "." as a path that exists but is not a regular file; with
    // both files missing, the certificate is reported first.
    for (const auto& c : cases) {
        auto cfg = load(c.contents);
        ASSERT_FALSE(cfg.ok()) << c.contents;
        EXPECT_EQ(cfg.error().text(), c.message) << c.contents;
    }
}

TEST_F(ConfigTest, AllowedHostsAreAListOfNamesAndNullKeepsNone) {
    auto cfg = load(
        withScenes("", R"("webServer": {"allowedHosts": ["console.example.org", "Studio.LAN."]})"));
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    // Names are stored as written, capital letters and trailing dot included.
    EXPECT_EQ(cfg->WebServer.AllowedHosts,
              (std::vector<std::string>{"console.example.org", "Studio.LAN."}));
    cfg = load(withScenes("", R"("webServer": {"allowedHosts": null})"));
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_TRUE(cfg->WebServer.AllowedHosts.empty());
}

TEST_F(ConfigTest, WebPortMustBeADecimalPortNumber) {
    struct Case {
        const char* port;
        bool accepted;
    };
    // Refused forms include a leading zero ("00"), a sign, spaces, trailing letters, an empty
    // string and anything above 65535; the error quotes the rejected text.
    for (const Case& c : {Case{"1", true}, Case{"8080", true}, Case{"65535", true},
                          Case{"abc", false}, Case{"-1", false}, Case{"0", true}, Case{"00", false},
                          Case{"65536", false}, Case{"", false}, Case{" 80", false},
                          Case{"80a", false}, Case{"+80", false}, Case{"123456", false}}) {
        auto cfg = load(withScenes("", std::string(R"("webServer": {"port": ")") + c.port + "\"}"));
        EXPECT_EQ(cfg.ok(), c.accepted) << c.port;
        // The message is checked only when a refusal was both expected and returned, so a wrong
        // accept or refuse is reported once, by the line above.
        if (!c.accepted && !cfg.ok()) {
            EXPECT_EQ(cfg.error().text(), std::string("config validation failed: webServer.port "
                                                      "must be a decimal port number from 1 to "
                                                      "65535, got \"") +
                                              c.port + "\"");
        }
    }
}

TEST_F(ConfigTest, ParseErrorsNeverQuoteTheFile) {
    for (const char* contents :
         {R"({"obs": {"password": "hunter2)", R"({"obs": {"password": "hunter2" "x"}})",
          R"({"obs": {"password": hunter2}})"}) {
        // An unterminated string, a missing comma and a bare word each fail parsing; the message
        // gives a line and column but none of the file's text, so a password near the error stays
        // out of the log.
        auto cfg = load(contents);
        ASSERT_FALSE(cfg.ok());
        EXPECT_EQ(cfg.error().text().find("hunter2"), std::string::npos) << cfg.error().text();
        EXPECT_NE(cfg.error().text().find("line 1, column "), std::string::npos);
    }
}

TEST_F(ConfigTest, TlsWithoutKeyFailsAfterBothWarnings) {
    auto cfg = load(withScenes("", R"("webServer": {"enableTls": true, "certFilePath": "c.pem"})"));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().text(),
              "config validation failed: webServer.certFilePath and "
              "webServer.keyFilePath are required when TLS is enabled");
    // Both warnings are still reported before the TLS check fails, and no success line follows.
    EXPECT_EQ(lines_, (std::vector<std::string>{kWarnObsPassword, kWarnWebAuth}));
}

TEST_F(ConfigTest, MissingFileNamesIt) {
    auto cfg = load();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(
        cfg.error().text(),
        "failed to read config file 'config.json': open config.json: no such file or directory");
    // A missing file fails before anything is reported, so the callback is not called in this
    // case.
    EXPECT_TRUE(lines_.empty());
}

TEST_F(ConfigTest, UnreadableFileNamesIt) {
    // A directory named config.json passes the open but fails the read, and the message names the
    // step that failed.
    fs::create_directory("config.json");
    auto cfg = load();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().text(),
              "failed to read config file 'config.json': read config.json: is a directory");
}

// Half the cores, never fewer than two (and two when the count is unknown).
TEST(DefaultMaxPreviews, FollowsTheNumberOfCores) {
    // Halving rounds down: 5 cores give 5 / 2 = 2, 8 give 4 and 64 give 32, while 0 and 1 are
    // raised to 2.
    const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 2}, {2, 2}, {5, 2}, {8, 4}, {64, 32}};
    for (const auto& [cores, previews] : cases) {
        EXPECT_EQ(maxPreviewsForCores(cores), previews) << cores << " cores";
    }
}

TEST(SafeRelativePath, RefusesWhatCouldReachOutsideTheWorkingDirectory) {
    struct Case {
        const char* path;
        const char* message;  // null: accepted
    };
    // A backslash is not treated as a separator, and ".." counts only at the start or as a whole
    // component, so "hls.." passes while "..hls" fails. Paths made only of "." and separators,
    // such as "././/.", name the working directory itself and are refused.
    const Case cases[] = {
        {"hls", nullptr},
        {"previews/hls", nullptr},
        {"./hls/", nullptr},
        {"\\hls", nullptr},
        {"hls..", nullptr},
        {"", "f cannot be empty"},
        {"/tmp/hls", "f must be a relative path, got absolute path: /tmp/hls"},
        {"//server/share", "f must be a relative path, got absolute path: //server/share"},
        {"..", "f cannot start with '..': .."},
        {"..hls", "f cannot start with '..': ..hls"},
        {"../hls", "f cannot start with '..': ../hls"},
        {"hls/../..", "f contains directory traversal: hls/../.."},
        {"hls/../other", "f contains directory traversal: hls/../other"},
        {"./../hls", "f contains directory traversal: ./../hls"},
        {".", "f cannot be the working directory: ."},
        {"./", "f cannot be the working directory: ./"},
        {"././/.", "f cannot be the working directory: ././/."},
    };
    for (const auto& c : cases) {
        Status st = validateSafeRelativePath(c.path, "f");
        if (c.message == nullptr) {
            EXPECT_TRUE(st.ok()) << c.path << ": " << st.error().text();
        } else {
            ASSERT_FALSE(st.ok()) << c.path;
            EXPECT_EQ(st.error().text(), c.message);
        }
    }
}

TEST_F(ConfigTest, PreviewFolderThroughASymbolicLinkIsRefused) {
    // Both links are directory links to elsewhere, one at the top level and one inside the real
    // directory "real"; they are refused for being links, wherever they point.
    fs::create_directory(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", "link");
    fs::create_directory("real");
    fs::create_directory_symlink(dir_ / "elsewhere", "real/hls");
    // A link is refused as the whole path, as a leading component before parts that do not exist
    // yet ("./link/sub/deeper"), and as the last component under a real directory.
    for (const char* path : {"link", "link/hls", "./link/sub/deeper", "real/hls"}) {
        Status st = validateSafeRelativePath(path, "webServer.hlsPath");
        ASSERT_FALSE(st.ok()) << path;
        EXPECT_EQ(st.error().text(),
                  std::string("webServer.hlsPath must not pass through a symbolic link: ") + path);
    }
    // A path that does not exist yet under a real directory passes.
    EXPECT_TRUE(validateSafeRelativePath("real/new", "webServer.hlsPath").ok());

    // NewConfig applies the same check to hlsPath and reports it as a validation failure.
    auto cfg = load(withScenes("", R"("webServer": {"hlsPath": "link"})"));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().text(),
              "config validation failed: webServer.hlsPath must not pass "
              "through a symbolic link: link");
}

}  // namespace
}  // namespace trevanik::config

// The log file on a full disk: lines that cannot be written are lost whole, the console says so
// once when writes start failing and once when they work again, and rotation goes on. Runs on a
// small file system of its own (tests/support/small_fs/run.sh).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/logger/logger.h"
#include "backend/logger/rotating_writer.h"
#include "tests/logger/gunzip.h"
#include "tests/logger/stdout_lines.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/manual_clock.h"

namespace trevanik::logger {
namespace {

namespace fs = std::filesystem;
using trevanik::testing::gunzip;
using trevanik::testing::ManualClock;
using trevanik::testing::readLines;
using trevanik::testing::stdoutLines;

// A logger with a log file whose notices run on the test's clock.
std::shared_ptr<Logger> loggerOn(const fs::path& file, const ManualClock& clock) {
    LoggerOptions options;
    options.now = clock.function();
    return Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, file.string(), options);
}

// Takes every free page of the file system while it lives.
class Filler {
  public:
    explicit Filler(fs::path path) : path_(std::move(path)) {
        const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        const std::string chunk(4096, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        while (::write(fd, "f", 1) > 0) {
        }
        ::close(fd);
    }
    ~Filler() { fs::remove(path_); }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

  private:
    fs::path path_;
};

// Bytes that still fit into the file's last page: all that a full disk lets it grow by.
std::uintmax_t roomInLastPage(const fs::path& file) {
    const auto page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
    return (page - fs::file_size(file) % page) % page;
}

class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("TREVANIK_SMALL_FS");
        if (root == nullptr) {
            GTEST_SKIP() << "needs a small file system of its own: run through "
                            "tests/support/small_fs/run.sh";
        }
        dir_ = fs::path(root) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    fs::path dir_;
};

TEST_F(FullDisk, LostLinesAreToldOnTheConsoleAndNoLineIsTorn) {
    const fs::path file = dir_ / "logs" / "trevanik.log";
    constexpr int kWhileFull = 100;
    ManualClock clock;
    const auto console = stdoutLines([&] {
        auto base = loggerOn(file, clock);
        auto log = base->WithModule("main");
        const auto line = [&](const char* what, int n) {
            log->Info(what, "n", fmt::format("{:03d}", n));
        };
        const auto start = fs::file_size(file);
        line("full", 0);
        const auto lineLength = fs::file_size(file) - start;
        // The disk fills up while the last page has room for part of a line, as it may at any
        // moment: that line must not stay in the file torn.
        while (roomInLastPage(file) % lineLength == 0) log->Info("pad");
        {
            Filler filler(dir_ / "filler");
            for (int n = 1; n <= kWhileFull; ++n) line("full", n);
        }
        // The notice that writes work again comes no sooner than a minute after the first.
        clock.advance(std::chrono::minutes(1));
        line("after", 1);
        line("after", 2);
        EXPECT_TRUE(base->Close().ok());
    });

    // Every line in the file is whole; the lines logged while the disk was full are there up to
    // the first that did not fit, and none after it.
    const std::regex whole(
        R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[INFO\] )"
        R"((pad module=main|(full|after) module=main n=([0-9]{3})))");
    const auto lines = readLines(file);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "File logging initialized.");
    std::vector<int> full;
    std::vector<int> after;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, whole)) << "torn line: " << lines[i];
        if (m[2] == "full") full.push_back(std::stoi(m[3]));
        if (m[2] == "after") after.push_back(std::stoi(m[3]));
    }
    ASSERT_FALSE(full.empty());
    for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i], static_cast<int>(i));
    const int lost = kWhileFull - (static_cast<int>(full.size()) - 1);
    EXPECT_GT(lost, 0);
    EXPECT_EQ(after, (std::vector<int>{1, 2}));

    // The console: one line when writes start failing, one when they work again.
    const std::string clockText = R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] )";
    const std::regex failing(
        clockText +
        "ERROR \\[logger\\]: Log file writes are failing, lines are being lost "
        "path=" +
        file.string() + " error=write: no space left on device");
    const std::regex working(clockText + "WARN \\[logger\\]: Log file writes work again path=" +
                             file.string() + " lostLines=" + std::to_string(lost));
    std::vector<std::string> notices;
    for (const auto& l : console) {
        if (l.find("Log file writes") != std::string::npos) notices.push_back(l);
    }
    ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(console);
    EXPECT_TRUE(std::regex_match(notices[0], failing)) << notices[0];
    EXPECT_TRUE(std::regex_match(notices[1], working)) << notices[1];
}

// Rotation goes on while the disk is full and after: every line that was written is in the file
// or a backup, whole and once, and the backups are compressed once there is room again.
TEST_F(FullDisk, RotationKeepsWholeLinesAndBackupsCatchUp) {
    const fs::path file = dir_ / "app.log";
    RotationSettings settings;
    settings.maxBytes = 6000;  // more than a page: the disk can fill up inside a file
    settings.maxBackups = 0;
    settings.maxAge = std::chrono::hours(0);
    RotatingWriter writer(file.string(), settings);
    std::vector<std::string> written;
    int next = 0;
    const auto write = [&] {
        const std::string line = fmt::format("line {:04d} {}\n", next++, std::string(60, 'x'));
        if (writer.Write(line).ok()) written.push_back(line.substr(0, line.size() - 1));
    };
    for (int i = 0; i < 114; ++i) write();  // a backup, and a current file within its first page
    ASSERT_LT(fs::file_size(file), 4096u);
    if (roomInLastPage(file) % (written.front().size() + 1) == 0) {
        ASSERT_TRUE(writer.Write("odd\n").ok());
        written.push_back("odd");
    }
    writer.waitForMill();  // the backup is compressed while there is room
    {
        Filler filler(dir_ / "filler");
        for (int i = 0; i < 100; ++i) write();  // fills the page, the line after only in part
    }
    while (fs::file_size(file) < 5000) write();
    {
        Filler filler(dir_ / "filler");
        for (int i = 0; i < 100; ++i) write();  // up to the limit, then rotates onto no room
        writer.waitForMill();
        int plain = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            plain += entry.path() != file && entry.path().extension() == ".log";
        }
        EXPECT_EQ(plain, 1) << "the newest backup waits for room to be compressed";
    }
    for (int i = 0; i < 150; ++i) write();
    writer.waitForMill();
    ASSERT_TRUE(writer.Close().ok());

    std::vector<std::string> found;
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path() != file) backups.push_back(entry.path());
    }
    std::sort(backups.begin(), backups.end());
    ASSERT_GE(backups.size(), 3u);
    for (const auto& backup : backups) {
        ASSERT_EQ(backup.extension(), ".gz") << backup;
        std::string text = gunzip(backup);
        for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            found.push_back(text.substr(start, nl - start));
        }
        EXPECT_EQ(text.back(), '\n');
    }
    for (const auto& line : readLines(file)) found.push_back(line);
    EXPECT_EQ(found, written);
    EXPECT_LT(static_cast<int>(written.size()), next);  // the full disk did refuse lines
}

// The console's notices about the log file, in order.
std::vector<std::string> noticesIn(const std::vector<std::string>& console) {
    std::vector<std::string> notices;
    for (const auto& l : console) {
        if (l.find("file logging") != std::string::npos ||
            l.find("Log file writes") != std::string::npos) {
            notices.push_back(l);
        }
    }
    return notices;
}

// A disk that is full when the program starts: the lines are lost whole meanwhile, and the file
// gets its lines again once there is room, with the count of those lost.
TEST_F(FullDisk, ALogFileThatCannotBeWrittenAtStartComesBackOnceThereIsRoom) {
    const fs::path file = dir_ / "trevanik.log";
    std::unique_ptr<Filler> filler = std::make_unique<Filler>(dir_ / "filler");
    ManualClock clock;
    const auto console = stdoutLines([&] {
        auto base = loggerOn(file, clock);
        auto log = base->WithModule("main");
        for (int n = 0; n < 5; ++n) log->Info("while full", "n", n);
        filler.reset();
        clock.advance(std::chrono::minutes(1));
        log->Info("room again");
        EXPECT_TRUE(base->Close().ok());
    });

    const auto notices = noticesIn(console);
    ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(console);
    const std::string clockText = R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] )";
    EXPECT_TRUE(std::regex_match(
        notices[0],
        std::regex(clockText + "ERROR \\[logger\\]: Failed to initialize file logging path=" +
                   file.string() + " error=.*no space left on device")))
        << notices[0];
    // The first line and the five logged while full.
    EXPECT_TRUE(std::regex_match(
        notices[1], std::regex(clockText + "WARN \\[logger\\]: Log file writes work again path=" +
                               file.string() + " lostLines=6")))
        << notices[1];
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("[INFO] room again module=main"));
}

// With a few bytes left in the file's last page a short line still fits now and then: that does
// not end the episode, which has one ERROR and one WARN line however often it happens.
TEST_F(FullDisk, ShortLinesThatStillFitDoNotMakeTheNoticesFlap) {
    const fs::path file = dir_ / "trevanik.log";
    std::size_t written = 0;  // short lines that fitted
    ManualClock clock;
    const auto console = stdoutLines([&] {
        auto base = loggerOn(file, clock);
        auto log = base->WithModule("main");
        // Room for a few short lines in the last page, never for a long one.
        while (roomInLastPage(file) < 400) log->Info("pad");
        {
            Filler filler(dir_ / "filler");
            for (int n = 0; n < 10; ++n) {
                log->Info("long", "text", std::string(5000, 'x'));
                const auto before = fs::file_size(file);
                log->Info("short", "n", n);
                written += fs::file_size(file) > before;
            }
        }
        EXPECT_GE(written, 3u) << "short lines should have fitted now and then";
        clock.advance(std::chrono::minutes(1));
        log->Info("room again");
        EXPECT_TRUE(base->Close().ok());
    });
    const auto notices = noticesIn(console);
    ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(notices);
    EXPECT_THAT(notices[0], ::testing::HasSubstr("ERROR [logger]: Log file writes are failing"));
    EXPECT_THAT(notices[1], ::testing::HasSubstr("WARN [logger]: Log file writes work again"));
    EXPECT_THAT(notices[1], ::testing::HasSubstr("lostLines=" + std::to_string(20 - written)));
}

// Another writer fills the disk and frees it every 3 s: the free space swings far across the
// 64 KiB that count as room. The console gets at most one ERROR and one WARN line a minute, the
// WARN lines together counting every line that did not reach the file.
TEST_F(FullDisk, AFreeSpaceThatSwingsGivesAtMostOnePairOfNoticesAMinute) {
    const fs::path file = dir_ / "trevanik.log";
    constexpr int kSwings = 25;  // of 6 s each: 2.5 minutes
    constexpr int kLinesWhileFull = 3;
    ManualClock clock;
    int logged = 0;
    const auto console = stdoutLines([&] {
        auto base = loggerOn(file, clock);
        auto log = base->WithModule("main");
        for (int swing = 0; swing < kSwings; ++swing) {
            {
                Filler filler(dir_ / "filler");
                for (int n = 0; n < kLinesWhileFull; ++n, ++logged) {
                    log->Info("swing", "text", std::string(500, 'x'));
                }
                clock.advance(std::chrono::seconds(3));
            }
            log->Info("room");
            ++logged;
            clock.advance(std::chrono::seconds(3));
        }
        clock.advance(std::chrono::minutes(1));
        log->Info("calm");
        ++logged;
        EXPECT_TRUE(base->Close().ok());
    });

    const auto notices = noticesIn(console);
    ASSERT_FALSE(notices.empty());
    std::size_t errors = 0;
    std::size_t toldLost = 0;
    const std::regex lostLines(R"(lostLines=([0-9]+)$)");
    for (std::size_t i = 0; i < notices.size(); ++i) {
        // They alternate, beginning with the ERROR and ending with the WARN after the calm.
        const bool error = i % 2 == 0;
        EXPECT_THAT(notices[i], ::testing::HasSubstr(error ? "ERROR [logger]: Log file writes are "
                                                             "failing"
                                                           : "WARN [logger]: Log file writes work "
                                                             "again"));
        errors += error;
        std::smatch m;
        if (!error && std::regex_search(notices[i], m, lostLines)) toldLost += std::stoul(m[1]);
    }
    EXPECT_EQ(notices.size() % 2, 0u) << ::testing::PrintToString(notices);
    // 150 s of swings: a pair in each minute begun, where unlimited notices would make 25 pairs.
    EXPECT_LE(errors, 3u) << ::testing::PrintToString(notices);
    // "File logging initialized." is the one line in the file that was not logged.
    const std::size_t inFile = readLines(file).size() - 1;
    EXPECT_EQ(toldLost, static_cast<std::size_t>(logged) - inFile);
    EXPECT_GE(toldLost, static_cast<std::size_t>(kSwings));
}

}  // namespace
}  // namespace trevanik::logger

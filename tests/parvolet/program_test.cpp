// The parvolet program as its parent sees it: arguments, exit codes and console streams.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "test_support.h"

namespace parvolet {
namespace {

using test::ProcessResult;

using test::kParvolet;

// Any argument count other than one input and one output folder, with options only before them,
// gets the usage text on standard output, exit code 1 and nothing on standard error; an option
// after the two positional arguments counts as an extra argument.
TEST(Program, WrongArgumentCountsPrintUsageAndFail) {
    const std::vector<std::vector<std::string>> cases = {
        {kParvolet},
        {kParvolet, "in.mp4"},
        {kParvolet, "in.mp4", "out", "extra"},
        {kParvolet, "in.mp4", "out", "--no-js"},
        {kParvolet, "--no-js", "in.mp4"},
    };
    for (const auto& argv : cases) {
        const ProcessResult result = test::run(argv);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 1) << argv.size();
        const auto out = test::lines(result.out);
        // The usage is checked by its line count and its first line, so adding or removing a usage
        // line changes the expected 23.
        ASSERT_EQ(out.size(), 23u) << result.out;
        EXPECT_EQ(out[0], "Usage: " + kParvolet + " [OPTIONS] <input_source> <output_directory>");
        EXPECT_TRUE(result.err.empty());
    }
}

// With an empty argument vector there is no argv[0] to print, and the usage line names the program
// plainly as parvolet instead of by its path.
TEST(Program, EmptyArgumentVectorDoesNotCrash) {
    const ProcessResult result = test::Child({}, kParvolet).wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(test::lines(result.out).at(0),
              "Usage: parvolet [OPTIONS] <input_source> <output_directory>");
}

TEST(Program, ValidationFailuresGoToStandardErrorWithoutBanner) {
    test::TempDir dir;
    test::writeFile(dir.file("in.mp4"), "x");
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> errors;
    };
    // An uppercase HTTP scheme and a udp address are not taken as addresses here: both are
    // reported as missing input files.
    std::vector<Case> cases = {
        {{kParvolet, dir.file("none.mp4"), dir.path()},
         {"Input file does not exist: " + dir.file("none.mp4")}},
        {{kParvolet, "HTTP://example.com", dir.path()},
         {"Input file does not exist: HTTP://example.com"}},
        {{kParvolet, "udp://127.0.0.1:5000", dir.path()},
         {"Input file does not exist: udp://127.0.0.1:5000"}},
        {{kParvolet, dir.file("in.mp4"), dir.file("missing")},
         {"Output directory does not exist: " + dir.file("missing"),
          "Please create the directory first: mkdir -p " + dir.file("missing")}},
        {{kParvolet, "--no-js", dir.file("in.mp4"), dir.file("in.mp4")},
         {"Output path is not a directory: " + dir.file("in.mp4")}},
    };
    // Inputs that are neither regular files nor addresses: refused at once (a FIFO would
    // otherwise block the run for ever, waiting for a writer).
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // A FIFO, a folder and a character device all fail the regular-file check.
    for (const std::string& input :
         {dir.file("fifo"), dir.path().string(), std::string("/dev/null")}) {
        cases.push_back({{kParvolet, input, dir.path()},
                         {"Input is neither a regular file nor a supported address: " + input}});
    }
    if (geteuid() == 0) {  // root writes anywhere but into /proc
        cases.push_back({{kParvolet, dir.file("in.mp4"), "/proc"},
                         {"Output directory is not writable: /proc", "Please check permissions"}});
    }
    // Each standard-error line must be a bracketed timestamp, the [ERROR] tag and the message;
    // only the message is captured and compared.
    const std::regex errorLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[ERROR\] (.*))");
    for (const auto& item : cases) {
        // The twenty-second limit bounds the wait, so a run that hangs, as one reading the FIFO
        // would, shows up as a failure.
        const ProcessResult result = test::Child(item.argv).wait(std::chrono::seconds(20));
        EXPECT_EQ(result.exitCode, 1);
        // Standard output stays empty: these failures come before any banner is printed.
        EXPECT_TRUE(result.out.empty()) << result.out;
        const auto errors = test::lines(result.err);
        // The line count is exact, so an extra or repeated error line fails the case.
        ASSERT_EQ(errors.size(), item.errors.size()) << result.err;
        for (size_t i = 0; i < errors.size(); ++i) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(errors[i], match, errorLine)) << errors[i];
            EXPECT_EQ(match[1].str(), item.errors[i]);
        }
    }
}

TEST(Program, FFmpegIsNeverLinked) {
    // readelf -d prints the dynamic section, whose NEEDED entries name, in brackets, each shared
    // library the binary depends on.
    const ProcessResult result = test::run({"/usr/bin/readelf", "-d", kParvolet});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // At least one NEEDED entry must exist, or the loop below would pass on empty output.
    ASSERT_NE(result.out.find("NEEDED"), std::string::npos);
    for (const auto& line : test::lines(result.out)) {
        if (line.find("NEEDED") == std::string::npos) continue;
        // The bracket before the name matches only at the start of a library name, which covers
        // libavcodec, libavformat, libswscale and the like.
        EXPECT_EQ(line.find("[libav"), std::string::npos) << line;
        EXPECT_EQ(line.find("[libsw"), std::string::npos) << line;
    }
}

// A page run whose browser cannot start says why once, with the hint where the browser is looked
// for only when it is the program that is missing.
TEST(Program, WebPageWhoseBrowserCannotStartFailsClearly) {
    struct Case {
        std::string name;
        std::string environment;         // NAME=value
        std::vector<std::string> cause;  // how the first ERROR lines begin
        std::string causeEnds;           // how the first one ends
    };
    const std::vector<Case> cases = {
        {"no browser program",
         "PARVOLET_CHROMIUM=/nonexistent/chromium",
         {"Chromium not found: /nonexistent/chromium",
          "Make sure Chromium is installed at /nonexistent/chromium (or name its program in "
          "PARVOLET_CHROMIUM)"},
         "/nonexistent/chromium"},
        // No folder can be made there for the browser's profile.
        {"a temporary folder that takes no folder",
         "TMPDIR=/proc",
         {"Failed to create a temporary Chromium profile: /proc/parvolet-chromium-"},
         ": no such file or directory"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::TempDir dir;
        // Set for the program only: the test's own temporary folders need the real one.
        const ProcessResult result = test::run({"/usr/bin/env", item.environment, kParvolet,
                                                "--no-js", "https://example.com", dir.path()});
        EXPECT_EQ(result.exitCode, 1);
        // Unlike validation failures, these runs print the banner and the backend choice on
        // standard output before they fail.
        EXPECT_NE(result.out.find("[INFO ] === Parvolet ==="), std::string::npos);
        EXPECT_NE(result.out.find("[INFO ] Using Chromium backend (DevTools)..."),
                  std::string::npos);
        std::vector<std::string> texts;
        for (const auto& line : test::lines(result.err)) {
            // Dropping 30 characters removes the 21-character bracketed timestamp, a space, the
            // 7-character [ERROR] tag and another space, leaving the message.
            if (line.find("] [ERROR] ") != std::string::npos) texts.push_back(line.substr(30));
        }
        std::vector<std::string> expected = item.cause;
        // After its cause, the failure is reported once by each layer it passes through, in this
        // order from the backend outwards.
        expected.insert(expected.end(),
                        {"Chromium backend failed to initialize",
                         "Failed to create browser backend", "Failed to open input source",
                         "Failed to open input file", "Failed to initialize Parvolet"});
        // An exact count catches a cause reported twice or a layer that stays silent.
        ASSERT_EQ(texts.size(), expected.size()) << result.err;
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i].rfind(expected[i], 0), 0u) << texts[i];
        }
        // Only the first line's ending is checked: the missing program's path, or the error text
        // from the failed folder creation.
        EXPECT_TRUE(texts[0].ends_with(item.causeEnds)) << texts[0];
        EXPECT_EQ(result.out.find("Process completed successfully"), std::string::npos);
    }
}

// A playlist whose variant is itself, two that name each other, and a concat list whose entry is
// itself: FFmpeg would follow them without end (its memory growing by hundreds of megabytes a
// second). They are refused.
TEST(Program, ListsThatNameThemselvesAreRefused) {
    test::TempDir dir;
    // A master playlist whose only variant is the given name.
    const auto master = [](const std::string& variant) {
        return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n" + variant + "\n";
    };
    test::writeFile(dir.file("self.m3u8"), master("self.m3u8"));
    test::writeFile(dir.file("a.m3u8"), master("b.m3u8"));
    test::writeFile(dir.file("b.m3u8"), master("a.m3u8"));
    test::writeFile(dir.file("self.ffconcat"), "ffconcat version 1.0\nfile self.ffconcat\n");
    // For the pair, only the shared ending is matched, so the refusal may name either file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"self.m3u8", "[ERROR] Input refused: the playlist " + dir.file("self.m3u8") +
                          " names itself, directly or through other playlists"},
        {"a.m3u8", " names itself, directly or through other playlists"},
        {"self.ffconcat",
         "[ERROR] Input refused: a list names itself, directly or through other lists"},
    };
    for (const auto& [name, refusal] : cases) {
        test::TempDir out;
        const ProcessResult result =
            test::Child({kParvolet, dir.file(name), out.path()}).wait(std::chrono::seconds(60));
        ASSERT_TRUE(result.exited) << name << ": still running after a minute";
        EXPECT_EQ(result.exitCode, 1) << name;
        EXPECT_NE(result.err.find(refusal), std::string::npos) << name << "\n" << result.err;
        // The refusal must also end start-up with the general initialization failure.
        EXPECT_NE(result.err.find("[ERROR] Failed to initialize Parvolet"), std::string::npos);
    }
}

}  // namespace
}  // namespace parvolet

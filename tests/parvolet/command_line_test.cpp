/*
 * Tests the command-line layer: parseArguments turns an argv into an optional HLSConfig,
 * printUsage prints the help text, isStreamUri checks an address's scheme, and validateInput and
 * validateOutputDirectory check paths before a run. Each call runs inside captureOutput, so the
 * test can check stdout and stderr separately. A rejected argv prints usage on stdout, and a
 * failed check prints error lines on stderr.
 */
#include "parvolet/command_line.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"

namespace parvolet {
namespace {

using test::captureOutput;

// One row of the argument table. The expected input, output and JavaScript flag are only compared
// when the row is accepted.
struct ArgumentCase {
    std::vector<const char*> argv;
    bool accepted;
    std::string input;
    std::string output;
    bool javaScript;
};

TEST(CommandLine, ArgumentRules) {
    // Exactly two positionals are accepted, and --no-js counts only before them. A leading
    // "--help" is not treated as an option here: it becomes the input like any other word.
    const std::vector<ArgumentCase> cases = {
        {{"pv"}, false, "", "", true},
        {{"pv", "in.mp4"}, false, "", "", true},
        {{"pv", "in.mp4", "out"}, true, "in.mp4", "out", true},
        {{"pv", "in.mp4", "out", "extra"}, false, "", "", true},
        {{"pv", "--no-js", "https://x.example", "out"}, true, "https://x.example", "out", false},
        {{"pv", "in.mp4", "out", "--no-js"}, false, "", "", true},
        {{"pv", "--no-js", "in.mp4"}, false, "", "", true},
        {{"pv", "--no-js", "in.mp4", "out", "x"}, false, "", "", true},
        {{"pv", "--help", "out"}, true, "--help", "out", true},
    };
    for (const auto& item : cases) {
        std::optional<HLSConfig> config;
        const auto captured = captureOutput(
            [&] { config = parseArguments(static_cast<int>(item.argv.size()), item.argv.data()); });
        // Failures are labelled with the argument count and the last argument, which tells the
        // rows apart.
        SCOPED_TRACE(::testing::PrintToString(item.argv.size()) + " arguments, first " +
                     item.argv.back());
        ASSERT_EQ(config.has_value(), item.accepted);
        if (!item.accepted) {
            // The usage line names argv[0] as given, so "pv" here.
            EXPECT_EQ(test::lines(captured.out).at(0),
                      "Usage: pv [OPTIONS] <input_source> <output_directory>");
            continue;
        }
        // An accepted argv prints nothing at all.
        EXPECT_TRUE(captured.out.empty());
        EXPECT_EQ(config->inputUri, item.input);
        EXPECT_EQ(config->outputDir, item.output);
        EXPECT_EQ(config->enableJavaScript, item.javaScript);
        // No argv in the table changes these defaults: segment duration 2 and video bitrate
        // 2500000.
        EXPECT_EQ(config->segmentDuration, 2);
        EXPECT_EQ(config->videoBitrate, 2500000);
    }
}

TEST(CommandLine, EmptyArgumentVectorStillPrintsUsage) {
    // With argc 0 and a null argv there is no program name, so usage falls back to "parvolet".
    const char* const* none = nullptr;
    std::optional<HLSConfig> config;
    const auto captured = captureOutput([&] { config = parseArguments(0, none); });
    EXPECT_FALSE(config.has_value());
    EXPECT_EQ(test::lines(captured.out).at(0),
              "Usage: parvolet [OPTIONS] <input_source> <output_directory>");
}

TEST(CommandLine, UsageTextIsComplete) {
    const auto captured = captureOutput([] { printUsage("prog"); });
    const auto text = test::lines(captured.out);
    ASSERT_EQ(text.size(), 23u);
    EXPECT_EQ(text[3], "  --no-js           Disable JavaScript injection (no cookie auto-accept)");
    EXPECT_EQ(text[15], "  Browser:    http://url or https://url (OBS CEF browser)");
    EXPECT_EQ(text[18], "  prog video.mp4 /path/to/output");
    EXPECT_EQ(text[22].rfind("  prog --no-js https://", 0), 0u);
    EXPECT_EQ(text[22].substr(text[22].size() - 16), " /path/to/output");
}

// Matching is exact and starts at the first character. Uppercase, a leading space, and schemes
// outside the list (udp, rtsps) are all rejected.
TEST(CommandLine, StreamAddressesAreRecognisedByExactScheme) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://a", true},   {"https://a", true},  {"rtmp://a", true},
        {"rtmps://a", true},  {"rtsp://a", true},   {"srt://1.2.3.4:9000", true},
        {"ndi://cam", true},  {"HTTP://a", false},  {"udp://a", false},
        {"rtsps://a", false}, {"video.mp4", false}, {" http://a", false},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(isStreamUri(input), expected) << input;
}

TEST(CommandLine, InputMustBeAStreamOrAReadableFile) {
    test::TempDir dir;
    test::writeFile(dir.file("in.mp4"), "x");
    bool accepted = false;
    // An existing local file is accepted even though it is no stream address.
    auto captured = captureOutput([&] { accepted = validateInput(dir.file("in.mp4")); });
    EXPECT_TRUE(accepted);
    captured = captureOutput([&] { accepted = validateInput("srt://127.0.0.1:1"); });
    EXPECT_TRUE(accepted);
    captured = captureOutput([&] { accepted = validateInput("HTTP://example.com"); });
    EXPECT_FALSE(accepted);
    EXPECT_NE(captured.err.find("[ERROR] Input file does not exist: HTTP://example.com"),
              std::string::npos);
}

TEST(CommandLine, OutputDirectoryChecks) {
    test::TempDir dir;
    test::writeFile(dir.file("file"), "x");
    // Root may write anywhere it has permissions for; /proc takes no new files from anyone.
    std::string unwritable = "/proc";
    // A non-root user cannot create files in a directory whose owner lacks write permission, so
    // that directory serves as the unwritable case.
    if (geteuid() != 0) {
        std::filesystem::create_directory(dir.file("locked"));
        std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_exec);
        unwritable = dir.file("locked");
    }
    struct Case {
        std::string path;
        bool accepted;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {dir.path(), true, {}},
        {dir.file("missing"),
         false,
         {"Output directory does not exist: " + dir.file("missing"),
          "Please create the directory first: mkdir -p " + dir.file("missing")}},
        {dir.file("file"), false, {"Output path is not a directory: " + dir.file("file")}},
        {unwritable,
         false,
         {"Output directory is not writable: " + unwritable, "Please check permissions"}},
    };
    for (const auto& item : cases) {
        bool accepted = false;
        const auto captured = captureOutput([&] { accepted = validateOutputDirectory(item.path); });
        EXPECT_EQ(accepted, item.accepted) << item.path;
        const auto errors = test::lines(captured.err);
        ASSERT_EQ(errors.size(), item.errors.size()) << captured.err;
        for (size_t i = 0; i < errors.size(); ++i) {
            // Everything up to and including "] [ERROR] " (10 characters) is cut off, so the
            // timestamp does not affect the comparison.
            EXPECT_EQ(errors[i].substr(errors[i].find("] [ERROR] ") + 10), item.errors[i]);
        }
    }
    // The check must leave no file named with ".write_test_" behind in the directory it accepted.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".write_test_"), std::string::npos);
    }
}

}  // namespace
}  // namespace parvolet

/*
 * Tests ConsoleLog's line format: a bracketed local timestamp, the level name padded to five
 * characters, then the message unchanged. INFO and WARN lines go to stdout and ERROR lines to
 * stderr. With no setup, a debug message reaches neither stream.
 */
#include "parvolet/console_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace parvolet {
namespace {

using test::captureOutput;

TEST(ConsoleLog, LevelWordsArePaddedToFive) {
    EXPECT_EQ(ConsoleLog::levelName(LogLevel::DEBUG), "DEBUG");
    EXPECT_EQ(ConsoleLog::levelName(LogLevel::INFO), "INFO ");
    EXPECT_EQ(ConsoleLog::levelName(LogLevel::WARN), "WARN ");
    EXPECT_EQ(ConsoleLog::levelName(LogLevel::ERROR), "ERROR");
    // An out-of-range level gives "UNKNOWN", which is seven letters and not padded.
    EXPECT_EQ(ConsoleLog::levelName(static_cast<LogLevel>(7)), "UNKNOWN");
}

TEST(ConsoleLog, LinesCarryLocalTimeAndLevelOnTheRightStream) {
    const auto captured = captureOutput([] {
        ConsoleLog::info("hello");
        ConsoleLog::warn("careful");
        ConsoleLog::error("broken");
        ConsoleLog::debug("hidden");
    });
    // A 19-character stamp: a ten-character date, a space, and an eight-character time, all inside
    // brackets.
    const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
    const auto out = test::lines(captured.out);
    ASSERT_EQ(out.size(), 2u) << captured.out;
    EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(\[[-0-9: ]{19}\] \[INFO \] hello)")));
    EXPECT_TRUE(std::regex_match(out[1], std::regex(R"(\[[-0-9: ]{19}\] \[WARN \] careful)")));
    EXPECT_TRUE(std::regex_search(out[0], stamp));
    EXPECT_TRUE(
        std::regex_match(captured.err, std::regex(R"(\[[-0-9: ]{19}\] \[ERROR\] broken\n)")));
    EXPECT_EQ(captured.out.find("hidden"), std::string::npos);
    EXPECT_EQ(captured.err.find("hidden"), std::string::npos);
}

TEST(ConsoleLog, EmptyAndMultiLineMessagesAreWrittenUnchanged) {
    const auto captured = captureOutput([] {
        ConsoleLog::info("");
        ConsoleLog::info("a\nb");
    });
    // An empty message still leaves "[INFO ] " with its trailing space. An embedded newline is
    // written raw, so "b" starts a line with no prefix.
    EXPECT_TRUE(std::regex_match(
        captured.out,
        std::regex(R"(\[[-0-9: ]{19}\] \[INFO \] \n\[[-0-9: ]{19}\] \[INFO \] a\nb\n)")))
        << captured.out;
}

}  // namespace
}  // namespace parvolet

// What a commit writes loads again: commits of 1 and 4 MB whose unknown member nests arrays 125
// deep are answered truthfully, the file they leave is read by the next start, and trevanik's
// memory stays within bounds meanwhile.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/main/trevanik_process.h"

namespace trevanik::testing {
namespace {

using namespace std::chrono_literals;
using webserver::testing::clientTextFrame;

constexpr long kMostMemoryGrowthKb = 300 * 1024;

// The most memory the process has held so far, in KB; -1 when /proc does not say.
long peakMemoryKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A schedule of one program and, under a key no program knows, about `bytes` of arrays nested
// 125 deep, one nest after another.
std::string deeplyNestedDocument(std::size_t bytes) {
    const std::string nest = std::string(125, '[') + std::string(125, ']');
    std::string doc = scheduleDocument(1);
    doc.pop_back();  // the document's closing brace
    doc += R"(,"notes":[)";
    for (bool first = true; doc.size() < bytes; first = false) doc += (first ? "" : ",") + nest;
    return doc + "]}";
}

TEST(CommitSize, DeeplyNestedCommitsAreWrittenSoThatTheNextStartLoadsThem) {
    for (const std::size_t bytes : {1'000'000, 4'000'000}) {
        SCOPED_TRACE(bytes);
        TrevanikProcess t("", scheduleDocument(2));
        ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
        ASSERT_TRUE(t.watchesSchedule()) << t.output();
        const auto schedule = t.folder() / "schedule.json";
        const long peakBefore = peakMemoryKb(t.pid());
        ASSERT_GT(peakBefore, 0);

        auto c = t.webSocket("127.0.0.2");
        ASSERT_NE(c, nullptr);
        const std::string document = deeplyNestedDocument(bytes);
        ASSERT_TRUE(
            c->send(clientTextFrame(R"({"action":"commitSchedule","payload":)" + document + "}")));
        const std::string answer = c->readUntil("commit", 60s);
        // The reload that the write brings comes after the answer.
        ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory", 2)) << t.output();
        const long growth = peakMemoryKb(t.pid()) - peakBefore;
        const auto written = std::filesystem::file_size(schedule);
        std::cout << bytes << " bytes sent: " << written << " bytes written, memory grew by "
                  << growth / 1024 << " MB\n";
        ASSERT_NE(answer.find("commitSuccess"), std::string::npos) << answer.substr(0, 300);
        EXPECT_LT(growth, kMostMemoryGrowthKb);
        EXPECT_LT(written, 10 * document.size());
        EXPECT_EQ(t.count("Failed to reload schedule"), 0u) << t.output();

        ASSERT_EQ(t.stop(), 0);
        t.restart();
        ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory")) << t.output();
        EXPECT_EQ(t.count("program_count=1"), 1u) << t.output();
        EXPECT_EQ(t.count("[ERROR]"), 0u) << t.output();
        EXPECT_EQ(t.count(" ERROR "), 0u) << t.output();
        ASSERT_EQ(t.stop(), 0);
    }
}

}  // namespace
}  // namespace trevanik::testing

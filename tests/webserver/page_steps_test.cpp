// The real parvolet's standard error through the filter of the source previews: a page run's
// start steps, as parvolet writes them, are the steps the filter reads, and none of their lines
// reaches the error tail that an operator is shown.
#include <signal.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/webserver/internal/sourcepreview/limited_writer.h"
#include "backend/webserver/internal/sourcepreview/step_filter.h"
#include "platform/linux/process/process.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/poll_until.h"
#include "tests/webserver/page_server.h"

namespace trevanik::webserver::sourcepreview {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A page run on a busy machine may take many seconds to its first segment.
constexpr std::chrono::milliseconds kFirstSegmentLimit = 90s;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each step the filter reads, line by line, from `output`.
std::vector<std::string> stepsOf(std::string_view output) {
    StepFilter filter(std::make_shared<LimitedWriter>(1 << 20));
    std::vector<std::string> steps;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::size_t size = end == std::string_view::npos ? output.size() : end + 1;
        filter.Write(output.substr(0, size));
        output.remove_prefix(size);
        const std::string step = filter.step();
        if (!step.empty() && (steps.empty() || step != steps.back())) steps.push_back(step);
    }
    return steps;
}

TEST(PreviewStepFilter, ReadsTheStepsOfARealPageRunAndKeepsThemOutOfTheTail) {
    testing::PageServer pages;
    ASSERT_NE(pages.port(), 0);
    trevanik::testing::TempDir dir;
    const auto folder = dir.path() / "preview-1";
    std::filesystem::create_directory(folder);

    auto tail = std::make_shared<LimitedWriter>(1 << 20);
    StepFilter filter(tail);
    std::mutex mu;
    std::string output;
    std::string error;
    auto child = platform::process::Child::start(
        std::string(PARVOLET_DIR) + "/parvolet", {pages.url("still"), folder.string()},
        [&](std::string_view bytes) {
            filter.Write(bytes);
            std::lock_guard lock(mu);
            output.append(bytes);
        },
        error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(trevanik::testing::pollUntil(
        [&] { return readAll(folder / "playlist.m3u8").find("#EXTINF:") != std::string::npos; },
        kFirstSegmentLimit, "the run's first segment"));
    ASSERT_TRUE(child->signalGroup(SIGTERM, error)) << error;
    child->collect();
    filter.Finish();

    EXPECT_THAT(filter.step(), StartsWith("first segment")) << output;
    EXPECT_THAT(tail->text(), Not(HasSubstr("[STEP ]"))) << tail->text();
    std::vector<std::string> names;
    for (const std::string& step : stepsOf(output))
        names.push_back(step.substr(0, step.find(" (")));
    EXPECT_THAT(names, ElementsAre("display", "browser start", "page load", "first picture",
                                   "first segment"))
        << output;
}

}  // namespace
}  // namespace trevanik::webserver::sourcepreview

// A run of trevanik leaves the user's home and the temporary folder as it found them.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/main/trevanik_process.h"
#include "tests/support/child_process/child_process.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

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

}  // namespace
}  // namespace trevanik::testing

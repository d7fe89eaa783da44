// A crowd's flood of the log on the test's clock: two minutes of it are half a million lines,
// seconds of work, far too slow under a sanitizer to be worth it there.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/logger/logger.h"
#include "tests/logger/stdout_lines.h"
#include "tests/support/peer_key/peer_key.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/manual_clock.h"

namespace trevanik::logger {
namespace {

using namespace std::chrono_literals;
using trevanik::testing::ManualClock;
using trevanik::testing::peerKey;
using trevanik::testing::stdoutLines;
using trevanik::testing::TempDir;

// A crowd of 64 addresses, each sending 60 requests a second whose Host is 300 bytes 0xFF, which
// the web server refuses and logs at DEBUG: the file shows each such byte as the four characters
// "\xff". An address's requests of a second come one after another, so that each address, coming
// after the others have spent the total, still gets its fair part. However the text swells, the
// file grows no faster than 10 MB in half an hour.
TEST(ClientFlood, ACrowdWhoseTextTheFileEscapesFillsItNoFasterThanTenMegabytesInHalfAnHour) {
    constexpr std::uintmax_t kMostAMinute = 10 * 1024 * 1024 / 30;
    ManualClock clock;
    LoggerOptions options;
    options.now = clock.function();
    TempDir dir;
    const auto file = dir / "trevanik.log";
    const std::string host(300, '\xff');
    std::vector<std::pair<AddressKey, std::string>> crowd;
    for (int i = 1; i <= 64; ++i) {
        const std::string address = "127.1.0." + std::to_string(i);
        crowd.emplace_back(peerKey(address), address + ":40000");
    }
    std::uintmax_t growth = 0;
    (void)stdoutLines([&] {
        auto log =
            Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, file.string(), options)
                ->WithModule("webserver");
        std::uintmax_t atSecondMinute = 0;
        for (int second = 0; second < 120; ++second) {
            if (second == 60) atSecondMinute = std::filesystem::file_size(file);
            for (const auto& [key, remoteAddr] : crowd) {
                for (int request = 0; request < 60; ++request) {
                    log->ClientDebug({key, ClientKind::Request},
                                     "Request refused for its Host header", "host", host,
                                     "remoteAddr", remoteAddr, "status", 400);
                }
            }
            clock.advance(1s);
        }
        growth = std::filesystem::file_size(file) - atSecondMinute;
    });
    EXPECT_LE(growth, kMostAMinute);
    // The flood is told, not silenced.
    EXPECT_GT(growth, kMostAMinute / 10);
}

}  // namespace
}  // namespace trevanik::logger

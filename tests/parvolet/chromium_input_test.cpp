// A web page through the real browser engine (Debian's Chromium) whose server takes the request
// and then stalls: the page's first load never finishes, and the input gives up on it after its
// limit (made short here) instead of waiting for ever.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffmpeg_fixture.h"
#include "parvolet/browser/browser_input.h"
#include "parvolet/browser/chromium/chromium_backend.h"
#include "parvolet/hls_segmenter.h"
#include "test_support.h"

namespace parvolet {
namespace {

// Accepts connections on loopback, writes `answer` to each and then neither writes nor closes.
class StallingServer {
  public:
    explicit StallingServer(std::string answer) : answer(std::move(answer)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0 || ::pipe2(wake, O_CLOEXEC) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback server");
        }
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;
    ~StallingServer() {
        ::close(wake[1]);
        thread.join();
        for (const int connection : connections) ::close(connection);
        ::close(wake[0]);
        ::close(listener);
    }

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  private:
    void serve() {
        for (;;) {
            pollfd ready[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) return;
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            connections.push_back(connection);
            if (!answer.empty()) {
                [[maybe_unused]] const auto written =
                    ::write(connection, answer.data(), answer.size());
            }
        }
    }

    std::string answer;
    int listener = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::vector<int> connections;
    std::thread thread;
};

bool chromiumInstalled() {
    return ::access(browser::chromium::ChromiumSettings::fromEnvironment().program.c_str(), X_OK) ==
           0;
}

TEST(ChromiumPage, AFirstLoadThatNeverFinishesEndsTheRunAtTheLimit) {
    if (!chromiumInstalled()) GTEST_SKIP() << "Chromium is not installed";
    struct Case {
        std::string name;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"takes the request and never answers", ""},
        {"sends the head of the page and never the rest",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n"
         "<!doctype html><title>stalled</title><h1>The first half</h1>"},
    };
    constexpr auto limit = std::chrono::milliseconds(3000);
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        StallingServer server(item.answer);
        test::TempDir out;
        HLSConfig config;
        config.inputUri = server.address();
        config.outputDir = out.path();
        InputMaker maker = [&](const std::string&, const HLSConfig& runConfig,
                               std::shared_ptr<FFmpegContext> context) {
            // A busy machine may take the browser a while to start: that is not what is tested.
            browser::BackendMaker patientBrowser = [context](browser::InterruptCheck) {
                auto settings = browser::chromium::ChromiumSettings::fromEnvironment();
                settings.callLimit = std::chrono::seconds(60);
                return std::unique_ptr<browser::BrowserBackend>(
                    browser::chromium::ChromiumBackend::create(context, settings));
            };
            return std::make_unique<browser::BrowserInput>(runConfig, context, patientBrowser,
                                                           std::make_shared<browser::SystemClock>(),
                                                           limit);
        };
        HLSSegmenter segmenter(config, maker);
        bool ran = true;
        const auto started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration runTime{};
        const auto log = test::captureOutput([&] {
            ASSERT_TRUE(segmenter.initialize(test::systemFFmpegDir)) << "no input";
            // Only a run that does not end by itself is interrupted, well after the limit.
            segmenter.setInterruptCallback([&] {
                return std::chrono::steady_clock::now() - started > std::chrono::minutes(2);
            });
            const auto running = std::chrono::steady_clock::now();
            ran = segmenter.run();
            runTime = std::chrono::steady_clock::now() - running;
        });
        EXPECT_FALSE(ran) << log.err;
        EXPECT_NE(log.err.find("[ERROR] Page did not finish loading within 3 s - stopping: " +
                               server.address()),
                  std::string::npos)
            << log.err;
        EXPECT_NE(log.err.find("[ERROR] Failed to process video"), std::string::npos);
        EXPECT_EQ(log.out.find("Processing interrupted by user"), std::string::npos);
        // From the page's request on, which came just before the run.
        EXPECT_GE(runTime, limit - std::chrono::seconds(1));
        EXPECT_LT(runTime, std::chrono::seconds(60));
    }
}

}  // namespace
}  // namespace parvolet

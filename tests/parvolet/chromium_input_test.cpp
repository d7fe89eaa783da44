// Web pages through the real browser engine (Debian's Chromium) whose server stalls: a page that
// never comes ends the run at the first-load limit (made short here) instead of keeping it waiting
// for ever; a page that has come is kept however long the rest of its load takes. And browsers
// that are slow to answer: one at work on its start is waited for beyond the DevTools call limit,
// one that does nothing is given up at the limit with what it waits in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffmpeg_fixture.h"
#include "media_fixture.h"
#include "parvolet/browser/browser_input.h"
#include "parvolet/browser/chromium/chromium_backend.h"
#include "parvolet/hls_segmenter.h"
#include "test_support.h"

namespace parvolet {
namespace {

// Accepts connections on loopback and reads each one's request; the answer its path has is
// written, then the connection neither writes nor closes. A path without an answer gets none.
class StallingServer {
  public:
    explicit StallingServer(std::map<std::string, std::string> answers)
        : answers(std::move(answers)) {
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
        for (const auto& connection : connections) ::close(connection.fd);
        ::close(wake[0]);
        ::close(listener);
    }

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  private:
    struct Connection {
        int fd;
        std::string request;  // until its head is complete
        bool answered = false;
    };

    void serve() {
        for (;;) {
            std::vector<pollfd> ready = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
            for (const auto& connection : connections) {
                ready.push_back({connection.answered ? -1 : connection.fd, POLLIN, 0});
            }
            if (::poll(ready.data(), ready.size(), -1) < 0 || ready[0].revents != 0) return;
            if (ready[1].revents != 0) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections.push_back({fd});
            }
            for (size_t i = 2; i < ready.size(); ++i) {
                if (ready[i].revents != 0) readRequest(connections[i - 2]);
            }
        }
    }

    void readRequest(Connection& connection) {
        char buffer[4096];
        const ssize_t got = ::read(connection.fd, buffer, sizeof buffer);
        if (got <= 0) {
            connection.answered = true;  // nothing more to wait for
            return;
        }
        connection.request.append(buffer, static_cast<size_t>(got));
        if (connection.request.find("\r\n\r\n") == std::string::npos) return;
        connection.answered = true;
        // "GET <path> HTTP/1.1"
        const size_t start = connection.request.find(' ') + 1;
        const std::string path =
            connection.request.substr(start, connection.request.find(' ', start) - start);
        if (const auto answer = answers.find(path); answer != answers.end()) {
            [[maybe_unused]] const auto written =
                ::write(connection.fd, answer->second.data(), answer->second.size());
        }
    }

    std::map<std::string, std::string> answers;
    int listener = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::vector<Connection> connections;
    std::thread thread;
};

std::string htmlAnswer(const std::string& body, size_t contentLength) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(contentLength) + "\r\n\r\n" + body;
}

bool chromiumInstalled() {
    HLSConfig config;
    config.readEnvironment();
    return ::access(config.chromium.c_str(), X_OK) == 0;
}

TEST(ChromiumPage, OnlyAPageThatNeverComesEndsTheRunAtTheFirstLoadLimit) {
    if (!chromiumInstalled()) GTEST_SKIP() << "Chromium is not installed";
    const std::string half = "<!doctype html><title>stalled</title><h1>The first half</h1>";
    const std::string withImage =
        "<!doctype html><title>image</title><h1>A page</h1><img src=\"/never.png\">";
    struct Case {
        std::string name;
        std::map<std::string, std::string> answers;
        bool ends;  // at the limit, or else kept until interrupted
    };
    const std::vector<Case> cases = {
        {"takes the request and never answers", {}, true},
        {"sends the head of the page and never the rest", {{"/", htmlAnswer(half, 100000)}}, false},
        {"answers the page and never its image",
         {{"/", htmlAnswer(withImage, withImage.size())}},
         false},
    };
    // Long enough for a busy machine's browser to have the page come well within it.
    constexpr auto limit = std::chrono::milliseconds(10000);
    constexpr auto keptFor = limit + std::chrono::seconds(5);
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        StallingServer server(item.answers);
        test::TempDir out;
        HLSConfig config;
        config.inputUri = server.address();
        config.outputDir = out.path();
        InputMaker maker = [&](const std::string&, const HLSConfig& runConfig,
                               std::shared_ptr<FFmpegContext> context) {
            HLSConfig pageConfig = runConfig;
            pageConfig.readEnvironment();
            pageConfig.firstLoadLimitMs = static_cast<int32_t>(limit.count());
            // A busy machine may take the browser a while to start: that is not what is tested.
            pageConfig.devToolsCallLimitMs = 60000;
            browser::BackendMaker patientBrowser = [context, pageConfig](browser::InterruptCheck) {
                return std::unique_ptr<browser::BrowserBackend>(
                    browser::chromium::ChromiumBackend::create(context, pageConfig));
            };
            return std::make_unique<browser::BrowserInput>(pageConfig, context, patientBrowser);
        };
        HLSSegmenter segmenter(config, maker);
        bool ran = true;
        std::chrono::steady_clock::duration runTime{};
        const auto log = test::captureOutput([&] {
            ASSERT_TRUE(segmenter.initialize(test::systemFFmpegDir)) << "no input";
            // From the page's request on, which came just before the run.
            const auto running = std::chrono::steady_clock::now();
            segmenter.setInterruptCallback(
                [&] { return std::chrono::steady_clock::now() - running > keptFor; });
            ran = segmenter.run();
            runTime = std::chrono::steady_clock::now() - running;
        });
        const bool stopped = log.err.find("[ERROR] Page did not arrive within 10 s - stopping: " +
                                          server.address()) != std::string::npos;
        EXPECT_EQ(stopped, item.ends) << log.err;
        EXPECT_EQ(ran, !item.ends) << log.err;
        if (item.ends) {
            EXPECT_NE(log.err.find("[ERROR] Failed to process video"), std::string::npos);
            EXPECT_EQ(log.out.find("Processing interrupted by user"), std::string::npos);
            EXPECT_GE(runTime, limit - std::chrono::seconds(1));
            EXPECT_LT(runTime, keptFor);
            continue;
        }
        EXPECT_NE(log.out.find("Page arrived: its document is being shown"), std::string::npos)
            << log.out;
        EXPECT_EQ(log.out.find("CEF page loaded"), std::string::npos) << "the load never ends";
        // Pictures of the page fill the run, not only its first moments.
        const auto streams = test::probePlaylist(out.file("playlist.m3u8"));
        ASSERT_EQ(streams.count("video"), 1u) << test::readFile(out.file("playlist.m3u8"));
        const auto& video = streams.at("video");
        EXPECT_GT(video.lastPts - video.firstPts, 3.0) << video.packets << " pictures";
    }
}

// Stand-ins for the browser (bash scripts given the DevTools pipe on descriptors 3 and 4): one
// that reads the commands and does nothing, and one that works for 1.5 s (three call limits)
// before it answers the first two commands, as a browser starting on a loaded core. The idle one
// is given up after one call limit, or after two where its own start used CPU in the first (as it
// may on a loaded machine); the error says how long it was waited for.
TEST(ChromiumStart, ABrowserAtWorkIsWaitedForAndAnIdleOneIsGivenUpWithWhatItWaitsIn) {
    test::TempDir dir;
    struct Case {
        std::string name;
        std::string script;
        bool starts;
        std::vector<std::string> outHas;
        std::vector<std::string> errHas;
    };
    const std::string answer =
        "printf '{\"id\":1,\"result\":{\"product\":\"Stand-in\"}}\\0"
        "{\"id\":2,\"result\":{}}\\0' >&4\n";
    const std::vector<Case> cases = {
        {"idle",
         "exec cat <&3 >/dev/null\n",
         false,
         {},
         {"[ERROR] Chromium is stuck: no sign of its answer to Browser.getVersion, and its "
          "processes used 0.0",
          "; its main process is sleeping in "}},
        {"at work",
         "end=$(( ${EPOCHREALTIME/./} + 1500000 ))\n"
         "while (( ${EPOCHREALTIME/./} < end )); do :; done\n" +
             answer + "exec cat <&3 >/dev/null\n",
         true,
         {"[WARN ] Chromium is slow (a loaded machine?): still waiting for its answer to "
          "Browser.getVersion, since its processes used",
          "Runtime:  Stand-in"},
         {}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string program = dir.file(item.name + ".sh");
        test::writeFile(program, "#!/bin/bash\n" + item.script);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        HLSConfig config;
        config.chromium = program;
        config.xServer = "";  // headless: the screencast, which asks nothing of the browser first
        config.devToolsCallLimitMs = 500;
        auto context = std::make_shared<FFmpegContext>();
        std::unique_ptr<browser::chromium::ChromiumBackend> backend;
        std::chrono::steady_clock::duration starting{};
        const auto log = test::captureOutput([&] {
            ASSERT_TRUE(context->initialize(test::systemFFmpegDir));
            const auto began = std::chrono::steady_clock::now();
            backend = browser::chromium::ChromiumBackend::create(context, config);
            starting = std::chrono::steady_clock::now() - began;
            if (backend) backend->shutdown();
        });
        EXPECT_EQ(backend != nullptr, item.starts) << log.out << log.err;
        for (const auto& piece : item.outHas) {
            EXPECT_NE(log.out.find(piece), std::string::npos) << piece << "\n" << log.out;
        }
        for (const auto& piece : item.errHas) {
            EXPECT_NE(log.err.find(piece), std::string::npos) << piece << "\n" << log.err;
        }
        if (item.starts) {
            EXPECT_EQ(log.err.find("[ERROR]"), std::string::npos) << log.err;
            continue;
        }
        // The wait it names is the one it had: a call limit at least, and no longer than the
        // start took.
        std::smatch waited;
        ASSERT_TRUE(std::regex_search(
            log.err, waited,
            std::regex(R"(\[ERROR\] Chromium: Browser\.getVersion: no answer within (\d+) ms)")))
            << log.err;
        const long waitedMs = std::stol(waited[1]);
        EXPECT_GE(waitedMs, config.devToolsCallLimitMs) << log.err;
        EXPECT_LE(waitedMs, std::chrono::duration_cast<std::chrono::milliseconds>(starting).count())
            << log.err;
    }
}

}  // namespace
}  // namespace parvolet

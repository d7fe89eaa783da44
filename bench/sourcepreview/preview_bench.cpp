// Time from "startPreview" to "previewReady" through the web server with the real segmenter: a
// local media file, a live SRT stream served on loopback by the ffmpeg command, 8 previews of the
// file started at once from 8 connections (the server allows 8 previews at once), a web page
// served on loopback (a still one and a moving one), and 8 previews of each page started at once.
// Each runs on a server of its own, so that no preview of one, still stopping, takes a place or a
// core from the next. Run it under taskset -c 0,1 for the two cores the page figures are meant
// for. Prints figures; exits with 1 when a preview does not become ready, except page previews
// that the server refused because the machine held no more pages (those are counted apart, with
// the text they got), or when a page preview started at once is answered more than 35 s after it
// was asked.
//
// Usage: preview_bench [--quick] [runs]   (default 5 runs of the file, the stream and each page)
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/poll_until.h"
#include "tests/webserver/page_server.h"
#include "tests/webserver/support.h"

namespace ws = trevanik::webserver::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

// A UDP port that was free a moment ago.
int freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether a UDP socket of this machine is bound to 127.0.0.1:port.
bool udpBound(int port) {
    std::ifstream table("/proc/net/udp");
    const std::string local = fmt::format("0100007F:{:04X}", port);
    for (std::string line; std::getline(table, line);) {
        if (line.find(local) != std::string::npos) return true;
    }
    return false;
}

std::string startPreview(const std::string& uri) {
    return R"({"action":"startPreview","payload":{"inputKind":"ffmpeg_source","uri":")" + uri +
           R"(","inputSettings":{}}})";
}

// A web server whose previews run the real segmenter, `maxPreviews` of them at once (the previews
// started at once are what is measured, not the limit); null when it did not start.
std::unique_ptr<ws::TestServer> previewServer(int maxPreviews) {
    trevanik::webserver::Options options = ws::fastOptions();
    options.previews = {};
    options.previews.programDir = std::filesystem::path(PARVOLET_DIR);
    trevanik::config::WebServerConfig cfg;
    cfg.MaxPreviews = maxPreviews;
    auto server = std::make_unique<ws::TestServer>(cfg, options);
    if (server->port != 0) return server;
    std::fprintf(stderr, "server did not start\n");
    return nullptr;
}

// A console connection; the benchmark cannot go on without it.
std::unique_ptr<ws::WsClient> connectTo(unsigned short port) {
    auto client = ws::WsClient::connect(port);
    if (!client) {
        std::fprintf(stderr, "could not connect to the web server\n");
        std::fflush(stdout);
        std::_Exit(1);  // the server's threads still run: no destructors
    }
    return client;
}

// Milliseconds until "previewReady", or a negative figure when something else came.
double timeToReady(ws::WsClient& client, const std::string& uri) {
    const auto t = Clock::now();
    client.send(startPreview(uri));
    auto reply = client.next(100s);
    const double ms = msSince(t);
    if (!reply || reply->find("previewReady") == std::string::npos) {
        fmt::print("  unexpected reply: {}\n", reply.value_or("(none)"));
        return -1;
    }
    client.send(R"({"action":"stopPreview","payload":{}})");
    return ms;
}

void printFigures(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    fmt::print("{}: median {:.0f} ms, min {:.0f} ms, max {:.0f} ms ({} runs)\n", what,
               ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

// Previews of the page `url` started at once from `atOnce` connections: each one's time to its
// answer. Returns how many neither became ready nor were refused for want of a place on the
// machine, or were answered later than 35 s after they were asked (a time-out is a failure).
int pagesAtOnce(const char* page, const std::string& url, int atOnce) {
    constexpr double kAnswerWithinMs = 35000;
    auto server = previewServer(atOnce);
    if (!server) return atOnce;
    std::vector<std::unique_ptr<ws::WsClient>> clients;
    for (int i = 0; i < atOnce; ++i) clients.push_back(connectTo(server->port));
    // Each connection's answer is timed on a thread of its own: they come in any order.
    std::vector<std::optional<std::string>> replies(clients.size());
    std::vector<double> after(clients.size());
    const auto t = Clock::now();
    for (auto& c : clients) c->send(startPreview(url));
    {
        std::vector<std::jthread> waits;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            waits.emplace_back([&, i] {
                replies[i] = clients[i]->next(100s);
                after[i] = msSince(t);
            });
        }
    }
    std::vector<double> ready;
    std::vector<double> refusedAfter;
    std::map<std::string, int> refused;
    int failed = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto& reply = replies[i];
        const bool late = after[i] > kAnswerWithinMs;
        if (reply && reply->find("previewReady") != std::string::npos) {
            ready.push_back(after[i]);
        } else if (reply && reply->find("Too many web page previews") != std::string::npos) {
            ++refused[*reply];
            refusedAfter.push_back(after[i]);
        } else {
            ++failed;
            fmt::print("  unexpected reply after {:.0f} ms: {}\n", after[i],
                       reply.value_or("(none)"));
            continue;
        }
        if (late) {
            ++failed;
            fmt::print("  answered {:.0f} ms after it was asked (goal: within {:.0f} ms)\n",
                       after[i], kAnswerWithinMs);
        }
    }
    std::sort(ready.begin(), ready.end());
    fmt::print("{} {} web page previews at once: {} ready", atOnce, page, ready.size());
    if (!ready.empty()) {
        fmt::print(", the first after {:.0f} ms, the last after {:.0f} ms", ready.front(),
                   ready.back());
    }
    if (!refusedAfter.empty()) {
        fmt::print("; {} refused, the last after {:.0f} ms", refusedAfter.size(),
                   *std::max_element(refusedAfter.begin(), refusedAfter.end()));
    }
    fmt::print("\n");
    for (const auto& [text, n] : refused) fmt::print("  {} refused: {}\n", n, text);
    server->stop();
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Run bench = bench::begin("preview_bench", argc, argv);
    const int runs = int(bench.number(0, bench.pick(5, 1)));
    const int atOnce = bench.pick(8, 2);
    trevanik::testing::TempDir dir;
    const std::string media = dir.file("clip.mp4");
    if (run(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f "
                        "lavfi -i sine=frequency=440 -t {} -c:v libx264 -preset veryfast -g 60 "
                        "-c:a aac {}",
                        bench.pick(20, 4), media)) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the media file\n");
        return 1;
    }

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    fmt::print("parvolet from {}, {} cores\n", PARVOLET_DIR, CPU_COUNT(&cpus));
    int failed = 0;

    {
        auto server = previewServer(atOnce);
        if (!server) return 1;
        auto client = connectTo(server->port);
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            double t = timeToReady(*client, media);
            if (t >= 0) ms.push_back(t);
        }
        failed += runs - int(ms.size());
        printFigures("local file, startPreview -> previewReady", ms);
        server->stop();  // its previews have ended
    }

    {
        auto server = previewServer(atOnce);
        if (!server) return 1;
        auto client = connectTo(server->port);
        std::vector<double> ms;
        // An SRT listener serves one caller and ends with it: a fresh sender for each run.
        for (int i = 0; i < runs; ++i) {
            const int port = freeUdpPort();
            const pid_t sender = ::fork();
            if (sender == 0) {
                ::setpgid(0, 0);
                const std::string out = fmt::format("srt://127.0.0.1:{}?mode=listener", port);
                ::execlp("ffmpeg", "ffmpeg", "-loglevel", "quiet", "-re", "-stream_loop", "-1",
                         "-i", media.c_str(), "-c", "copy", "-f", "mpegts", out.c_str(),
                         static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (!trevanik::testing::pollFor([&] { return udpBound(port); }, 10s)) {
                fmt::print("  the SRT sender did not listen on port {} within 10 s\n", port);
            } else if (double t = timeToReady(*client, fmt::format("srt://127.0.0.1:{}", port));
                       t >= 0) {
                ms.push_back(t);
            }
            ::kill(-sender, SIGTERM);
            ::waitpid(sender, nullptr, 0);
        }
        failed += runs - int(ms.size());
        printFigures("live SRT stream, startPreview -> previewReady", ms);
        server->stop();
    }

    {
        auto server = previewServer(atOnce);
        if (!server) return 1;
        std::vector<std::unique_ptr<ws::WsClient>> clients;
        for (int i = 0; i < atOnce; ++i) clients.push_back(connectTo(server->port));
        const auto t = Clock::now();
        for (auto& c : clients) c->send(startPreview(media));
        std::vector<double> ms;
        for (auto& c : clients) {
            auto reply = c->next(40s);
            if (reply && reply->find("previewReady") != std::string::npos) {
                ms.push_back(msSince(t));
            } else {
                fmt::print("  unexpected reply: {}\n", reply.value_or("(none)"));
            }
        }
        failed += atOnce - int(ms.size());
        fmt::print("{} previews at once from {} connections: {} ready, the last after {:.0f} ms\n",
                   atOnce, atOnce, ms.size(),
                   ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
        server->stop();
    }
    ws::PageServer pages;
    if (pages.port() == 0) {
        std::fprintf(stderr, "the page server could not listen\n");
        return 1;
    }
    for (const char* page : {"still", "moving"}) {
        const std::string url = pages.url(page);
        {
            auto server = previewServer(atOnce);
            if (!server) return 1;
            auto client = connectTo(server->port);
            std::vector<double> ms;
            for (int i = 0; i < runs; ++i) {
                double t = timeToReady(*client, url);
                if (t >= 0) ms.push_back(t);
            }
            failed += runs - int(ms.size());
            printFigures(fmt::format("{} web page, startPreview -> previewReady", page).c_str(),
                         ms);
            server->stop();
        }
        failed += pagesAtOnce(page, url, atOnce);
    }

    if (failed > 0) {
        fmt::print("{} previews did not become ready in time\n", failed);
        return 1;
    }
    return 0;
}
